#pragma once
// The commonest instruction of a page's stylesheet, xsl:value-of with a bare
// child name for its select ("ID", "MAKE"), read straight from the tree: the
// first child element of that name without a namespace, its text as it is
// when it is one text node, else as libxml2 gathers it. The text written is
// the one libxslt would write, without the XPath evaluation's parser context,
// node set and string copy. Any other select, or a context node that is not
// an element or a document, goes through libxslt as before.

struct _xsltStylesheet;

namespace xml {

// Points the compiled xsl:value-of instructions of Style and of all it
// imports whose select is a bare name at the reading above.
void ReadChildValuesDirectly(_xsltStylesheet* style);

// One transform on this thread: while it lives, the reading above asks once,
// not at every text it writes, whether a callback is told of new nodes
// (libxml2's xmlRegisterNodeDefault). Scopes nest.
class TransformScope {
 public:
  TransformScope();
  ~TransformScope();
  TransformScope(const TransformScope&) = delete;
  TransformScope& operator=(const TransformScope&) = delete;

 private:
  int previous_;
};

}  // namespace xml
