#include "script_engine/XMLInstrAssign.h"

#include "foundation/Errors.h"
#include "foundation/XMLCursor.h"
#include "script_engine/XMLClientMarks.h"
#include "script_engine/XMLGramSupport.h"

using namespace gram;

namespace {

// The element a run writes into: a new child of the output named like the
// instruction (its operation when it has no name, since an element needs one).
TComPtr<IXMLCursor> NewContainer(IXMLCursor* Output, const WideString& name, const WideString& operation) {
  return Output->AppendChild(name.empty() ? operation : name, WideString());
}

WideString ParamValue(const TComPtr<IXMLContext>& params, const WideString& name) {
  return params ? params->GetValue(name) : WideString();
}

}  // namespace

// ---- Assign -------------------------------------------------------------------------------

TAssign::~TAssign() = default;

void TAssign::PrepareFromDOMElement(IXMLCursor* Element) {
  AddFailureContext(
      [&] {
        TXMLInstruction::PrepareFromDOMElement(Element);
        FSkipContainer = GetElementValue(Element, u"SkipContainer") == u"1";
        FSkipExpressions.clear();
        FSkipVariables.clear();
        FFieldList.clear();
        FFields = Element->Select(u"Fields/Field");
        for (FFields->First(); !FFields->GetEOF(); FFields->Next()) {
          TField field;
          field.Name = FFields->GetValue(u"Name");
          field.SourceField = FFields->GetValue(u"SourceField");
          if (field.SourceField.empty()) field.SourceField = field.Name;
          field.Source = UpperW(FFields->GetValue(u"Source"));
          if (field.Source.empty()) field.Source = u"CONTEXT";
          field.Value = FFields->GetValue(u"Value");
          field.Destination = UpperW(FFields->GetValue(u"Destination"));
          field.Skip = FFields->GetValue(u"Skip");
          FFieldList.push_back(std::move(field));
        }
        for (FFields->First(); !FFields->GetEOF(); FFields->Next()) {
          TFieldSkip skip;
          skip.Name = FFields->GetValue(u"Name");
          skip.Text = FFields->GetValue(u"Skip");
          skip.Variables = std::make_unique<TWideStrings>();
          skip.Tree = ParsePropertyEx(skip.Text, kSkipGlobals, skip.Variables.get());
          if (skip.Tree) {
            skip.Variables.reset();
            FSkipExpressions.push_back(std::move(skip));
          } else if (skip.Variables->Count() > 0) {
            FSkipVariables.push_back(std::move(skip));
          }
        }
      },
      [&] { LogError(CurrentRequest().get(), u"TAssign.PrepareFromDOMElement - Name=" + FName); });
}

const TAssign::TFieldSkip* TAssign::FindSkip(const std::vector<TFieldSkip>& list, const WideString& name) const {
  for (const TFieldSkip& skip : list)
    if (SameTextW(skip.Name, name)) return &skip;
  return nullptr;
}

// Fields are matched to their conditions by Name: the first condition
// prepared under the name serves every field of that name.
bool TAssign::FieldSkipped(const TField& Field, IXMLCursor* Input, IXMLCursor* Output) {
  if (FSkipExpressions.empty() && FSkipVariables.empty()) return false;
  if (const TFieldSkip* skip = FindSkip(FSkipExpressions, Field.Name))
    return EvaluateRule(*skip->Tree, Input, Output, u"Skip");
  const TFieldSkip* skip = FindSkip(FSkipVariables, Field.Name);
  if (!skip) return false;
  // The field's own text; a field without one uses the condition it shares.
  const WideString& text = TrimW(Field.Skip).empty() ? skip->Text : Field.Skip;
  return ParseAndEvalExpEx(text, skip->Variables.get());
}

