// The framework's helpers between XML documents, string lists, request
// contexts and SOAP operations: running a SOAP operation with a context,
// spreading the XML held in a context value into separate values (pivots),
// reading parameter lists from configuration XML, and building small XML
// texts. Failures are raised again with the helper's context line.
#pragma once

#include "platform/com/StdXML.h"
#include "platform/win/Text.h"

class TWideStrings;

// Prepares the operation when needed, sends every parameter its WSDL
// describes with the context value of the same name (empty when absent),
// opens it and copies its first result row into the context; the response
// is dropped afterwards, also after a failure of the copy.
void ExecuteSoapOperation(ISoapOperation* operation, IXMLContext* context);
// Copies the current result row into the context, field by field; past the
// last row every field name of the row is set to empty text. Fields named
// like the framework's reserved values (IsReservedPivotName) are skipped:
// a peer's answer never sets them.
void FetchSoapOperation(ISoapOperation* operation, IXMLContext* context);

// "<Tag>Text</Tag>". Text is taken as it stands (it may be markup); Tag must
// be a valid XML name (EXMLError otherwise).
WideString WrapXMLElement(const WideString& tag, const WideString& text);

// Each Param child of the cursor's current node, read as its Name and Value
// child elements, set into Strings as Name=Value (an empty value removes
// the item). Strings is not cleared first.
void ParamsXMLToStrings(TWideStrings& strings, IXMLCursor* cursor);

// Context names a pivot never sets: those beginning with "Tavrik_" (any case).
bool IsReservedPivotName(const WideString& name);

// Pivot(Context, Name, "*").
void PivotAll(IXMLContext* context, const WideString& name);
// Parses the XML held in context value Name and sets, for every node XPath
// selects under its root element in document order, the context value
// named after the node to the node's text (nothing for an empty value).
void Pivot(IXMLContext* context, const WideString& name, const WideString& xpath);
// Like Pivot for the fields of a comma list ("path" or "path=target"), and
// attaches the parsed document to context value Name. An empty value sets
// every target to empty text and detaches the cursor. List, when given, is
// scratch space (its content is lost).
void PivotFields(IXMLContext* context, const WideString& name, const WideString& fieldList, TWideStrings* list);
// The worker of PivotFields; no cursor gives empty values.
void CopyPivotFields(IXMLContext* context, IXMLCursor* cursor, TWideStrings* list, const WideString& fieldList);

// A value written into an error page, an exception document or an error
// record is cut to kMaxDumpedValue characters followed by a note of its
// whole length, so no request's failure is bigger than a few pages of text
// whatever the request held.
constexpr size_t kMaxDumpedValue = 2048;
WideString CutDumpedValue(const WideString& value);
// Every name and value of a Name=Value list cut so.
void CutDumpedValues(TWideStrings& list);

// <RootName> CR LF, then for each item a tab, <ItemName name="name">
// with the value in a CDATA section, CR LF, then </RootName>. The names
// must be valid XML names; the item names are escaped for the attribute.
WideString StringsToXML(const TWideStrings& strings, const WideString& rootName, const WideString& itemName);
