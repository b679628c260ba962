// Input documents built from the request context, and the PreXSL step.
#include "app_server/XMLServiceInputPrivate.h"

#include "app_server/XMLVariables.h"
#include "foundation/Errors.h"
#include "foundation/ServerNames.h"
#include "foundation/XMLContext.h"
#include "foundation/XMLCursor.h"
#include "platform/win/WideStrings.h"
#include "platform/xml/Dom.h"

namespace {

bool StartsWithText(const WideString& text, const WideString& prefix) {
  return text.size() >= prefix.size() && SameTextW(std::u16string_view(text).substr(0, prefix.size()), prefix);
}

// A context item named Prefix + row + "]" + one character + field: the
// row index and the field part; false for other names and for a row that
// is not an integer.
bool SplitRowName(const WideString& name, const WideString& prefix, WideString& row, int64_t& index,
                  WideString& field) {
  // With the prefix "Item[" the name "Item[12].Price" leaves "12].Price", which gives row "12",
  // index 12 and field "Price". The outputs may be partly set when the result is false, so a
  // caller uses them only after true.
  if (!StartsWithText(name, prefix)) return false;
  WideString rest = name.substr(prefix.size());
  size_t close = rest.find(u']');
  if (close == WideString::npos) return false;
  row = rest.substr(0, close);
  if (!TryStrToInt64W(row, index)) return false;
  // Two characters are skipped, the bracket and the separator after it, whatever that separator
  // is. "Item[12]" leaves "12]", where close + 2 is 4 and the size is 3, so the field is empty
  // instead of substr raising.
  field = close + 2 <= rest.size() ? rest.substr(close + 2) : WideString();
  return true;
}

// Context names often are no XML names (a request may send anything):
// those items have no element of their own.
void AppendValue(IXMLCursor* parent, const WideString& name, const WideString& value) {
  if (xml::IsValidName(name)) parent->AppendChild(name, value);
}

}  // namespace

TComPtr<IXMLCursor> TXMLServiceInput::NewContextDocument() {
  const WideString encoding = XMLInitParam(names::kEncoding);
  WideString xml = u"<?xml version=\"1.0\"";
  // The encoding attribute is left out altogether when the init parameter is empty, since an empty
  // one would not be well-formed XML.
  if (!encoding.empty()) xml += u" encoding=\"" + encoding + u"\"";
  xml += u"?><Context/>";
  TComPtr<IXMLCursor> doc = MakeCom<TXMLCursor>();
  doc->LoadXML(xml);
  return doc;
}

TComPtr<IXMLCursor> TXMLServiceInput::CreateContextXMLDOMDocument(IXMLContext* Context) {
  return AddFailureContext(
      [&]() -> TComPtr<IXMLCursor> {
        TComPtr<IXMLCursor> doc = NewContextDocument();
        // A null context counts as one without items, so the caller still gets a document with its
        // empty root.
        const int32_t count = Context ? Context->GetCount() : 0;
        for (int32_t i = 0; i < count; ++i) AppendValue(doc.get(), Context->GetName(i), Context->GetValueByIndex(i));
        return doc;
      },
      [&] { LogError(u"TXMLService.CreateContextXMLDOMDocument - Name=" + FName); });
}

TComPtr<IXMLCursor> TXMLServiceInput::PivotContext(IXMLContext* Context, const WideString& List) {
  return AddFailureContext(
      [&]() -> TComPtr<IXMLCursor> {
        TComPtr<IXMLCursor> doc = NewContextDocument();
        TWideStrings pivots;
        pivots.SetCommaText(List);
        const int32_t count = Context->GetCount();
        // The whole context is scanned once for each name in the list, so the rows are grouped by
        // pivot name in list order. With "Item,Tax" the Item rows come before the Tax rows, even
        // where the context mixes them.
        for (int p = 0; p < pivots.Count(); ++p) {
          const WideString pivot = TrimW(pivots[p]);
          if (pivot.empty()) continue;
          const WideString prefix = pivot + u"[";
          TComPtr<IXMLCursor> row;
          int64_t previous = 0;
          for (int32_t i = 0; i < count; ++i) {
            WideString rowText, field;
            int64_t index = 0;
            if (!SplitRowName(Context->GetName(i), prefix, rowText, index, field)) continue;
            // A row element lasts while the index stays the same: the indexes 1, 1, 2 give two
            // elements, but 1, 2, 1 give three, because only the last index is remembered. The
            // test of row is needed because previous starts at 0, which is itself a possible first
            // index.
            if (!row || index != previous) {
              row = doc->AppendChild(pivot, WideString());
              previous = index;
            }
            AppendValue(row.get(), field, Context->GetValueByIndex(i));
          }
        }
        return doc;
      },
      [&] { LogError(u"TXMLService.PivotContext - Pivot=" + List); });
}

