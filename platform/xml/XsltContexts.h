#pragma once
// The transformation contexts of one stylesheet, kept from one transform to
// the next. A new context registers libxslt's instructions and functions in
// hash tables of its own, makes its XPath context, caches and dictionary;
// a kept one keeps all of these and is cleared after each transform of what
// belonged to that transform alone (the source document's record, the
// documents document() read, global variables, tree fragments, runtime
// pattern data, the generate-id counter, the current mode), so that each
// transform sees what a new context would give it. A context serves one
// thread at a time: Take hands it out, Give takes it back.
//
// A context is kept only after a transform that ended without an error,
// when no extension module keeps data in it and while its dictionary stays
// small (names a stylesheet makes at run time add to it).
#include <mutex>
#include <vector>

struct _xmlDoc;
struct _xsltStylesheet;
struct _xsltTransformContext;

namespace xml {

class TransformContexts {
 public:
  // Setup is applied once to each new context (what the caller adds to
  // every context: security, functions of its own).
  TransformContexts(_xsltStylesheet* style, void (*setup)(_xsltTransformContext*));
  ~TransformContexts();
  TransformContexts(const TransformContexts&) = delete;
  TransformContexts& operator=(const TransformContexts&) = delete;

  // A context for a transform of Doc; null when memory is out.
  _xsltTransformContext* Take(_xmlDoc* doc);
  // Takes back a context once its transform and the result are done with;
  // Reusable: the transform ended without an error.
  void Give(_xsltTransformContext* ctxt, bool reusable);

 private:
  _xsltStylesheet* style_;
  void (*setup_)(_xsltTransformContext*);
  std::mutex lock_;
  std::vector<_xsltTransformContext*> idle_;
};

}  // namespace xml
