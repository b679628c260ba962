/*
 * Moves values between request contexts, SOAP operations, XML documents and string lists, keeping
 * no state of its own between calls. A SOAP run fills its parameters from the context, opens the
 * operation and lets FetchSoapOperation write the row back; a failure there passes through both
 * functions and gathers a context line from each. The pivots parse a context value into a new
 * cursor and write the texts they find into the same context. Target names taken from result
 * fields, nodes or field lists are tested against the reserved prefix before they are set. The
 * other functions build XML text or shorten values for error output.
 */
#include "foundation/XMLHelpers.h"

#include <memory>

#include "foundation/ClientNames.h"
#include "foundation/Errors.h"
#include "foundation/Trace.h"
#include "foundation/XMLCursor.h"
#include "foundation/XMLUtils.h"
#include "platform/win/Escape.h"
#include "platform/win/StringBuilder.h"
#include "platform/win/WideStrings.h"
#include "platform/xml/Dom.h"

namespace {

void SetPivotValue(IXMLContext* context, const WideString& name, const WideString& value) {
  if (!IsReservedPivotName(name)) context->SetValue(name, value);
}

}  // namespace

void ExecuteSoapOperation(ISoapOperation* operation, IXMLContext* context) {
  auto work = [&] {
    // An operation that is already prepared is used again as it is.
    if (!operation->GetPrepared()) operation->Prepare();
    int32_t n = operation->ParamCount();
    for (int32_t i = 0; i < n; ++i) {
      WideString name = operation->GetParamName(i);
      operation->SetParamAsString(name, context->GetValue(name));
    }
    operation->Open();
    try {
      FetchSoapOperation(operation, context);
    } catch (...) {
      try {
        operation->Clear();
      } catch (...) {  // the copy's failure is the one reported
        TraceSwallowed(u"TSoapOperation", u"Fetch - Clear");
      }
      throw;
    }
    // Outside the try block, so after a good copy a failure of Clear is raised to the caller
    // rather than only traced.
    operation->Clear();
  };
  AddFailureContext(work, [] { ReRaiseCurrentWithContext(u"XMLUtils.ExecuteSoapOperation - "); });
}

void FetchSoapOperation(ISoapOperation* operation, IXMLContext* context) {
  auto work = [&] {
    int32_t n = operation->FieldCount();
    // A peer's answer never sets the framework's reserved names.
    bool past = operation->EOF_();
    for (int32_t i = 0; i < n; ++i) {
      WideString name = operation->GetFieldName(i);
      // Past the last row GetFieldValue is not called; the empty text overwrites what an earlier
      // row left in the context.
      SetPivotValue(context, name, past ? WideString() : operation->GetFieldValue(name));
    }
  };
  AddFailureContext(work, [] { ReRaiseCurrentWithContext(u"XMLUtils.FetchSoapOperation - "); });
}

WideString WrapXMLElement(const WideString& tag, const WideString& text) {
  xml::CheckName(tag);
  // Only the tag is checked. A caller with plain text must escape it first, or a "<" in it becomes
  // markup.
  return u"<" + tag + u">" + text + u"</" + tag + u">";
}

void ParamsXMLToStrings(TWideStrings& strings, IXMLCursor* cursor) {
  TComPtr<IXMLCursor> sel = cursor->Select(u"Param");
  while (!sel->GetEOF()) {
    WideString name = sel->GetValue(u"Name");
    WideString value = sel->GetValue(u"Value");
    strings.SetValue(name, value);
    sel->Next();
  }
}

bool IsReservedPivotName(const WideString& name) { return HasFrameworkPrefix(name); }

void PivotAll(IXMLContext* context, const WideString& name) { Pivot(context, name, u"*"); }

void Pivot(IXMLContext* context, const WideString& name, const WideString& xpath) {
  // Declared outside the lambda so that the failure handler can still quote the text that did not
  // parse.
  WideString xml;
  auto work = [&] {
    xml = context->Get_Values(name);
    if (xml.empty()) return;
    TComPtr<TXMLCursor> cursor = MakeCom<TXMLCursor>();
    cursor->LoadXML(context->Get_Values(name));
    TComPtr<IXMLCursor> sel = cursor->Select(xpath);
    // Nodes of the same name overwrite each other, so the last one wins: <r><a>1</a><a>2</a></r>
    // with "*" leaves a = 2.
    while (!sel->GetEOF()) {
      WideString node = sel->GetName();
      if (!IsReservedPivotName(node)) context->Set_Values(node, sel->GetValue(u"."));
      sel->Next();
    }
  };
  AddFailureContext(work, [&] { ReRaiseCurrentWithContext(u"XMLUtils.Pivot - Invalid XML document " + xml); });
}

