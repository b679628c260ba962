// XSLT 1.0 stylesheets over libxslt.
//
// Files. Every stylesheet and document a stylesheet reads (the main file,
// xsl:import, xsl:include, document()) is read through the Windows path
// layer: drive letters, "\" or "/" separators and case-insensitive names all
// work, relative references resolve against the file that holds them. Each
// is parsed with the layer's safety (no DTD, no external entity, no network).
//
// Security. A stylesheet may not write files, create folders or reach the
// network (document() on an http URL, xsl:document...); an attempt stops
// the transformation with an error.
// Once the application names its folder (SetStylesheetReadFolder), what a
// stylesheet reads (xsl:import, xsl:include, document()) must lie inside it,
// symbolic links and ".." resolved: a file elsewhere fails the compilation
// or stops the transformation with an error.
//
// Extensions. msxsl:node-set (namespace "urn:schemas-microsoft-com:xslt")
// turns a result tree fragment into a node set.
//
// Source documents. A transform runs under the lock of the document it
// reads and leaves it as it was: the whitespace-stripping rules of
// xsl:strip-space are not applied to it (its loads already dropped
// white-space-only text outside xml:space="preserve"), and the XML
// declaration kept as the document's first child is not seen by the
// stylesheet.
//
// Errors. Compile and run-time messages are collected per call and raised
// as EXMLError; xsl:message terminate="yes" is a failure carrying its text.
#pragma once

#include <memory>
#include <string>

#include "platform/xml/Dom.h"

struct _xsltStylesheet;

namespace xml {

class TransformContexts;

// The folder (a Windows path) outside which no stylesheet reads a file;
// empty (the default): any local file. Process-wide; the host sets the
// application's folder at its start.
void SetStylesheetReadFolder(const WideString& folder);

class Stylesheet {
 public:
  // Compiles stylesheet text. Relative imports resolve against the current
  // folder. Raises EXMLError with the parse or compile error.
  static std::shared_ptr<Stylesheet> FromText(std::u16string_view text);
  // Reads and compiles a stylesheet file (a Windows path). Raises EXMLError.
  static std::shared_ptr<Stylesheet> FromFile(const WideString& fileName);
  ~Stylesheet();
  Stylesheet(const Stylesheet&) = delete;
  Stylesheet& operator=(const Stylesheet&) = delete;

  // Transforms with Input as the starting point. A document node runs the
  // stylesheet as usual. Any other node is the context node the processing
  // starts at: the template that matches it runs first, and paths starting
  // with "/" still refer to its document. (A stylesheet written as a single
  // literal result element has only its "/" template and always starts at
  // the document.)
  //
  // The result is serialised as xsl:output says, into UTF-8 whatever
  // encoding it declares (so every character comes back as itself, never
  // as a character reference), and decoded as such. Text output is the
  // result's text itself.
  // HTML output gets no Content-Type META added. An XML declaration is
  // written only when xsl:output asks for it (omit-xml-declaration="no").
  // Raises EXMLError.
  WideString TransformToText(const Node& input);
  // The same text in UTF-8.
  std::string TransformToUtf8(const Node& input);

 private:
  Stylesheet(_xsltStylesheet* style, bool canStartAtNode);
  static std::shared_ptr<Stylesheet> Compile(struct _xmlDoc* doc);
  _xsltStylesheet* style_;
  bool startAtNode_;
  // The transformation contexts kept for the next transforms.
  std::unique_ptr<TransformContexts> contexts_;
};

}  // namespace xml
