/*
 * Selects, transforms and edits XML documents taken from the input, the output, a context cursor
 * or context text. Preparation upper-cases the source and destination keywords and fills in
 * defaults, and the processing methods compare against those prepared values. A result goes to the
 * child instructions as their input or output, or back into the context for later ones. Along the
 * way the code tracks whether values came from the client, so that copies placed in the context
 * keep that mark.
 */
#include "script_engine/XMLInstrMatch.h"

#include "foundation/Errors.h"
#include "foundation/Files.h"
#include "foundation/XMLCursor.h"
#include "foundation/XSLProc.h"
#include "script_engine/XMLClientMarks.h"
#include "script_engine/XMLFileAccess.h"
#include "script_engine/XMLGramSupport.h"
#include "script_engine/XMLUpdater.h"

using namespace gram;

namespace {

TComPtr<IXMLCursor> NewCursor() { return TComPtr<IXMLCursor>(new TXMLCursor()); }

// The source document of XMLUpdate and Transform: none for an unknown
// source; a blank CONTEXT value gives an empty new cursor. ClientSupplied:
// the document is the client's (the input, or a context value it sent).
TComPtr<IXMLCursor> SourceDocument(const WideString& source, const WideString& field, IXMLContext* Context,
                                   IXMLCursor* Input, IXMLCursor* Output, bool& ClientSupplied) {
  // True from the start only for INPUT; for CONTEXT, MarkedValue decides. A cursor from OUTPUT or
  // XMLCURSOR reports false here, and its origin has to be read from the marks on its nodes.
  ClientSupplied = source == u"INPUT";
  // Hands back the caller's own cursor, not a copy, so an edit made through it changes the input
  // itself. The same goes for OUTPUT below.
  if (source == u"INPUT") return TComPtr<IXMLCursor>(Input);
  if (source == u"OUTPUT") return TComPtr<IXMLCursor>(Output);
  if (source == u"XMLCURSOR") return Context->GetCursor(field);
  if (source == u"CONTEXT") {
    TComPtr<IXMLCursor> document = NewCursor();
    WideString text = MarkedValue(Context, field, ClientSupplied);
    if (!text.empty()) document->LoadXML(text);
    return document;
  }
  return nullptr;
}

// The prepare-time failure line of the four classes, then the failure goes on.
template <class F>
void Preparing(TXMLInstruction& instruction, std::u16string_view className, F&& body) {
  // The body runs inside the failure context so that the log line can carry the instruction's
  // name, provided the base preparation got far enough to read it.
  AddFailureContext([&] { body(); },
                    [&] {
                      LogError(instruction.CurrentRequest().get(),
                               WideString(className) + u".PrepareFromDOMElement - Name=" + instruction.GetName());
                    });
}

}  // namespace

// ---- Match ------------------------------------------------------------------------------

void TMatch::PrepareFromDOMElement(IXMLCursor* Element) {
  Preparing(*this, ClassName, [&] {
    TXMLInstruction::PrepareFromDOMElement(Element);
    FFillContext = UpperW(GetElementValue(Element, u"FillContext")) == u"TRUE";
    FSource = UpperW(GetElementValue(Element, u"Source"));
    // With only Name="car" given, Match reads the input and its source field becomes CAR.
    if (FSource.empty()) FSource = u"INPUT";
    FSourceField = GetElementValue(Element, u"SourceField");
    if (FSourceField.empty()) FSourceField = FName;
    FSourceField = UpperW(FSourceField);
    FSelect = GetElementValue(Element, u"Select");
  });
}

