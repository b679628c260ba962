/*
 * Reads, writes, deletes and edits files as steps of a gram, moving their content between disk and
 * the request's context, cursors or output. Preparation only stores the properties; at each run
 * the file name is expanded into a full path, checked, and then handed to the file work of the
 * chosen method. XML can come from the cache of the gram's collection, which all requests share,
 * so it is used under XMLCacheLock and copied before anything may change it. Writers hold the lock
 * of their file, and where both locks are needed the file's lock is taken first. The older extract
 * and batch forms follow the same path through a common base with properties of their own.
 */
#include "script_engine/XMLInstrFile.h"

#include <mutex>
#include <unordered_map>

#include "foundation/Errors.h"
#include "foundation/Files.h"
#include "foundation/XMLCursor.h"
#include "foundation/XMLUtils.h"
#include "platform/win/Paths.h"
#include "script_engine/XMLDocument.h"
#include "script_engine/XMLFileAccess.h"
#include "script_engine/XMLGramSupport.h"
#include "script_engine/XMLUpdater.h"

using namespace gram;

namespace {

// A Boolean property that only "FALSE" (any case) turns off.
bool OnUnlessFalse(IXMLCursor* Element, const WideString& name) {
  // An empty text counts as on, and so does any other word, such as "0" or "NO".
  return UpperW(GetElementValue(Element, name)) != u"FALSE";
}

// Falls back to byDefault for a text that is no number and for one outside the 32-bit range:
// "3000000000" parses as 64 bits but gives the default. A written "0" is a valid value and is
// returned as 0.
int32_t IntProperty(IXMLCursor* Element, const WideString& name, int32_t byDefault) {
  int64_t value = 0;
  WideString text = TrimW(GetElementValue(Element, name));
  if (!TryStrToInt64W(text, value) || value < INT32_MIN || value > INT32_MAX) return byDefault;
  return int32_t(value);
}

// Accepts both kinds of slash, because HashFilePath runs before the slashes are normalized. Gives
// npos for a bare file name.
size_t LastSeparator(const WideString& path) { return path.find_last_of(u"\\/"); }

// The XML cache of the gram's collection (none without a collection).
TComPtr<IXMLContext> XMLCacheOf(TXMLInstruction& instruction) {
  // Each link of the chain may be null; callers take a null result as "work without a cache".
  IXMLGram2* gram = instruction.XMLGram();
  TComPtr<IXMLCollection2> collection = gram ? gram->GetXMLCollection() : nullptr;
  return collection ? collection->GetXMLCache() : nullptr;
}

WideString GramFolder(TXMLInstruction& instruction) {
  return instruction.XMLGram() ? instruction.XMLGram()->GetXMLPath() : WideString();
}

// A document of its own with the content of Document, so that what its
// holder changes never reaches the cached one. The caller holds the cache lock.
TComPtr<IXMLCursor> CopyOfDocument(IXMLCursor* document) {
  // The copy goes through XML text taken from the root, so it holds the whole document wherever
  // the given cursor stands. An empty document gives a new, empty cursor.
  TComPtr<IXMLCursor> copy(new TXMLCursor());
  if (!IsEmptyDocument(document)) copy->LoadXML(document->GetRootCursor()->GetXML());
  return copy;
}

// The lock of one file (by its full path, without regard to case) for the
// writes of the file instructions and for UPDATE's read, change and write,
// so that two runs changing one file never lose each other's change. It is
// taken again freely by the thread that holds it; the entry of a path
// lives while someone holds or waits for it.
class TFileLock {
 public:
  // The key is the normalized path in upper case, so different spellings of one file meet at the
  // same entry.
  explicit TFileLock(const WideString& path) : key_(UpperW(win::NormalizePath(path))) {
    {
      // The table lock covers only the lookup and the count and is released before the wait below.
      // Waiting for a file while holding it would stop the work on every other file, and the
      // holder's destructor could never get in to release the entry.
      std::lock_guard<std::mutex> hold(TableLock());
      TEntry*& entry = Table()[key_];
      if (!entry) entry = new TEntry;
      // Counted before the wait, so that a holder leaving meanwhile sees another user and does not
      // delete the entry.
      ++entry->users;
      entry_ = entry;
    }
    entry_->lock.lock();
  }
  ~TFileLock() {
    // Unlocked while this holder is still counted, so the entry cannot be deleted between the
    // unlock and the count below.
    entry_->lock.unlock();
    std::lock_guard<std::mutex> hold(TableLock());
    if (--entry_->users == 0) {
      Table().erase(key_);
      delete entry_;
    }
  }
  TFileLock(const TFileLock&) = delete;
  TFileLock& operator=(const TFileLock&) = delete;

