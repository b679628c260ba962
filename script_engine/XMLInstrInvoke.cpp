/*
 * Runs other services and other gram files from inside a gram. Both instructions reach the
 * collection through their gram and fail without one. Invoke passes a service name to the
 * collection, as a follow-up request, as an execution on the current documents or as a text for
 * the context. Import does its main work while preparing: it resolves a path, then takes the gram
 * from the collection's map or builds it and stores it there; a run plays that gram's instructions
 * inside the current gram. State changed for the length of a nested run is put back on normal and
 * failing exits alike.
 */
#include "script_engine/XMLInstrInvoke.h"

#include <vector>

#include "foundation/Errors.h"
#include "foundation/Files.h"
#include "foundation/ServerNames.h"
#include "foundation/XMLContext.h"
#include "foundation/XMLCursor.h"
#include "platform/win/Format.h"
#include "platform/win/Paths.h"
#include "script_engine/XMLClientMarks.h"
#include "script_engine/XMLGram.h"
#include "script_engine/XMLGramSupport.h"

using namespace gram;

// A cross-cast between two unrelated bases of the service object. It gives null for a null service
// and for one that lacks the second interface, so callers test the result.
IXMLService2* XMLService2Of(IXMLService* Service) { return dynamic_cast<IXMLService2*>(Service); }

namespace {

// Null when the instruction has no gram or its gram has no collection; callers test it before use.
TComPtr<IXMLCollection2> CollectionOf(const TXMLInstruction& instruction) {
  return instruction.XMLGram() ? instruction.XMLGram()->GetXMLCollection() : nullptr;
}

// A context value with its client mark, so putting it back keeps the mark.
struct TSavedValue {
  WideString name;
  WideString value;
  bool clientSupplied = false;
};

TSavedValue SaveValue(IXMLContext* context, const WideString& name) {
  TSavedValue saved{name, WideString(), false};
  saved.value = MarkedValue(context, name, saved.clientSupplied);
  return saved;
}

void RestoreValue(IXMLContext* context, const TSavedValue& saved) {
  SetMarkedValue(context, saved.name, saved.value, saved.clientSupplied);
}

bool IsXMLPart(const WideString& part) { return SameTextW(part, u"XML") || SameTextW(part, u"XML\\"); }

// The files whose preparation is under way on this thread, outermost
// first: an Import of one of them would prepare the same files for ever.
std::vector<WideString>& ImportsUnderWay() {
  // Nested imports are prepared by recursion on one thread, so a list per thread finds cycles
  // without locking, and two threads preparing the same file are not taken for one.
  thread_local std::vector<WideString> paths;
  return paths;
}

class TImportGuard {
 public:
  // The test comes before the push, so a throwing constructor, whose destructor never runs, leaves
  // the list as it was. Example: B is under way and imports C, which imports B; the list holds B
  // and C, B is found and the third step throws.
  explicit TImportGuard(const WideString& path) {
    std::vector<WideString>& paths = ImportsUnderWay();
    for (const WideString& p : paths)
      if (SameTextW(p, path)) throw Exception(u"The XMLGram file " + path + u" imports itself");
    paths.push_back(path);
  }
  // Removing the last path is right because guards are local objects, destroyed in the reverse
  // order of their making.
  ~TImportGuard() { ImportsUnderWay().pop_back(); }
  TImportGuard(const TImportGuard&) = delete;
  TImportGuard& operator=(const TImportGuard&) = delete;
};

// Gives the gram the documents its instructions see as "OutputDoc" (the
// gram takes them on a run of no instruction).
void SetGramDocuments(TXMLGram& gram, IXMLCursor* input, IXMLCursor* output) {
  gram.ProcessXMLInstruction(nullptr, input, output);
}

}  // namespace

// ---- Invoke ---------------------------------------------------------------------------------