void TMatch::DoProcess(IXMLContext* Context, IXMLCursor* Input, IXMLCursor* Output) {
  TComPtr<IXMLRequest> request = CurrentRequest();
  TComPtr<IXMLCursor> document;
  bool client = false;  // the values of the document are the client's
  if (FSource == u"OUTPUT") {
    document = Output;
  } else if (FSource == u"XMLCURSOR") {
    document = Context->GetCursor(FSourceField);
  } else if (FSource == u"CONTEXT") {
    WideString text = MarkedValue(Context, FSourceField, client);
    // Blank text ends the run without the children, unlike a missing cursor further down, which
    // still lets them run once.
    if (text.empty()) {
      TraceAt(4, request.get(), FOperation, [&] { return u"CONTEXT." + FSourceField + u" is blank"; });
      return;
    }
    document = NewCursor();
    document->LoadXML(text);
  } else {
    // Reached for INPUT and also for any unrecognised source, so a misspelt keyword reads the
    // input.
    document = Input;
    client = true;
  }

  // Without a document the children run a single time on the unchanged input, and this counts as
  // one fetch.
  if (!document) {
    ++GetProcessStats()->Fetches;
    TXMLInstruction::DoProcess(Context, Input, Output);
    TraceAt(4, request.get(), FOperation, [] { return WideString(u"SourceCursor is nil"); });
    return;
  }
  // Expanded once before the loop: context values changed by the children do not alter which nodes
  // are visited.
  WideString xpath = ExpandXPath(*this, FSelect, Context);
  for (TComPtr<IXMLCursor> node = document->Select(xpath); !node->GetEOF(); node->Next()) {
    ++GetProcessStats()->Fetches;
    // Each child element becomes a context value under its own name. Nothing is cleared between
    // nodes: after a node with A=1, B=2, a node with only A=3 leaves B at 2 unless something else
    // changed it.
    if (FFillContext)
      for (TComPtr<IXMLCursor> child = node->Select(u"./*"); !child->GetEOF(); child->Next()) {
        // Any other document tells by the marks of its nodes.
        bool marked = false;
        const WideString value = MarkedDocValue(child.get(), u".", marked);
        // One sign is enough: either the whole document is the client's or this node carries the
        // mark.
        SetMarkedValue(Context, child->GetName(), value, client || marked);
      }
    // The hook runs after the context is filled, so it can rely on the node's values. A skip
    // leaves out the children and the after-hook for this node only; the loop goes on.
    bool skip = false;
    DoBeforeInternalInstruction(node.get(), Output, skip);
    if (skip) continue;
    // The current node takes the place of the input, so the children's relative selections start
    // from it.
    TXMLInstruction::DoProcess(Context, node.get(), Output);
    DoAfterInternalInstruction(node.get(), Output);
  }
}

// ---- SelectNode ---------------------------------------------------------------------------

void TSelectNode::PrepareFromDOMElement(IXMLCursor* Element) {
  Preparing(*this, ClassName, [&] {
    if (LogLevelWarning) {
      // Read straight from the element, in both spellings, because the base preparation has not
      // run yet and FName is not set.
      WideString name = GetElementValue(Element, u"Name");
      if (name.empty()) name = GetElementValue(Element, u"name");
      WideString gramName = XMLGram() ? XMLGram()->GetName() : WideString();
      TraceAt(2, CurrentRequest().get(), FOperation, [&] {
        return gramName + u"." + name +
               u" SelectNode instruction is deprecated and must be replaced by Match instruction";
      });
    }
    TXMLInstruction::PrepareFromDOMElement(Element);
    FSelect = GetElementValue(Element, u"Select");
  });
}

void TSelectNode::DoProcess(IXMLContext* Context, IXMLCursor* Input, IXMLCursor* Output) {
  if (!Children() || !Output || !XMLGram()) return;
  WideString xpath = ExpandXPath(*this, FSelect, Context);
  // The children write into the selected part of the output while their input stays the same. They
  // are processed once with the whole selection, not once per node as in Match.
  TComPtr<IXMLCursor> selection = Output->Select(xpath);
  XMLGram()->ProcessXMLInstructions(Children(), Context, Input, selection.get());
}

// ---- Transform ------------------------------------------------------------------------------

void TTransform::PrepareFromDOMElement(IXMLCursor* Element) {
  Preparing(*this, ClassName, [&] {
    TXMLInstruction::PrepareFromDOMElement(Element);
    FFileName = GetElementValue(Element, u"FileName");
    FSource = UpperW(GetElementValue(Element, u"Source"));
    // With only Name="List" given, Transform reads the cursor List and stores the result as
    // context text under List.
    if (FSource.empty()) FSource = u"XMLCURSOR";
    FSourceField = GetElementValue(Element, u"SourceField");
    if (FSourceField.empty()) FSourceField = FName;
    FDestination = UpperW(GetElementValue(Element, u"Destination"));
    if (FDestination.empty()) FDestination = u"CONTEXT";
    FDestinationField = GetElementValue(Element, u"DestinationField");
    if (FDestinationField.empty()) FDestinationField = FSourceField;
  });
}

