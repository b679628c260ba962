// A reader for the small XML files of this layer (type libraries, the
// class registry), over libxml2's xmlTextReader: elements and attributes
// only; text, comments and processing instructions are skipped. No entities
// beyond the five predefined ones and character references; a document with
// a DTD is refused, as is any text that is not well-formed.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace comdetail {

struct XElement {
  std::string name;
  std::map<std::string, std::string> attrs;
  std::vector<XElement> children;
  std::string Attr(const std::string& n) const {
    auto it = attrs.find(n);
    return it == attrs.end() ? std::string() : it->second;
  }
};

class XReader {
 public:
  explicit XReader(std::string_view s) : s_(s) {}

  // The document's root element with its tree; false when the text is refused.
  bool ReadDocument(XElement& root);

 private:
  std::string_view s_;
};

}  // namespace comdetail
