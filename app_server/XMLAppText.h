// The text services of the whole server (XMLAppText.cpp): variables
// expanded for the sink they are pasted into, the trace files switched on
// by their presence, comma lists, XPath string literals and message codes.
// Free functions without state of their own; any thread.
#pragma once

#include <type_traits>

#include "platform/com/StdXML.h"
#include "platform/win/Text.h"

// Where an expanded text is pasted: plain text, or a sink that accepts a
// client-supplied value only as a plain token (letters, digits, "_", "."
// and "-").
enum class TExpandSink { Text, SQL, XPath, Condition, Path, URL };

// "{$name}" references replaced from the context, else the init
// parameters, else the standard parameters (ExpandVariables of the state).
// For every sink but Text, a reference whose value came from the client
// and is not a plain token fails with a message naming the variable and
// the sink. ClientSupplied, when given, tells whether any value pasted
// came from the client, so the caller can mark what it stores.
WideString ExpandVariablesFor(const WideString& Text, IXMLContext* Context, TExpandSink Sink,
                              bool* ClientSupplied = nullptr);

// Appends one line, "ddddd t - " + Text, to TEMP\Trace<Name>.log when that
// file exists (creating it is how this trace is switched on).
void TraceToFile(const WideString& Name, const WideString& Text);
// Whether TraceToFile(Name, ...) writes now (its file exists).
bool TraceFileOn(const WideString& Name);
// TraceToFile with the text made only when the trace is on.
template <class F>
requires std::is_invocable_r_v<WideString, F>
void TraceToFile(const WideString& Name, F&& Text) {
  if (TraceFileOn(Name)) TraceToFile(Name, WideString(Text()));
}
// A fixed text, made only when the trace is on.
template <size_t N>
void TraceToFile(const WideString& Name, const char16_t (&Text)[N]) {
  if (TraceFileOn(Name)) TraceToFile(Name, WideString(Text));
}
// Adds Value to the comma list stored under Key (trimmed) unless listed.
void AddToCommaList(IXMLContext* Map, const WideString& Key, const WideString& Value, bool Reset);
// Text as an XPath string literal ('...', "..." or a concat() of both).
WideString XPathStringLiteral(const WideString& Text);
// Letters, digits, "_" and "-" only, not blank.
bool IsMessageCode(const WideString& Code);
