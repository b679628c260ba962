// Escaping of text for the places it is pasted into: every module that puts a
// value into XML, HTML, a script string, a URL or a form body goes through one
// of these, so the characters each kind replaces are decided here and nowhere
// else. Each function is named after what it replaces; they keep every other
// character as it is and never fail.
#pragma once

#include <string>
#include <string_view>

#include "platform/win/Text.h"

// Element text of an XML document: "&", "<" and ">".
WideString EscapeXmlText(std::u16string_view text);

// A double-quoted XML attribute value: "&", "<" and '"'.
WideString EscapeXmlAttribute(std::u16string_view text);

// A double-quoted XML attribute value whose tab, line feed and carriage return
// survive attribute normalisation: "&", "<", '"', and those three as
// "&#9;", "&#10;", "&#13;".
WideString EscapeXmlAttributeAndWhitespace(std::u16string_view text);

// A single-quoted XML attribute value: "&", "<" and "'" (as "&apos;").
WideString EscapeXmlSingleQuotedAttribute(std::u16string_view text);

// Text of an HTML page, also fit for either kind of quoted attribute:
// "&", "<", ">", '"' and "'" (as "&#39;").
WideString EscapeHtmlText(std::u16string_view text);

// As EscapeHtmlText, and "{" too (as "&#123;"), so the result can never form a
// "{...}" reference when it is expanded again.
WideString EscapeHtmlTextAndBrace(std::u16string_view text);

// The inside of a JavaScript string literal in either kind of quotes, also
// inside a <script> element of an HTML page: "\", "'", '"', "<", ">", "&",
// carriage return, line feed, "{" and the line and paragraph separators
// U+2028 and U+2029 as "\uXXXX" (upper-case hexadecimal digits).
WideString EscapeScriptStringText(std::u16string_view text);

// The inside of a JavaScript string literal in either kind of quotes, also
// inside a <script> element, in the short escapes: "\", '"' and "'" with a
// backslash in front, carriage return and line feed as \r and \n, "<", ">",
// "&" and every other character below U+0020 as \xXX, and the line and
// paragraph separators U+2028 and U+2029 as \uXXXX (upper-case hexadecimal
// digits). "{" is kept.
WideString EscapeScriptStringTextAndControls(std::u16string_view text);

// A component of a URL (a path segment, a query name or value): the text's
// UTF-8 bytes, each one outside the unreserved characters (letters, digits,
// "-", "_", ".", "~") as "%XX" with upper-case digits, so the component can
// add no parameters or path segments of its own.
WideString EscapeUrlComponent(std::u16string_view text);

// A value of an application/x-www-form-urlencoded body, byte by byte:
// letters, digits and "!$'()*-.@_" are kept, a space becomes "+", every other
// byte "%XX" with upper-case digits.
std::string EscapeFormValue(std::string_view bytes);