 private:
  struct TEntry {
    // Recursive because UPDATE keeps the lock while it runs the base DoProcess, and a SAVE or
    // DELETE of the same path on that thread must not block itself.
    std::recursive_mutex lock;
    int users = 0;
  };
  static std::mutex& TableLock() {
    static std::mutex lock;
    return lock;
  }
  static std::unordered_map<WideString, TEntry*>& Table() {
    static auto* table = new std::unordered_map<WideString, TEntry*>();  // outlives every holder
    return *table;
  }
  WideString key_;
  TEntry* entry_ = nullptr;
};

}  // namespace

// Replaces the escaped angle brackets, in any case, by one space each and then removes the
// accents: "a&LT;b" becomes "a b". The search runs on an upper-case copy, which must keep the
// length of the text for the positions to match.
WideString ContentIndexText(const WideString& text) {
  WideString result = text;
  for (std::u16string_view entity : {u"&lt;", u"&gt;"}) {
    WideString upper = UpperW(result);
    WideString key = UpperW(WideString(entity));
    for (size_t at = upper.find(key); at != WideString::npos; at = upper.find(key, at + 1)) {
      result.replace(at, key.size(), u" ");
      // The copy is changed in step with the result; otherwise every later position would be off
      // by the three characters that each replacement removes.
      upper.replace(at, key.size(), u" ");
    }
  }
  return RemoveAccents(result);
}

// Puts a file with a numeric name into a subfolder named by the remainder: with hashMod 100,
// "docs\1234.xml" becomes "docs\34\1234.xml". Other names return unchanged, and so do -1 and
// numbers beyond 32 bits. A negative number keeps its sign, so -5 goes to folder "-5". A hashMod
// of 0 raises whatever the name is.
WideString HashFilePath(const WideString& path, int32_t hashMod) {
  if (hashMod == 0) throw Exception(u"Division by zero");
  size_t slash = LastSeparator(path);
  WideString folder = slash == WideString::npos ? WideString() : path.substr(0, slash + 1);
  WideString name = slash == WideString::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind(u'.');
  // Only the last extension is cut off: "12.a.xml" has the stem "12.a", which is no number, and
  // stays where it is.
  WideString stem = dot == WideString::npos ? name : name.substr(0, dot);
  int64_t n = 0;
  if (!TryStrToInt64W(stem, n) || n < INT32_MIN || n > INT32_MAX || n == -1) return path;
  return folder + IntToStrW(n % hashMod) + u"\\" + name;
}

// ---- File ---------------------------------------------------------------------------------

void TFile::PrepareFromDOMElement(IXMLCursor* Element) {
  AddFailureContext(
      [&] {
        TXMLInstruction::PrepareFromDOMElement(Element);
        FCached = OnUnlessFalse(Element, u"Cached");
        FDestination = UpperW(GetElementValue(Element, u"Destination"));
        // Destination and Source both fall back to the context. Their values are not checked here:
        // Load and Save simply do nothing for a word they don't know, while an unknown Method
        // raises at the run.
        if (FDestination.empty()) FDestination = u"CONTEXT";
        FFieldName = GetElementValue(Element, u"FieldName");
        FFileName = GetElementValue(Element, u"FileName");
        FFragments = Element->Select(u"Fragments");
        FHashMod = IntProperty(Element, u"HashMod", 100);
        FHashLevel = IntProperty(Element, u"HashLevel", 0);
        FMethod = UpperW(GetElementValue(Element, u"Method"));
        FProcessImports = OnUnlessFalse(Element, u"ProcessImports");
        FSource = UpperW(GetElementValue(Element, u"Source"));
        if (FSource.empty()) FSource = u"CONTEXT";
        FUnicode = OnUnlessFalse(Element, u"Unicode");
        FUsage = UpperW(GetElementValue(Element, u"Usage"));
        FSelect = GetElementValue(Element, u"Select");
      },
      [&] { LogError(CurrentRequest().get(), u"TFile.PrepareFromDOMElement - Name=" + FName); });
}

