// TXMLUpdater: applies Fragment descriptions, which map flat request-context
// values onto records of an XML document, to a destination document.
//
// A Fragments element holds Fragment children (settings read as child
// elements): Name, Kind ("RECORD" or "DATASET"), RecordName, DatasetName,
// KeyField, Container, XPath and Fields/Field (Name, SourceField, Value,
// Attribute, CData). Values are read from the context under prefixes built
// from the record names: "ORDER.DATE" for a record, "ORDER[0].ID" for the
// records of a dataset, "ORDER[0].LINE[2].QTY" inside nested fragments. The
// value Prefix + "Tavrik_Operation" chooses INSERT, DELETE or update, and
// Prefix + "OLD_" + key finds a record whose key changes.
//
// Records are found by comparing their keys in code, so a key value never
// becomes part of an XPath. A Fragment XPath may reference context values
// ("{$name}"); a value the client supplied is accepted there only as a
// plain token.
#pragma once

#include <functional>
#include <string_view>

#include "platform/com/StdXML.h"
#include "platform/win/Text.h"

class TXMLUpdater {
 public:
  // A new identifier of the named generator.
  using TNewIDFunction = std::function<WideString(const WideString& GeneratorName)>;
  // Text with every "{$name}" reference replaced against the context.
  using TExpandFunction = std::function<WideString(const WideString& Text, IXMLContext* Context)>;

  // Process-wide defaults, set once at start-up by the unit that owns them
  // (the ID generator, the application's variable expansion). Without a
  // generator, inserting a record without key fails; the default expansion
  // reads the context only (ExpandContextVariables).
  static TNewIDFunction& DefaultNewID();
  static TExpandFunction& DefaultExpand();

  TXMLUpdater();
  ~TXMLUpdater();

  // The element whose Fragment children are applied.
  TComPtr<IXMLCursor> Fragments;
  // The document (or node) changed in place; an empty cursor receives a new document.
  TComPtr<IXMLCursor> Destination;
  // Per-updater overrides of the process-wide defaults (empty: the default).
  TNewIDFunction NewID;
  TExpandFunction Expand;
  // After Apply: a value written into the document (a field, or a key that
  // names its record) came from the client, so the document carries the
  // client mark wherever it is stored as text.
  bool ClientSupplied = false;

  // Applies the fragments to Destination, reading values from Context and
  // storing there the identifiers generated for inserted records. Input and
  // Output are not consulted. Cursor and generator failures end the call
  // with their exception; the changes made before stay.
  void Apply(IXMLContext* Context, IXMLCursor* Input, IXMLCursor* Output);
};

// Each "{$name}" replaced by the context's value of name (not expanded
// again); an unterminated "{$" is kept with the rest of the text.
WideString ExpandContextVariables(std::u16string_view Text, IXMLContext* Context);

// Before an XPath with "{$name}" references is expanded: fails when a
// referenced value that came from the client is not a plain token.
void CheckXPathVariables(std::u16string_view Text, IXMLContext* Context);
