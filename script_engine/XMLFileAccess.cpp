/*
 * Turns instruction properties and file names into expanded text, parsed documents and finished
 * files. CheckFilePath judges the expanded path, but looks at the unexpanded name to decide
 * whether it must judge at all, so its callers pass both. LoadXMLFileDocument takes no lock
 * itself: the caller holds XMLCacheLock over the load and its use of the document. That lock and
 * the counter for temporary names are the only state kept here between calls.
 */
#include "script_engine/XMLFileAccess.h"

#include <unistd.h>

#include <atomic>

#include "foundation/Files.h"
#include "foundation/XMLContext.h"
#include "foundation/XMLCursor.h"
#include "foundation/XMLUtils.h"
#include "platform/win/Paths.h"
#include "platform/win/WideStrings.h"
#include "script_engine/XMLClientMarks.h"
#include "script_engine/XMLDocument.h"
#include "script_engine/XMLInstruction.h"
#include "script_engine/XMLUpdater.h"

namespace gram {

WideString ExpandText(TXMLInstruction& instruction, const WideString& text, IXMLContext* context) {
  return ExpandMarked(instruction, context, text).Text;
}

WideString ExpandXPath(TXMLInstruction& instruction, const WideString& text, IXMLContext* context) {
  // The check needs the unexpanded text: after expansion the names that lead to the client marks
  // are gone.
  CheckXPathVariables(text, context);
  return ExpandText(instruction, text, context);
}

std::vector<WideString> AllowedFileFolders(TXMLInstruction& instruction) {
  std::vector<WideString> folders;
  if (IXMLGramApplication* app = XMLGramApplication()) {
    for (const WideString& f : {app->GetRootDir(), app->GetDataDir()})
      if (!TrimW(f).empty()) folders.push_back(f);
  }
  if (folders.empty() && instruction.XMLGram()) {
    WideString own = instruction.XMLGram()->GetXMLPath();
    if (!TrimW(own).empty()) folders.push_back(own);
  }
  // An empty list makes CheckFilePath refuse every path whose name holds a variable.
  return folders;
}

void CheckFilePath(TXMLInstruction& instruction, const WideString& method, const WideString& fileName,
                   const WideString& path) {
  TWideStrings names;
  ExtractVariables(fileName, names);
  if (names.Count() == 0) return;
  for (const WideString& folder : AllowedFileFolders(instruction))
    if (win::InsideFolder(path, folder)) return;
  throw Exception(method + u" - Name=" + instruction.GetName() + u" - The file " + path +
                  u" lies outside the application's folders");
}

std::recursive_mutex& XMLCacheLock() {
  // Recursive, so that a thread already holding the lock can take it again without blocking
  // itself.
  static std::recursive_mutex lock;
  return lock;
}

bool IsEmptyDocument(IXMLCursor* document) {
  if (!document) return true;
  TComPtr<IXMLCursor> root = document->GetRootCursor();
  return !root || root->Select(u"/*")->GetEOF();
}

TComPtr<IXMLCursor> LoadXMLFileDocument(IXMLContext* Cache, const WideString& path, bool processImports,
                                        bool missingIsEmpty, std::unique_ptr<TXMLDocument>* keep) {
  if (missingIsEmpty && !win::FileExists(path)) return TComPtr<IXMLCursor>(new TXMLCursor());
  TComPtr<IXMLContext2> cache;
  if (Cache) Supports(Cache, cache);
  // The age is read before the load. If the file changes in between, the new content is stored
  // under the old age and the next call simply loads it again; read afterwards, the age could
  // vouch for content that is already out of date.
  const int64_t age = GetFileAge(path);
  const WideString ageText = IntToStrW(age);
  if (cache && cache->IndexOf(path) >= 0 && cache->GetValue(path) == ageText) {
    TComPtr<IXMLCursor> cached;
    if (TComPtr<IUnknown> object = cache->GetObject(path); object && Supports(object.get(), cached)) return cached;
  }
  TComPtr<IXMLCursor> document;
  if (processImports) {
    auto loader = std::make_unique<TXMLDocument>();
    loader->LoadXMLFile(path);
    document = loader->Document;
    if (keep) *keep = std::move(loader);
  } else {
    document = TComPtr<IXMLCursor>(new TXMLCursor());
    document->Load(path);
  }
  // Raised before the store below, so a file without a root element never enters the cache.
  if (IsEmptyDocument(document.get())) throw Exception(u"XML document is empty.");
  if (cache) cache->SetValueAndObject(path, ageText, document.get());
  return document;
}

WideString ContextValueAndMark(IXMLContext* context, const WideString& name, bool& clientSupplied) {
  clientSupplied = false;
  if (!context) return WideString();
  TComPtr<IXMLContextMarks> marks;
  if (Supports(context, marks)) return marks->GetValueAndMark(name, clientSupplied);
  return context->GetValue(name);
}

void SetContextValue(IXMLContext* context, const WideString& name, const WideString& value, bool clientSupplied) {
  TComPtr<IXMLContextMarks> marks;
  if (clientSupplied && Supports(context, marks)) marks->SetClientValue(name, value);
  else context->Set_Values(name, value);
}

void WriteFileReplacing(const WideString& path, const std::function<void(const WideString& file)>& write) {
  static std::atomic<uint64_t> counter{0};
  // The process id separates processes and the counter separates calls within one, so two writers
  // of the same path never share a temporary file: the third call in process 812 for "out.xml"
  // writes "out.xml.~812-3.tmp".
  WideString temporary = path + u".~" + IntToStrW(int64_t(getpid())) + u"-" + IntToStrW(int64_t(++counter)) + u".tmp";
  try {
    write(temporary);
  } catch (...) {
    win::DeleteFile(temporary);
    throw;
  }
  if (!win::FileExists(temporary)) return;
  if (!win::MoveFile(temporary, path, true)) {
    win::DeleteFile(temporary);
    throw EInOutError(u"Cannot replace file " + path);
  }
}

}  // namespace gram
