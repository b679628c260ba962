// XSLT 1.0 stylesheets over libxslt.
//
// A transform writes no file, creates no folder and reads nothing from the
// network or the file system. It runs under the lock of the document it reads.
#pragma once

#include <memory>
#include <string>

#include "platform/xml/Dom.h"

struct _xsltStylesheet;

namespace xml {

class Stylesheet {
 public:
  // Compiles stylesheet text. Raises EXMLError with the parse or compile error.
  static std::shared_ptr<Stylesheet> FromText(std::u16string_view text);
  ~Stylesheet();
  Stylesheet(const Stylesheet&) = delete;
  Stylesheet& operator=(const Stylesheet&) = delete;

  // Transforms Input and gives the result serialised as xsl:output says.
  // A document node is transformed as it is; any other node as a copy of
  // it standing alone as the content of a document. Raises EXMLError.
  WideString TransformToText(const Node& input);

 private:
  explicit Stylesheet(_xsltStylesheet* style) : style_(style) {}
  _xsltStylesheet* style_;
};

}  // namespace xml