void TTransform::DoProcess(IXMLContext* Context, IXMLCursor* Input, IXMLCursor* Output) {
  // The loaded stylesheet is kept between runs and dropped once it is no longer up to date, which
  // forces the reload below.
  if (FXSLProc && !FXSLProc->IsUpToDate()) FXSLProc = nullptr;
  if (!FXSLProc) {
    TComPtr<IXSLProc> processor(new TXSLProc());
    WideString path = ExpandText(*this, FFileName, Context);
    // A relative path starts at the application's root directory, or at the gram's own path when
    // that root is blank.
    if (IsRelativePath(path)) {
      WideString root = XMLGramApplication() ? XMLGramApplication()->GetRootDir() : WideString();
      if (TrimW(root).empty() && XMLGram()) root = XMLGram()->GetXMLPath();
      path = PathCombine(root, path);
    }
    // Has to follow the path resolution and precede Load, so that the path checked is the very one
    // opened.
    CheckFilePath(*this, u"TTransform.DoProcess", FFileName, path);
    processor->Load(path);
    // Assigned only after Load succeeded; a failed load leaves the field null and the next run
    // tries again.
    FXSLProc = processor;
  }
  bool client = false;
  TComPtr<IXMLCursor> document = SourceDocument(FSource, FSourceField, Context, Input, Output, client);
  // With no source document nothing is stored and the children do not run.
  if (!document) {
    TraceAt(4, CurrentRequest().get(), FOperation, [] { return WideString(u"Data is nil"); });
    return;
  }
  WideString text = FXSLProc->Process(document.get());
  if (FDestination == u"XMLCURSOR") {
    TComPtr<IXMLCursor> result = NewCursor();
    // An empty result is not parsed; the context then gets an empty cursor, replacing whatever the
    // field held.
    if (!text.empty()) result->LoadXML(text);
    // What the transform made of a client's values is the client's.
    if (client || HoldsClientValue(document.get())) MarkClientDocument(result.get());
    Context->SetCursor(FDestinationField, result.get());
  } else if (FDestination == u"CONTEXT") {
    SetMarkedValue(Context, FDestinationField, text, client);
  }
  TXMLInstruction::DoProcess(Context, Input, Output);
}

// ---- XMLUpdate --------------------------------------------------------------------------------

void TXMLUpdate::PrepareFromDOMElement(IXMLCursor* Element) {
  Preparing(*this, ClassName, [&] {
    TXMLInstruction::PrepareFromDOMElement(Element);
    FFragments = Element->Select(u"Fragments");
    FSource = UpperW(GetElementValue(Element, u"Source"));
    if (FSource.empty()) FSource = u"XMLCURSOR";
    FSourceField = GetElementValue(Element, u"SourceField");
    if (FSourceField.empty()) FSourceField = FName;
    FDestination = UpperW(GetElementValue(Element, u"Destination"));
    // Defaults to the source, so an update with Source="CONTEXT" and no destination writes the
    // changed text back to the field it came from.
    if (FDestination.empty()) FDestination = FSource;
    FDestinationField = GetElementValue(Element, u"DestinationField");
    if (FDestinationField.empty()) FDestinationField = FSourceField;
  });
}

void TXMLUpdate::DoProcess(IXMLContext* Context, IXMLCursor* Input, IXMLCursor* Output) {
  bool client = false;
  TComPtr<IXMLCursor> document = SourceDocument(FSource, FSourceField, Context, Input, Output, client);
  if (!document) {
    TraceAt(4, CurrentRequest().get(), FOperation, [] { return WideString(u"Data is nil"); });
    return;
  }
  TXMLUpdater updater;
  updater.Fragments = FFragments;
  // The updater changes this document directly. For CONTEXT it is a freshly parsed copy, so the
  // stored text stays as it was until written back below.
  updater.Destination = document;
  updater.Apply(Context, Input, Output);
  // INPUT and OUTPUT need no branch: as sources they were already edited in place.
  if (FDestination == u"XMLCURSOR") {
    // ClientSupplied is read only after Apply, when the fragments have been worked through. One
    // client value is enough to mark the whole document.
    if (client || updater.ClientSupplied) MarkClientDocument(document.get());
    Context->SetCursor(FDestinationField, document.get());
  } else if (FDestination == u"CONTEXT") {
    SetMarkedValue(Context, FDestinationField, document->GetNodeXML(), client || updater.ClientSupplied);
  }
  // Runs after the result is stored, so the children find the updated document in the context.
  TXMLInstruction::DoProcess(Context, Input, Output);
}
