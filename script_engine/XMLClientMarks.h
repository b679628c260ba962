// The client mark through the instructions: values a client sent (query
// and form fields, cookies, uploads, the input document) are marked in the
// request context, and the mark follows the value. Reads give a value with
// its mark, writes keep it, and an expansion ("{$name}" references) that
// took in a marked value gives a marked text. A marked text is never
// expanded again: a "{$...}" inside it stays text.
//
// Sinks that paste text check the mark: SQL statement text takes a client
// value only as a number, or, alone between single quotes, as a bound
// parameter (BindClientValues); XPaths and conditions only as a plain token
// (CheckClientVariables); the object store never takes a user, a scope or
// a right from the client.
#pragma once

#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/com/StdXML.h"
#include "platform/win/Text.h"

class TXMLInstruction;

namespace gram {

// ---- reading and writing --------------------------------------------------------------
// The context value and whether the client supplied it (a context without
// marks, or none, holds no client values).
WideString MarkedValue(IXMLContext* Context, const WideString& Name, bool& ClientSupplied);
// Writes the value with the mark of where it came from: a client-supplied
// value stays marked; any other write clears the mark.
void SetMarkedValue(IXMLContext* Context, const WideString& Name, const WideString& Value, bool ClientSupplied);

// The same for a document (the output, the profile, the session, an XML
// cursor kept in the context, a cached document): its nodes carry the mark
// of the values written into them, and copies of its nodes keep it. A
// document of another kind than the framework's cursor holds no marks.
WideString MarkedDocValue(IXMLCursor* Document, const WideString& XPath, bool& ClientSupplied);
void SetMarkedDocValue(IXMLCursor* Document, const WideString& XPath, const WideString& Value, bool ClientSupplied);
// The current node of the cursor, or anything below it, holds a client's text.
bool HoldsClientValue(IXMLCursor* Cursor);
// Marks the whole document of the cursor as the client's (a document made
// from client values without a mark of each node).
void MarkClientDocument(IXMLCursor* Cursor);

// ---- expansion --------------------------------------------------------------------------
struct TExpansion {
  WideString Text;
  bool ClientSupplied = false;
};

// Some "{$name}" reference of Text names a client-supplied context value.
bool TakesInClientValue(std::u16string_view Text, IXMLContext* Context);

// Text with its references expanded as the application expands them (the
// collection's ExpandVariables; without a collection, the context alone).
// The result is client-supplied when it took in a client-supplied value.
// A text that is itself client-supplied comes back as it is, still marked.
TExpansion ExpandMarked(IXMLCollection* Collection, IXMLContext* Context, const WideString& Text,
                        bool TextClientSupplied = false);
// The same through the collection of the instruction's gram.
TExpansion ExpandMarked(TXMLInstruction& Instruction, IXMLContext* Context, const WideString& Text,
                        bool TextClientSupplied = false);
// The context value of Name when it is not empty, else the configured
// text, expanded as above: a client-supplied value is not expanded.
TExpansion ExpandValueOr(IXMLCollection* Collection, IXMLContext* Context, const WideString& Name,
                         const WideString& Configured);

// Text expanded as ExpandMarked expands it, except that each reference to a
// client-supplied value gives Escape(value): such a value is never expanded
// itself, and Escape decides its form (for markup: text, never markup).
WideString ExpandEscapingClientValues(TXMLInstruction& Instruction, IXMLContext* Context, const WideString& Text,
                                      const std::function<WideString(const WideString&)>& Escape);

// ---- SQL statement text -------------------------------------------------------------------
// Parameter name and value of the client values a statement binds.
using TSQLBindings = std::vector<std::pair<WideString, WideString>>;

// An optional "-", ASCII digits, and optionally "." and more digits.
bool IsSQLNumber(std::u16string_view Value);

// The statement with the references to client-supplied values replaced:
// one that stands alone between single quotes by the bound parameter
// ":Tavrik_SQLValueN" (its value goes to Bindings); any other by the
// number it holds (a negative one outside a literal in parentheses, so it
// never joins a "-" into a comment). Any other client value fails with
// EConstraint naming the variable. References to other values stay for the
// application's expansion.
WideString BindClientValues(const WideString& Statement, IXMLContext* Context, TSQLBindings& Bindings);

}  // namespace gram