void PivotFields(IXMLContext* context, const WideString& name, const WideString& fieldList, TWideStrings* list) {
  WideString xml = context->Get_Values(name);
  if (xml.empty()) {
    CopyPivotFields(context, nullptr, list, fieldList);
    context->SetCursor(name, nullptr);
    return;
  }
  TComPtr<TXMLCursor> cursor = MakeCom<TXMLCursor>();
  // Parsing is wrapped apart from the copying, so the message tells bad XML from a failed copy,
  // and bad XML leaves the context's cursor and targets untouched.
  AddFailureContext(
      [&] { cursor->LoadXML(xml); },
      [&] { ReRaiseCurrentWithContext(u"XMLUtils.PivotFields - Invalid XML document in " + name + u" - " + xml); });
  AddFailureContext(
      [&] {
        context->SetCursor(name, cursor.get());
        CopyPivotFields(context, cursor.get(), list, fieldList);
      },
      [&] { ReRaiseCurrentWithContext(u"XMLUtils.PivotFields - " + name + u" into " + fieldList); });
}

void CopyPivotFields(IXMLContext* context, IXMLCursor* cursor, TWideStrings* list, const WideString& fieldList) {
  std::unique_ptr<TWideStrings> scratch;
  if (!list) {
    scratch = std::make_unique<TWideStrings>();
    list = scratch.get();
  }
  list->SetCommaText(fieldList);
  for (int i = 0; i < list->Count(); ++i) {
    // "Price=Cost" reads Price into Cost, "Price=" falls back to Price as its own target, and
    // plain "Price" has no name part, so the whole item serves as both path and target.
    WideString path = list->GetName(i);
    WideString target;
    if (!path.empty()) {
      target = list->GetValueFromIndex(i);
      if (target.empty()) target = path;
    } else {
      path = target = list->Get(i);
    }
    SetPivotValue(context, target, cursor ? cursor->GetValue(path) : WideString());
  }
}

WideString CutDumpedValue(const WideString& value) {
  // The limit counts UTF-16 units and leaves out the note: a value of 5000 gives its first 2048,
  // then "... [cut: 5000 characters in all]", or 2047 when the cut would split a surrogate pair.
  if (value.size() <= kMaxDumpedValue) return value;
  size_t keep = kMaxDumpedValue;
  if (keep > 0 && value[keep - 1] >= 0xD800 && value[keep - 1] < 0xDC00) --keep;  // not half a pair
  return value.substr(0, keep) + u"... [cut: " + IntToStrW(int64_t(value.size())) + u" characters in all]";
}

void CutDumpedValues(TWideStrings& list) {
  for (int i = 0; i < list.Count(); ++i) {
    const WideString item = list.Get(i);
    // An item within the limit as a whole cannot have a longer name or value, so it needs no
    // split.
    if (item.size() <= kMaxDumpedValue) continue;
    const size_t eq = item.find(u'=');
    // Name and value are cut separately at the first "=", so the item stays a Name=Value pair.
    // With a 4-character name and a value of 3000, only the value is cut.
    if (eq == WideString::npos) list.Put(i, CutDumpedValue(item));
    else list.Put(i, CutDumpedValue(item.substr(0, eq)) + u"=" + CutDumpedValue(item.substr(eq + 1)));
  }
}

WideString StringsToXML(const TWideStrings& strings, const WideString& rootName, const WideString& itemName) {
  if (LogLevelDebug) TraceDebug(LogSettings, nullptr, u"XMLUtils", u"begin StringsToXML " + rootName);
  WideString result;
  auto work = [&] {
    // Both names go into the markup unescaped, so they are checked before any text is built.
    xml::CheckName(rootName);
    xml::CheckName(itemName);
    TWideStringBuilder b;
    b.SetCapacity(1048576);
    b.Append(u"<" + rootName + u">\r\n");
    for (int i = 0; i < strings.Count(); ++i) {
      b.Append(u"\t<" + itemName + u" name=\"");
      b.Append(EscapeXmlAttributeAndWhitespace(strings.GetName(i)));
      b.Append(u"\"><![CDATA[");
      // A "]]>" inside the value would otherwise end the CDATA section early.
      b.Append(EscapeCDATA(strings.GetValueFromIndex(i)));
      b.Append(u"]]></" + itemName + u">\r\n");
    }
    b.Append(u"</" + rootName + u">");
    result = b.GetString();
  };
  AddFailureContext(work, [] { ReRaiseCurrentWithContext(u"XMLUtils.StringsToXML"); });
  if (LogLevelDebug) TraceDebug(LogSettings, nullptr, u"XMLUtils", u"end StringsToXML " + rootName);
  return result;
}
