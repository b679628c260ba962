// A reader for the small XML files of this layer (type libraries, the
// class registry): elements and attributes only; text, comments and
// processing instructions are skipped. No entities beyond the five
// predefined ones, no DTD.
#pragma once

#include <cctype>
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

  bool ReadDocument(XElement& root) {
    SkipMisc();
    if (!ReadElement(root)) return false;
    SkipMisc();
    return pos_ == s_.size();
  }

 private:
  void SkipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\r' || s_[pos_] == '\n')) ++pos_;
  }
  bool Skip(std::string_view open, std::string_view close) {
    if (s_.substr(pos_, open.size()) != open) return false;
    size_t end = s_.find(close, pos_ + open.size());
    pos_ = end == std::string_view::npos ? s_.size() : end + close.size();
    return true;
  }
  // Blanks, comments, processing instructions and text between elements.
  void SkipMisc() {
    for (;;) {
      SkipSpace();
      if (Skip("<?", "?>") || Skip("<!--", "-->")) continue;
      if (pos_ < s_.size() && s_[pos_] != '<') {
        while (pos_ < s_.size() && s_[pos_] != '<') ++pos_;
        continue;
      }
      return;
    }
  }
  std::string ReadName() {
    size_t start = pos_;
    while (pos_ < s_.size() && (isalnum((unsigned char)s_[pos_]) || s_[pos_] == '_' || s_[pos_] == ':' ||
                                s_[pos_] == '-' || s_[pos_] == '.'))
      ++pos_;
    return std::string(s_.substr(start, pos_ - start));
  }
  static bool Unescape(std::string_view raw, std::string& out) {
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '&') {
        out.push_back(raw[i]);
        continue;
      }
      size_t semi = raw.find(';', i);
      if (semi == std::string_view::npos) return false;
      std::string_view ent = raw.substr(i + 1, semi - i - 1);
      if (ent == "amp") out.push_back('&');
      else if (ent == "lt") out.push_back('<');
      else if (ent == "gt") out.push_back('>');
      else if (ent == "quot") out.push_back('"');
      else if (ent == "apos") out.push_back('\'');
      else return false;
      i = semi;
    }
    return true;
  }
  bool ReadElement(XElement& e) {
    if (pos_ >= s_.size() || s_[pos_] != '<') return false;
    ++pos_;
    e.name = ReadName();
    if (e.name.empty()) return false;
    for (;;) {
      SkipSpace();
      if (pos_ >= s_.size()) return false;
      if (s_.substr(pos_, 2) == "/>") {
        pos_ += 2;
        return true;
      }
      if (s_[pos_] == '>') {
        ++pos_;
        break;
      }
      std::string attr = ReadName();
      SkipSpace();
      if (attr.empty() || pos_ >= s_.size() || s_[pos_] != '=') return false;
      ++pos_;
      SkipSpace();
      if (pos_ >= s_.size() || (s_[pos_] != '"' && s_[pos_] != '\'')) return false;
      char q = s_[pos_++];
      size_t end = s_.find(q, pos_);
      if (end == std::string_view::npos) return false;
      std::string value;
      if (!Unescape(s_.substr(pos_, end - pos_), value)) return false;
      e.attrs[attr] = value;
      pos_ = end + 1;
    }
    for (;;) {
      SkipMisc();
      if (pos_ >= s_.size()) return false;
      if (s_.substr(pos_, 2) == "</") {
        pos_ += 2;
        if (ReadName() != e.name) return false;
        SkipSpace();
        if (pos_ >= s_.size() || s_[pos_] != '>') return false;
        ++pos_;
        return true;
      }
      e.children.emplace_back();
      if (!ReadElement(e.children.back())) return false;
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace comdetail