void TInvoke::PrepareFromDOMElement(IXMLCursor* Element) {
  AddFailureContext(
      [&] {
        TXMLInstruction::PrepareFromDOMElement(Element);
        FXMLService = GetElementValue(Element, u"XMLService");
        // Just the text "1" turns this on; an empty or other value leaves the call synchronous.
        FAsync = GetElementValue(Element, u"Async") == u"1";
        FContainerName = GetElementValue(Element, u"ContainerName");
        FSkipContainer = GetElementValue(Element, u"SkipContainer");
        FOutputDestination = UpperW(GetElementValue(Element, u"OutputDestination"));
        FOutputFieldName = GetElementValue(Element, u"OutputFieldName");
      },
      [&] { LogError(CurrentRequest().get(), u"TInvoke.PrepareFromDOMElement - Name=" + FName); });
}

void TInvoke::DoProcess(IXMLContext* Context, IXMLCursor* Input, IXMLCursor* Output) {
  ++GetProcessStats()->Fetches;
  TComPtr<IXMLCollection2> collection = CollectionOf(*this);
  if (!collection) throw Exception(u"TInvoke.DoProcess - Name=" + FName + u" - the XMLGram has no collection");
  if (FAsync) {
    // The service name is all that is handed over: neither the documents nor the container
    // properties go with the request.
    collection->AddAsyncRequest(FXMLService);
  } else if (FOutputDestination != u"CONTEXT") {
    const TSavedValue container = SaveValue(Context, names::kContainerName);
    const TSavedValue skip = SaveValue(Context, names::kSkipContainer);
    try {
      // An empty property overwrites the value too, so the called service does not run with the
      // container settings of the caller.
      Context->Set_Values(container.name, FContainerName);
      Context->Set_Values(skip.name, FSkipContainer);
      collection->Execute2(FXMLService, Input, Output);
    } catch (...) {
      RestoreValue(Context, container);
      RestoreValue(Context, skip);
      throw;
    }
    RestoreValue(Context, container);
    RestoreValue(Context, skip);
  } else {
    if (!collection->LookupComponent(FXMLService))
      throw Exception(Format(u"Component \"%s\" not found.", {FXMLService}));
    // The counted pointer has to stay in scope while the second interface is used, since that one
    // is a plain pointer into the same object.
    TComPtr<IXMLService> service = collection->GetXMLService(FXMLService);
    IXMLService2* content = XMLService2Of(service.get());
    if (!content) throw Exception(Format(u"Component \"%s\" is not an action component.", {FXMLService}));
    WideString text;
    content->CreateContent(Context, text);
    Context->SetValue(FOutputFieldName, text);
  }
  // The children run last in each of the three cases; after a CONTEXT call they find the produced
  // text in the output field.
  TXMLInstruction::DoProcess(Context, Input, Output);
}

// ---- Import ---------------------------------------------------------------------------------

WideString ResolveImportPath(const WideString& HRef, const WideString& Folder) {
  WideString href = NormalizeSlashes(HRef);
  if (!IsRelativePath(href)) return href;
  std::vector<WideString> parts;
  WideString directory;
  SplitPath(NormalizeSlashes(Folder), parts, directory);
  WideString path = ResolveRelativePath(href, parts);
  if (win::FileExists(path)) return path;
  size_t keep = 0;
  // Looks from the innermost folder outwards. For the parts App, XML, Shop, XML, Cart the match is
  // at index 3, so keep is 4 and just Cart is dropped. Without a match keep stays 0 and no part is
  // left. The resulting path is not tested here; a file missing there fails when it is loaded.
  for (size_t i = parts.size(); i-- > 0;)
    if (IsXMLPart(parts[i])) {
      keep = i + 1;
      break;
    }
  parts.resize(keep);
  return ResolveRelativePath(href, parts);
}

TXMLGram* TImport::ImportedXMLGram() const { return dynamic_cast<TXMLGram*>(FImportedXMLGramObject.get()); }

WideString TImport::ResolvePath(const WideString& HRef, const WideString& XMLService) {
  // A named service takes precedence: HRef is used just when XMLService is empty.
  if (XMLService.empty()) return ResolveImportPath(HRef, XMLGram() ? XMLGram()->GetXMLPath() : WideString());
  TComPtr<IXMLCollection2> collection = CollectionOf(*this);
  TComPtr<IXMLService> service = collection ? collection->FindXMLService(XMLService) : nullptr;
  if (!service) throw Exception(Format(u"XMLService \"%s\" not found.", {XMLService}));
  IXMLService2* files = XMLService2Of(service.get());
  if (!files) throw Exception(Format(u"XMLService \"%s\" has no XMLGram file.", {XMLService}));
  return ExpandPath(files->GetXMLGram(), files->GetXMLPath());
}