// The steps depend on their order: the name is expanded first, a relative one is then placed under
// the gram's folder, and the check comes last so that it sees the very path the file calls will
// use. Any positive HashLevel adds exactly one folder.
WideString TFile::BuildPath(IXMLContext* Context) {
  WideString path = ExpandText(*this, FFileName, Context);
  if (IsRelativePath(path)) path = PathCombine(GramFolder(*this), path);
  if (FHashLevel > 0) path = HashFilePath(path, FHashMod);
  path = NormalizeSlashes(path);
  CheckFilePath(*this, u"TFile.DoProcess", FFileName, path);
  return path;
}

// Tests the names as configured, before any expansion, so a missing property is reported by its
// name rather than as a failing path.
void TFile::CheckNames() const {
  if (FDestination != u"OUTPUT" && TrimW(FFieldName).empty())
    throw Exception(u"TFile.DoProcess - Name=" + FName + u" - FieldName is undefined");
  if (TrimW(FFileName).empty()) throw Exception(u"TFile.DoProcess - Name=" + FName + u" - FileName is undefined");
}

void TFile::DoProcess(IXMLContext* Context, IXMLCursor* Input, IXMLCursor* Output) {
  if (FMethod == u"LOAD") {
    CheckNames();
    Load(Context, Output, BuildPath(Context));
  } else if (FMethod == u"SAVE") {
    CheckNames();
    Save(Context, Output, BuildPath(Context));
  } else if (FMethod == u"DELETE") {
    // A FileName that expands to nothing names no file: nothing to delete.
    if (!TrimW(ExpandText(*this, FFileName, Context)).empty()) Delete(BuildPath(Context));
  } else if (FMethod == u"UPDATE") {
    Update(Context, Input, Output, BuildPath(Context));
    // Update has already called the base DoProcess itself, before writing the file; falling
    // through would run it a second time.
    return;
  } else {
    throw Exception(u"TFile.DoProcess - Name=" + FName + u" - Undefined Method " + FMethod);
  }
  TXMLInstruction::DoProcess(Context, Input, Output);
}

// A caller that lets the document out of the cache lock must pass own as true. The copy is made
// only when a cache took part, and before Select, so the selected nodes belong to the copy too.
TComPtr<IXMLCursor> TFile::GetDocument(IXMLContext* Context, const WideString& path, bool own) {
  return AddFailureContext(
      [&]() -> TComPtr<IXMLCursor> {
        TComPtr<IXMLContext> cache = FCached ? XMLCacheOf(*this) : nullptr;
        TComPtr<IXMLCursor> document = LoadXMLFileDocument(cache.get(), path, FProcessImports, true);
        if (own && cache) document = CopyOfDocument(document.get());
        if (TrimW(FSelect).empty()) return document;
        return document->Select(ExpandXPath(*this, FSelect, Context));
      },
      [&] { LogError(CurrentRequest().get(), u"TFile.GetDocument - " + path); });
}

void TFile::Load(IXMLContext* Context, IXMLCursor* Output, const WideString& path) {
  TComPtr<IXMLRequest> request = CurrentRequest();
  TraceAt(4, request.get(), FOperation, [&] { return u"Loading file: " + path; });
  bool exists = win::FileExists(path);
  if (!exists) TraceAt(2, request.get(), FOperation, [&] { return u"File not found: " + path; });
  if (FDestination == u"CONTEXT") {
    WideString text;
    if (exists) ReadStringFromFile(text, path);
    // A missing file sets the field to an empty text, so a value left from an earlier step does
    // not survive.
    Context->SetValue(FFieldName, text);
  } else if (FDestination == u"XMLCURSOR") {
    // The request gets a document of its own, never the cached one.
    std::lock_guard<std::recursive_mutex> lock(XMLCacheLock());
    Context->SetCursor(FFieldName, GetDocument(Context, path, true).get());
  } else if (FDestination == u"OUTPUT") {
    // The output receives copies: the cached document serves under the lock.
    std::lock_guard<std::recursive_mutex> lock(XMLCacheLock());
    TComPtr<IXMLCursor> document = GetDocument(Context, path, false);
    if (Output) Output->AppendXMLCursor(document.get());
  }
}