namespace {

// One level of a nested pivot: rows of Level's name under Parent, scanning
// the context from Start.
void PivotLevel(IXMLContext* context, IXMLCursor* level, const WideString& prefix, IXMLCursor* parent, int32_t start) {
  const WideString name = level->GetName();
  // The prefix carries the full path of the rows above. For a template of Order holding Line, the
  // top level looks for "Order[", and inside row 1 the next level looks for "Order[1].Line[".
  const WideString rowPrefix = prefix + name + u"[";
  TComPtr<IXMLCursor> children = level->Select(u"*");
  TComPtr<IXMLCursor> row;
  int64_t previous = 0;
  const int32_t count = context->GetCount();
  for (int32_t i = start; i < count; ++i) {
    WideString rowText, field;
    int64_t index = 0;
    if (!SplitRowName(context->GetName(i), rowPrefix, rowText, index, field)) continue;
    if (!row || index != previous) {
      row = parent->AppendChild(name, WideString());
      previous = index;
      // The nested levels are filled as soon as a row opens, so their elements stand before the
      // row's own fields. They scan from item i, the first one of this row, and use the row's text
      // as it was written, so that "01" still matches names spelled "01".
      for (children->First(); !children->GetEOF(); children->Next())
        PivotLevel(context, children.get(), rowPrefix + rowText + u"].", row.get(), i);
    }
    // A field with a bracket, such as "Line[1].Qty", belongs to a nested level and is written
    // there. It still opens the outer row above, so a row with nested items alone gets its element
    // too.
    if (field.find(u'[') == WideString::npos) AppendValue(row.get(), field, context->GetValueByIndex(i));
  }
}

}  // namespace

TComPtr<IXMLCursor> TXMLServiceInput::PivotXMLContext(IXMLContext* Context, const WideString& Template) {
  return AddFailureContext(
      [&]() -> TComPtr<IXMLCursor> {
        TComPtr<IXMLCursor> doc = NewContextDocument();
        TComPtr<IXMLCursor> pattern = MakeCom<TXMLCursor>();
        pattern->LoadXML(Template);
        if (!pattern->GetEOF()) PivotLevel(Context, pattern.get(), WideString(), doc.get(), 0);
        return doc;
      },
      [&] { LogError(u"TXMLService.PivotXMLContext - Pivot=" + Template); });
}

// The first source that holds text wins: the pivot list, the pivot template, then the document
// text under its two names. The pivots build a document from the items, while the last two parse
// what was sent.
TComPtr<IXMLCursor> TXMLServiceInput::CreateInputDoc(IXMLContext* Context) {
  const WideString pivot = Context->GetValue(names::kPivot);
  if (!pivot.empty()) return PivotContext(Context, pivot);
  const WideString pivotXML = Context->GetValue(names::kPivotXML);
  if (!pivotXML.empty()) return PivotXMLContext(Context, pivotXML);
  // A client's text (a request body, a form field) is read as a request body is.
  bool client = false;
  auto valueOf = [&](const WideString& name) {
    TComPtr<IXMLContextMarks> marks;
    if (!Supports(Context, marks)) return Context->GetValue(name);
    return marks->GetValueAndMark(name, client);
  };
  WideString text = valueOf(u"InputDoc");
  if (text.empty()) text = valueOf(names::kInputDoc);
  // Null tells the caller that the context names no input, which differs from an empty document:
  // PreXSLProcessing then builds one from the context items.
  if (text.empty()) return nullptr;
  TXMLCursorPtr doc = MakeCom<TXMLCursor>();
  AddFailureContext(
      [&] {
        if (client) doc->LoadClientXML(text);
        else doc->LoadXML(text);
      },
      [&] { LogError(u"TXMLService.CreateDocument.CreateInputDoc - Name=" + FName); });
  return TComPtr<IXMLCursor>(doc.get());
}

TComPtr<IXMLCursor> TXMLServiceInput::PreXSLProcessing(IXMLContext* Context, IXMLCursor* InputDoc) {
  // Without a PreXSL setting the input passes through unchanged, and a null one stays null.
  if (PreXSL.empty()) return TComPtr<IXMLCursor>(InputDoc);
  return AddFailureContext(
      [&]() -> TComPtr<IXMLCursor> {
        TComPtr<IXMLCursor> input(InputDoc);
        if (!input) input = CreateContextXMLDOMDocument(Context);
        TComPtr<IXSLProc> processor = GetXSLProc(PreXSL, Context);
        const WideString text = processor->Process(input.get());
        TComPtr<IXMLCursor> doc = MakeCom<TXMLCursor>();
        // The result of the stylesheet has to be well-formed XML, since it becomes the new input.
        // The load has a failure context of its own, so the error trail tells a bad result from a
        // failed transformation.
        AddFailureContext([&] { doc->LoadXML(text); },
                          [&] { LogError(u"TXMLService.PreXSLProcessing - LoadXML - Name=" + FName); });
        return doc;
      },
      [&] { LogError(u"TXMLService.CreateDocument.PreXSLProcessing - Name=" + FName); });
}