void TImport::PrepareFromDOMElement(IXMLCursor* Element) {
  AddFailureContext(
      [&] {
        TXMLInstruction::PrepareFromDOMElement(Element);
        FHRef = GetElementValue(Element, u"HRef");
        FXMLService = GetElementValue(Element, u"XMLService");
        // The normalized path is the key of the shared map and of the cycle test, so different
        // spellings of one file should meet in one entry.
        FPath = win::NormalizePath(ResolvePath(FHRef, FXMLService));
        if (FName.empty()) FName = FPath;

        IXMLGram2* current = XMLGram();
        TComPtr<IXMLCollection2> collection = CollectionOf(*this);
        if (!current || !collection) throw Exception(u"The XMLGram has no collection");
        TComPtr<IXMLContext2> grams = collection->GetImportedXMLGrams();
        if (!grams) throw Exception(u"The collection keeps no imported XMLGrams");
        TComPtr<IXMLGram> imported;
        if (grams->IndexOf(FPath) >= 0)
          if (TComPtr<IUnknown> stored = grams->GetObject(FPath)) imported = stored.As<IXMLGram>();
        if (!imported) {
          // A gram enters the map after its preparation, so an Import of a file still under way
          // finds nothing there and arrives at this guard, which stops the recursion.
          TImportGuard guard(FPath);
          TComPtr<IXMLCursor> document(new TXMLCursor());
          document->Load(FPath);
          TXMLGram* gram = new TXMLGram();
          try {
            // The imported gram gets the folder of the importing gram, not that of its own file;
            // nested relative HRefs therefore start from the importer's folder.
            gram->SetXMLPath(current->GetXMLPath());
            gram->SetServiceName(current->GetServiceName());
            gram->FileName = FPath;
            if (const TFindEventHandler* find = current->GetFindEventHandler()) gram->FindEventHandler = *find;
            static_cast<IXMLGram2*>(gram)->Prepare(collection.get(), document.get());
            // Stored last, so a gram whose preparation failed is never found by a later Import.
            // Until here no counted pointer holds it, which is why the handler below frees it by
            // hand.
            grams->SetObject(FPath, static_cast<IXMLGram*>(gram));
          } catch (...) {
            gram->Free();
            throw;
          }
          imported = TComPtr<IXMLGram>(static_cast<IXMLGram*>(gram));
        }
        FImportedXMLGramObject = imported;
      },
      [&] { LogError(CurrentRequest().get(), u"TImport.PrepareFromDOMElement - Name=" + FName); });
}

void TImport::DoProcess(IXMLContext* Context, IXMLCursor* Input, IXMLCursor* Output) {
  AddFailureContext(
      [&] {
        TXMLGram* imported = ImportedXMLGram();
        if (!imported) throw Exception(u"FImportedXMLGramObject is nil");
        IXMLGram2* current = XMLGram();
        if (!current) throw Exception(u"The XMLGram has no collection");
        // An Import of the same file among the children finds the documents it
        // replaced: they are put back, not dropped.
        TComPtr<IXMLCursor> savedInput = imported->GetInputDoc();
        TComPtr<IXMLCursor> savedOutput = imported->GetOutputDoc();
        SetGramDocuments(*imported, current->GetInputDoc().get(), current->GetOutputDoc().get());
        try {
          // The current gram executes the borrowed instructions. The Import's own children follow
          // while the imported gram still has the current documents.
          current->ProcessXMLInstructions(&imported->Instructions(), Context, Input, Output);
          TXMLInstruction::DoProcess(Context, Input, Output);
        } catch (...) {
          SetGramDocuments(*imported, savedInput.get(), savedOutput.get());
          throw;
        }
        SetGramDocuments(*imported, savedInput.get(), savedOutput.get());
      },
      [&] { LogError(CurrentRequest().get(), u"TImport.DoProcess - Name=" + FName); });
}