void TFile::Save(IXMLContext* Context, IXMLCursor* Output, const WideString& path) {
  TFileLock hold(path);
  if (FSource == u"CONTEXT") {
    // White space at both ends of the text never reaches the file.
    WideString text = TrimW(Context->GetValue(FFieldName));
    if (FUsage == u"CONTENTINDEX") text = ContentIndexText(text);
    WriteFileReplacing(path, [&](const WideString& file) { WriteStringToFile(text, file, FUnicode); });
  } else if (FSource == u"XMLCURSOR") {
    // Without a cursor under this name nothing is written and an existing file keeps its content.
    if (TComPtr<IXMLCursor> cursor = Context->GetCursor(FFieldName))
      WriteFileReplacing(path, [&](const WideString& file) { cursor->Save(file); });
  } else if (FSource == u"OUTPUT") {
    if (Output) WriteFileReplacing(path, [&](const WideString& file) { Output->Save(file); });
  }
}

void TFile::Delete(const WideString& path) {
  TFileLock hold(path);
  if (FileDelete(path, false)) return;
  // Only a file that is not there is no failure.
  if (!win::FileExists(path) && !win::DirectoryExists(path)) return;
  // The second attempt exists for its failure, which is raised again with the instruction's name
  // added.
  AddFailureContext([&] { FileDelete(path, true); },
                    [&] { ReRaiseCurrentWithContext(u"TFile.DoProcess - Name=" + FName); });
}

void TFile::Update(IXMLContext* Context, IXMLCursor* Input, IXMLCursor* Output, const WideString& path) {
  // Read, changed and written under the file's lock: a concurrent UPDATE
  // of the same file waits, and then works on this one's result.
  TFileLock hold(path);
  // Loaded straight from disk and not through the cache, so the change starts from the file's
  // current content. A file that does not exist starts as an empty document.
  TComPtr<IXMLCursor> document(new TXMLCursor());
  if (win::FileExists(path)) document->Load(path);
  TXMLUpdater updater;
  updater.Fragments = FFragments;
  updater.Destination = document;
  updater.Apply(Context, Input, Output);
  TXMLInstruction::DoProcess(Context, Input, Output);
  // Written last, after the updater and the base DoProcess: if either raises, the file stays as it
  // was. It also means that anything a nested step saved to the same path is overwritten here.
  WriteFileReplacing(path, [&](const WideString& file) { document->Save(file); });
}

// ---- the older forms ---------------------------------------------------------------------------

TFileInstruction::TFileInstruction(std::u16string_view ClassName) : TXMLInstruction(ClassName) {}

TFileInstruction::~TFileInstruction() = default;

// The name of the cache property is passed in because the two older forms spell it differently:
// "Cached" for TFileExtract, "Cache" for TFileBatch.
void TFileInstruction::ReadFileProperties(IXMLCursor* Element, const WideString& CacheName) {
  FFileName = GetElementValue(Element, u"FileName");
  FSelect = GetElementValue(Element, u"Select");
  FCached = OnUnlessFalse(Element, CacheName);
  FProcessImports = OnUnlessFalse(Element, u"ProcessImports");
}

void TFileInstruction::WarnDeprecated(IXMLCursor* Element, const WideString& text) {
  if (!LogLevelWarning) return;
  // Read from the element, since the warning is given before the base class has prepared the
  // instruction.
  WideString name = GetElementValue(Element, u"Name");
  if (name.empty()) name = GetElementValue(Element, u"name");
  WideString gramName = XMLGram() ? XMLGram()->GetName() : WideString();
  TraceAt(2, CurrentRequest().get(), FOperation, [&] { return gramName + u"." + name + text; });
}

WideString TFileInstruction::RunPath(IXMLContext* Context) {
  WideString path = ExpandText(*this, FFileName, Context);
  // An empty name must leave before ExpandPath, which would otherwise resolve it against the
  // gram's folder. Callers take the empty result as nothing to do.
  if (path.empty()) return path;
  path = ExpandPath(path, GramFolder(*this));
  CheckFilePath(*this, u"T" + FOperation + u".DoProcess", FFileName, path);
  return path;
}