void TAssign::DoProcess(IXMLContext* Context, IXMLCursor* Input, IXMLCursor* Output) {
  TComPtr<IXMLCursor> container;
  if (Output) container = FSkipContainer ? TComPtr<IXMLCursor>(Output) : NewContainer(Output, FName, FOperation);
  TComPtr<IXMLRequest> request = CurrentRequest();
  {
    for (const TField& field : FFieldList) {
      if (FieldSkipped(field, Input, Output)) continue;
      ++GetProcessStats()->Fetches;
      const WideString& name = field.Name;
      const WideString& sourceField = field.SourceField;
      const WideString& source = field.Source;
      const WideString& valueText = field.Value;

      // ---- read ----
      // The value keeps the client mark: the input document and cookies
      // are the client's, a context value has its own mark, and a template
      // is marked when it took in a marked value.
      WideString value;
      bool client = false;
      TComPtr<IXMLCursor> cursor;  // what an "XMLCURSOR" source read
      IXMLGramApplication* application = XMLGramApplication();
      if (source == u"INPUT" && Input) {
        value = Input->GetValue(sourceField);
        client = true;
      } else if (source == u"OUTPUT" && Output) {
        value = MarkedDocValue(Output, sourceField, client);
      } else if (source == u"COOKIES") {
        value = request ? request->GetCookie(sourceField) : WideString();
        client = true;
      } else if (source == u"INITPARAMS") {
        value = application ? ParamValue(application->GetInitParams(), sourceField) : WideString();
      } else if (source == u"GLOBALPARAMS") {
        value = application ? ParamValue(application->GetContext(), sourceField) : WideString();
      } else if (source == u"PROFILE") {
        value = request ? MarkedDocValue(request->GetProfileDoc().get(), sourceField, client) : WideString();
      } else if (source == u"SESSION") {
        value = request ? MarkedDocValue(request->GetSessionDoc().get(), sourceField, client) : WideString();
      } else if (source == u"TEMPLATE") {
        TExpansion expanded = ExpandMarked(*this, Context, valueText);
        value = expanded.Text;
        client = expanded.ClientSupplied;
      } else if (source == u"XMLCURSOR") {
        cursor = Context->GetCursor(sourceField);
        value = cursor ? cursor->GetNodeXML() : WideString();
        client = HoldsClientValue(cursor.get());
      } else {
        value = MarkedValue(Context, sourceField, client);
      }
      if (!valueText.empty() && value.empty()) {
        TExpansion expanded = ExpandMarked(*this, Context, valueText);
        value = expanded.Text;
        client = expanded.ClientSupplied;
      }

      // ---- write ----
      const WideString& destination = field.Destination;
      if (destination == u"INPUT" && Input) {
        SetMarkedDocValue(Input, name, value, client);
      } else if (destination == u"PARENTOUTPUT" && Output) {
        SetMarkedDocValue(Output, name, value, client);
      } else if (destination == u"CONTEXT") {
        SetMarkedValue(Context, name, value, client);
      } else if (destination == u"COOKIES") {
        if (request) request->SetPersistentCookie(name, value);
      } else if (destination == u"PROFILE") {
        if (TComPtr<IXMLCursor> profile = request ? request->GetProfileDoc() : nullptr)
          SetMarkedDocValue(profile.get(), name, value, client);
      } else if (destination == u"SESSION") {
        TComPtr<IXMLCursor> session = request ? request->GetSessionDoc() : nullptr;
        if (!session) {
          if (TComPtr<IXMLRequest2> request2 = Request2(request.get())) {
            session = TComPtr<IXMLCursor>(new TXMLCursor());
            session->LoadXML(u"<Tavrik_RequestSession/>");
            request2->SetSessionDoc(session.get());
          }
        }
        if (session) SetMarkedDocValue(session.get(), name, value, client);
      } else if (destination == u"XMLCURSOR") {
        Context->SetCursor(name, cursor.get());
      } else if (destination == u"OUTPUTXML" && container) {
        if (cursor) container->AppendXMLCursor(cursor.get());
      } else if (container) {
        SetMarkedDocValue(container.get(), name, value, client);
      } else {
        SetMarkedValue(Context, name, value, client);
      }
    }
  }
  TXMLInstruction::DoProcess(Context, Input, container.get());
}

// ---- Copy ---------------------------------------------------------------------------------

void TCopy::PrepareFromDOMElement(IXMLCursor* Element) {
  AddFailureContext(
      [&] {
        TXMLInstruction::PrepareFromDOMElement(Element);
        TComPtr<IXMLRequest> request = CurrentRequest();
        TraceAt(2, request.get(), FOperation, [&] {
          return (XMLGram() ? XMLGram()->GetName() : WideString()) + u"." + FName +
                 u" Copy instruction is deprecated and must be replaced by Assign instruction";
        });
        ReadFieldsFromDOMElement(Element);
      },
      [&] { LogError(CurrentRequest().get(), u"TCopy.PrepareFromDOMElement - Name=" + FName); });
}

void TCopy::ReadFieldsFromDOMElement(IXMLCursor* Element) {
  AddFailureContext(
      [&] {
        FNames.Clear();
        FValues.Clear();
        TComPtr<IXMLCursor> fields = Element->Select(u"Fields/Field");
        for (fields->First(); !fields->GetEOF(); fields->Next()) {
          WideString name = GetElementValue(fields.get(), u"Name");
          FNames.Add(name);
          FValues.SetValue(name, GetElementValue(fields.get(), u"Value"));
        }
      },
      [&] { LogError(CurrentRequest().get(), u"TCopy.ReadFieldsFromDOMElement - Name=" + FName); });
}

void TCopy::DoProcess(IXMLContext* Context, IXMLCursor* Input, IXMLCursor* Output) {
  // Without an output the values go to the context, as Assign's do.
  TComPtr<IXMLCursor> container = Output ? NewContainer(Output, FName, FOperation) : nullptr;
  for (int i = 0; i < FNames.Count(); ++i) {
    const WideString& name = FNames.Get(i);
    ++GetProcessStats()->Fetches;
    // The input document is the client's; a context value keeps its mark.
    WideString value = Input ? Input->GetValue(name) : WideString();
    bool client = !value.empty();
    if (value.empty()) value = MarkedValue(Context, name, client);
    if (value.empty()) {
      value = FValues.GetValue(name);
      client = false;
    }
    if (container) SetMarkedDocValue(container.get(), name, value, client);
    else SetMarkedValue(Context, name, value, client);
  }
  TXMLInstruction::DoProcess(Context, Input, container.get());
}
