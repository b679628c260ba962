// Free text functions used across the framework: escaping for attributes,
// CDATA and scripts, accent removal for identifiers, variable references
// ("{$name}"), hexadecimal and UTF-8 forms of 8-bit text, case-insensitive
// replacement, and the copies between Name=Value lists and context maps.
//
// Texts are UTF-16 unless said to be 8-bit (the system code page);
// positions are 1-based.
#pragma once

#include <cstdint>

#include "platform/win/Text.h"

class TWideStrings;
struct IXMLContext;

// Each Name=Value item of the list into the context (Set_Values); an item
// without a name part is stored under its whole text with an empty value.
// A failed context call raises its failure.
void StringsToContext(IXMLContext* context, const TWideStrings& list);
// Clears the list, then adds name=value for every context item in index
// order, the value read with GetValue (so a request context's fall-back applies).
void ContextToStrings(TWideStrings& list, IXMLContext* context);

// Xml with every character of its text and attribute values that Encoding
// cannot hold, as this host sends 8-bit text, written as a character
// reference (&#N;): ASCII is kept under any encoding, the Latin-1 letters
// (A0 to FF) under ISO-8859-1, what the system code page holds under
// windows-1252. Markup, comments, CDATA sections and processing
// instructions are copied as they are.
WideString ReferenceWhatTheEncodingLacks(const WideString& Xml, const WideString& Encoding);

// Two upper-case hexadecimal digits per byte, high nibble first.
WideString StrToHex(std::string_view bytes);

// Removes every default namespace declaration: "xmlns=\"" up to and
// including the next double quote. Prefixed declarations and the blank that
// stood before the attribute stay. An unterminated declaration is kept.
WideString RemoveXMLNS(std::u16string_view text);

// The UTF-8 form of the code point c, each byte read back as one character of
// the system code page (c below 128 is itself).
WideString CharToUTF8(unsigned char c);
// CharToUTF8 of every byte: the UTF-8 encoding of ISO-8859-1 text, held as
// 8-bit characters.
WideString Latin1ToUTF8(std::string_view bytes);

// The text without any occurrence of the 8-bit character c.
WideString RemoveChar(std::u16string_view text, char c);

// Drops CR and LF, then writes '"' as "&quot;", "'" as "&#39;" and "\" as "\\".
WideString EscapeForAttribute(std::u16string_view text);

// Frees the object of every item (none is skipped), then clears the list.
// Nothing for no list.
void FreeStringsObjects(TWideStrings* list);

// Clears the list, then adds every distinct name written as "{$" name "}",
// in order of first appearance (the list's comparison decides "distinct").
// A "{$" without a following "}" ends the scan.
void ExtractVariables(std::u16string_view text, TWideStrings& list);

// A-Z, a-z, 0-9 and "_".
bool IsIdentChar(char16_t c);

// First position >= start (below 1 counts as 1) of sub in text, comparing
// code units; 0 when absent and for an empty sub.
int32_t WidePosEx(std::u16string_view sub, std::u16string_view text, int32_t start);

// "]]" becomes "]]]]><![CDATA[", so the text may stand inside a CDATA
// section; characters XML 1.0 forbids are replaced (ReplaceNonXMLChars).
WideString EscapeCDATA(std::u16string_view text);

// True for the code points XML 1.0 allows in a document: tab, LF, CR,
// U+0020-U+D7FF, U+E000-U+FFFD and U+10000-U+10FFFF.
bool IsXMLChar(char32_t c);
// The text with every character XML 1.0 forbids (the other control
// characters, U+FFFE, U+FFFF, a surrogate without its partner) replaced by
// U+FFFD, the replacement character. No XML 1.0 document can hold them, not
// even as character references, so this is how they are written.
WideString ReplaceNonXMLChars(std::u16string_view text);
// Serialised XML made well-formed the same way: besides the raw characters,
// character references to forbidden code points outside CDATA sections and
// comments ("&#1;", which serialisers write for them) become "&#xFFFD;".
WideString WellFormedXMLText(std::u16string_view xml);

// Same length; accented Latin letters lose their accent (capitals become
// lower-case), "'" and "@" become "_".
WideString RemoveAccents(std::u16string_view text);

// At the first occurrence of c: left and right of it, true. Otherwise false
// and left and right are untouched.
bool SplitString(std::u16string_view text, char c, WideString& left, WideString& right);

// Every occurrence of oldText, compared ignoring case, replaced by newText;
// left to right, without overlap. An empty oldText changes nothing.
WideString WideStringReplace(std::u16string_view text, std::u16string_view oldText, std::u16string_view newText);