// Returns the whole document and leaves Select to SelectedNodes, because TFileBatch changes the
// selected part but has to save all of it. The result may be the cached document, so callers hold
// the cache lock.
TComPtr<IXMLCursor> TFileInstruction::GetDocument(const WideString& path) {
  return AddFailureContext(
      [&]() -> TComPtr<IXMLCursor> {
        TComPtr<IXMLContext> cache = FCached ? XMLCacheOf(*this) : nullptr;
        return LoadXMLFileDocument(cache.get(), path, FProcessImports, false, &FDocument);
      },
      [&] { LogError(CurrentRequest().get(), u"TFileInstruction.GetDocument - " + path); });
}

void TFileInstruction::PrepareFileInstruction(IXMLCursor* Element, const WideString& Warning,
                                              const WideString& CacheName) {
  AddFailureContext(
      [&] {
        WarnDeprecated(Element, Warning);
        TXMLInstruction::PrepareFromDOMElement(Element);
        ReadFileProperties(Element, CacheName);
      },
      [&] { LogError(CurrentRequest().get(), u"T" + FOperation + u".PrepareFromDOMElement - Name=" + FName); });
}

TComPtr<IXMLCursor> TFileInstruction::SelectedNodes(IXMLCursor* document, IXMLContext* Context) {
  // A blank Select means the document itself, not a copy: changes made through the result reach
  // it.
  if (TrimW(FSelect).empty()) return TComPtr<IXMLCursor>(document);
  return document->Select(ExpandXPath(*this, FSelect, Context));
}

void TFileExtract::PrepareFromDOMElement(IXMLCursor* Element) {
  PrepareFileInstruction(Element,
                         u" FileExtract instruction is deprecated and must be replaced by the File instruction "
                         u"Method=\"Load\"",
                         u"Cached");
}

void TFileExtract::DoProcess(IXMLContext* Context, IXMLCursor* /*Input*/, IXMLCursor* Output) {
  ++GetProcessStats()->Fetches;
  WideString path = RunPath(Context);
  if (path.empty()) return;
  // Held until the append is done, because both the document and the selection may still belong to
  // the cache.
  std::lock_guard<std::recursive_mutex> lock(XMLCacheLock());
  TComPtr<IXMLCursor> document = GetDocument(path);
  TComPtr<IXMLCursor> selection = SelectedNodes(document.get(), Context);
  if (Output) Output->AppendXMLCursor(selection.get());
}

void TFileBatch::PrepareFromDOMElement(IXMLCursor* Element) {
  PrepareFileInstruction(Element,
                         u" FileBatch instruction is deprecated and must be replaced by a combination of File "
                         u"Method=\"Update\" and XMLUpdate instructions",
                         u"Cache");
}

// Fills the elements of a stored document with values of the same name and writes it back. Only
// child elements already there are filled; none are added.
void TFileBatch::DoProcess(IXMLContext* Context, IXMLCursor* Input, IXMLCursor* /*Output*/) {
  ++GetProcessStats()->Fetches;
  WideString path = RunPath(Context);
  if (path.empty()) return;
  // Held from the read to the write, so that two runs on one file follow each other. The cache
  // lock is taken inside it; code taking the two in the opposite order could deadlock.
  TFileLock hold(path);
  TComPtr<IXMLCursor> document;
  {
    // The values go into a document of its own: the cached one is never changed.
    std::lock_guard<std::recursive_mutex> lock(XMLCacheLock());
    document = GetDocument(path);
    if (FCached && XMLCacheOf(*this)) document = CopyOfDocument(document.get());
  }
  TComPtr<IXMLCursor> node = SelectedNodes(document.get(), Context);
  // Decided once for the whole run: with a current input row every value comes from it, even for
  // names it lacks, and otherwise every value comes from the context.
  const bool fromInput = Input && !Input->GetEOF();
  for (TComPtr<IXMLCursor> child = node->Select(u"./*"); !child->GetEOF(); child->Next()) {
    WideString name = child->GetName();
    // The element's own name is the key: an element Amount receives the row's or the context's
    // Amount.
    child->SetValue(u".", fromInput ? Input->GetValue(name) : Context->GetValue(name));
  }
  // Saves the document and not the selected node, so the parts outside Select are kept.
  WriteFileReplacing(path, [&](const WideString& file) { document->Save(file); });
}
