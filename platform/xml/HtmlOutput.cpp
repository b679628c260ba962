/*
 * Walks a libxml2 tree without a call per level and writes it as HTML into the characters of a
 * caller's string. AppendHtml builds a Writer over the string and starts Node at the document;
 * Node writes start tags on the way down and end tags on the way up, handing attributes, the
 * document type and escaping to the helpers below it. Line breaks depend on libxml2's element
 * descriptions, which TagTable caches by name pointer. While the Writer works the string is longer
 * than its text, so Finish has to run before anyone reads it, and a walk that gives up is undone
 * by cutting the string back.
 */
#include "platform/xml/HtmlOutput.h"

#include <libxml/HTMLparser.h>
#include <libxml/parserInternals.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "platform/xml/NameSlot.h"

namespace xml {

namespace {

// libxml2's first data mode of raw-text elements (script, style...).
constexpr int kRawTextMode = 2;

// Vertical tab (0x0B) is left out of the range, and zero is not a blank, so a loop skipping blanks
// stops at the end of the string.
bool IsHtmlBlank(xmlChar c) { return c == 0x20 || (c >= 0x09 && c <= 0x0D && c != 0x0B); }

bool NameIsNoCase(const xmlChar* name, const char* what) {
  return xmlStrcasecmp(name, reinterpret_cast<const xmlChar*>(what)) == 0;
}

// The attributes libxml2 writes in their short form ("<option selected>").
bool IsBooleanAttribute(const xmlChar* name) {
  for (const char* b : {"checked", "compact", "declare", "defer", "disabled", "ismap", "multiple", "nohref", "noresize",
                        "noshade", "nowrap", "readonly", "selected"})
    if (NameIsNoCase(name, b)) return true;
  return false;
}

// libxml2's own table of elements, which its writer reads (deprecated for
// parsers' use, kept for this).
const htmlElemDesc* LookUpTag(const xmlChar* name) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  return htmlTagLookup(name);
#pragma GCC diagnostic pop
}

// libxml2's description of each element name met, looked up once per name
// (the result's names are mostly the same few pointers of its dictionary).
class TagTable {
 public:
  // Probes linearly from the hashed slot and compares addresses, not text, so equal names at two
  // addresses take two slots. A name without a description is cached too, with a null info,
  // because the name alone marks a slot as used. Slots are never emptied, so the names must stay
  // alive as long as the table.
  const htmlElemDesc* Lookup(const xmlChar* name) {
    // Null marks a free slot, so it can't serve as a key.
    if (!name) return LookUpTag(name);
    size_t h = NameSlot(name, kBits);
    for (size_t i = 0; i < kSlots; ++i) {
      // The mask wraps the probe around: from slot 63 the next one is 64 & 63 = 0.
      Slot& s = slots_[(h + i) & (kSlots - 1)];
      if (s.name == name) return s.info;
      if (!s.name) {
        s.name = name;
        s.info = LookUpTag(name);
        return s.info;
      }
    }
    // Reached when all 64 slots hold other names; further names are looked up each time.
    return LookUpTag(name);
  }

 private:
  static constexpr unsigned kBits = 6;
  static constexpr size_t kSlots = size_t(1) << kBits;
  struct Slot {
    const xmlChar* name = nullptr;
    const htmlElemDesc* info = nullptr;
  };
  Slot slots_[kSlots];
};

// The bytes PutEscaped stops at: the end, & < > and, in attributes, ".
struct TStops {
  // The first index is 1 for attribute values and 0 for text, the second is the byte.
  bool at[2][256] = {};
  constexpr TStops() {
    for (int attr = 0; attr < 2; ++attr) {
      for (unsigned char c : {'\0', '&', '<', '>'}) at[attr][c] = true;
      at[attr][static_cast<unsigned char>('"')] = attr == 1;
    }
  }
};
constexpr TStops kStops{};

// htmlNodeDumpInternal of libxml2 2.15 without an encoding, writing into a
// string; the same walk, the same decisions in the same order.
class Writer {
 public:
  Writer(std::string& out, bool format, xmlNodePtr skip) : out_(out), format_(format), skip_(skip) {
    // Takes over the spare capacity before asking for more: with 100 bytes used and a capacity of
    // 1000 the string becomes 1000 long without reallocating, with a capacity of 200 it becomes
    // 356. Writing starts after the text already there.
    const size_t used = out.size();
    out.resize(std::max(out.capacity(), used + 256));
    p_ = out.data() + used;
    end_ = out.data() + out.size();
  }

  // Out cut to the text written.
  void Finish() { out_.resize(size_t(p_ - out_.data())); }

  // False at an element declaring namespaces.
  bool Node(xmlNodePtr cur) {
    xmlNodePtr root = cur;
    // The parent the walk came through, kept apart from cur->parent because the two can differ;
    // climbing goes back by this one.
    xmlNodePtr parent = cur->parent;
    const htmlElemDesc* info = nullptr;
    bool isRaw = false;
    while (true) {
      switch (cur->type) {
        case XML_HTML_DOCUMENT_NODE:
        case XML_DOCUMENT_NODE:
          if (reinterpret_cast<xmlDocPtr>(cur)->intSubset) Dtd(reinterpret_cast<xmlDocPtr>(cur)->intSubset);
          if (cur->children) {
            if (cur->parent == parent) {
              parent = cur;
              cur = cur->children;
              continue;
            }
          } else {
            // A document with children gets its final line break while climbing instead.
            Put("\n");
          }
          break;

        case XML_ELEMENT_NODE:
          // Tested before anything is written or checked, so neither the children nor a namespace
          // declaration of the skipped element matters.
          if (cur == skip_) break;
          // An element whose own parent link differs from the walk's gets a walk of its own, which
          // starts from its own link and ends at the element. Climbing out of it here would follow
          // that link away from the current siblings.
          if (cur->parent != parent && cur->children) {
            if (!Node(cur)) return false;
            break;
          }
          // An element in a namespace has no description, so it is never treated as empty or raw
          // and gets no line breaks of its own.
          info = cur->ns ? nullptr : tags_.Lookup(cur->name);
          Put("<");
          Prefix(cur->ns);
          PutName(cur->name);
          // Part of the tag is already in the string by now; AppendHtml removes it.
          if (cur->nsDef) return false;
          for (xmlAttrPtr attr = cur->properties; attr; attr = attr->next) Attribute(attr);
          if (info && info->empty) {
            Put(">");
          } else if (!cur->children) {
            Put("></");
            Prefix(cur->ns);
            PutName(cur->name);
            Put(">");
          } else {
            Put(">");
            // With formatting on, a ul holding two li of plain text gets a break here, after its
            // start tag. The li get none inside, since their first child is text. A break follows
            // the first li's end tag because its next sibling is an element, and one more precedes
            // the ul's end tag.
            if (format_ && info && !info->isinline && cur->children->type != XML_TEXT_NODE &&
                cur->children->type != XML_ENTITY_REF_NODE && cur->children != cur->last && cur->name &&
                cur->name[0] != 'p')
              Put("\n");
            if (info && info->dataMode >= kRawTextMode) isRaw = true;
            parent = cur;
            cur = cur->children;
            continue;
          }
          if (format_ && cur->next && info && !info->isinline) {
            if (cur->next->type != XML_TEXT_NODE && cur->next->type != XML_ENTITY_REF_NODE && parent && parent->name &&
                parent->name[0] != 'p')
              Put("\n");
          }
          break;

        case XML_ATTRIBUTE_NODE:
          Attribute(reinterpret_cast<xmlAttrPtr>(cur));
          break;

        case XML_TEXT_NODE:
          if (!cur->content) break;
          // The no-escaping mark is recognised by the address of libxml2's own name string, not by
          // its text.
          if (cur->name == xmlStringTextNoenc || isRaw) PutString(cur->content);
          else PutEscaped(cur->content, false);
          break;

        case XML_COMMENT_NODE:
          if (cur->content) {
            Put("<!--");
            PutString(cur->content);
            Put("-->");
          }
          break;

        case XML_PI_NODE:
          if (cur->name) {
            Put("<?");
            PutName(cur->name);
            if (cur->content) {
              Put(" ");
              PutString(cur->content);
            }
            Put(">");
          }
          break;

        case XML_ENTITY_REF_NODE:
          Put("&");
          PutName(cur->name);
          Put(";");
          break;

        case XML_CDATA_SECTION_NODE:  // libxml2's HTML_PRESERVE_NODE
          PutString(cur->content);
          break;

        default:
          break;
      }

      // Moves to the next sibling, or climbs and closes elements until one has a sibling. The root
      // is tested first, so its siblings are never written.
      while (true) {
        if (cur == root) return true;
        if (cur->next) {
          cur = cur->next;
          break;
        }
        isRaw = false;
        cur = parent;
        parent = cur->parent;
        if (cur->type == XML_HTML_DOCUMENT_NODE || cur->type == XML_DOCUMENT_NODE) {
          Put("\n");
          continue;
        }
        // The description only decides line breaks here, so it is not looked up without
        // formatting.
        info = format_ && !cur->ns ? tags_.Lookup(cur->name) : nullptr;
        if (format_ && info && !info->isinline && cur->last->type != XML_TEXT_NODE &&
            cur->last->type != XML_ENTITY_REF_NODE && cur->children != cur->last && cur->name && cur->name[0] != 'p')
          Put("\n");
        Put("</");
        Prefix(cur->ns);
        PutName(cur->name);
        Put(">");
        if (format_ && info && !info->isinline && cur->next) {
          if (cur->next->type != XML_TEXT_NODE && cur->next->type != XML_ENTITY_REF_NODE && parent && parent->name &&
              parent->name[0] != 'p')
            Put("\n");
        }
      }
    }
  }

 private:
  // The text goes straight into Out's characters, which grow by doubling;
  // Out is cut to what was written at the end (Finish).
  [[gnu::noinline]] void Grow(size_t n) {
    // The position is kept as an offset because resizing may move the characters. The size at
    // least doubles, but covers a large piece at once: size 256, 250 used and 600 wanted gives
    // 850.
    const size_t used = size_t(p_ - out_.data());
    out_.resize(std::max(out_.size() * 2, used + n));
    p_ = out_.data() + used;
    end_ = out_.data() + out_.size();
  }
  [[gnu::always_inline]] void Put(const char* s, size_t n) {
    if (size_t(end_ - p_) < n) Grow(n);
    std::memcpy(p_, s, n);
    p_ += n;
  }
  [[gnu::always_inline]] void Put(std::string_view s) { Put(s.data(), s.size()); }
  void Put(const xmlChar* from, const xmlChar* to) { Put(reinterpret_cast<const char*>(from), size_t(to - from)); }
  void PutString(const xmlChar* s) {
    if (s) Put(reinterpret_cast<const char*>(s), std::strlen(reinterpret_cast<const char*>(s)));
  }
  // A name, mostly of a few letters, byte by byte.
  void PutName(const xmlChar* s) {
    if (!s) return;
    for (; *s; ++s) {
      if (p_ == end_) Grow(1);
      *p_++ = char(*s);
    }
  }
  void Prefix(xmlNsPtr ns) {
    if (ns && ns->prefix) {
      PutName(ns->prefix);
      Put(":");
    }
  }

  // libxml2's HTML escapes: & < > always, " in attributes; the rest as it is.
  void PutEscaped(const xmlChar* s, bool attr) {
    // Unescaped runs are copied whole. Zero is a stop in both rows, so the scan needs no length.
    const bool* stops = kStops.at[attr ? 1 : 0];
    while (true) {
      const xmlChar* base = s;
      while (!stops[*s]) ++s;
      if (s > base) Put(base, s);
      switch (*s) {
        case 0:
          return;
        case '&':
          Put("&amp;");
          break;
        case '<':
          Put("&lt;");
          break;
        case '>':
          Put("&gt;");
          break;
        // Only the double quote is left, and it is a stop in the attribute row alone.
        default:
          Put("&quot;");
          break;
      }
      ++s;
    }
  }

  // A URI attribute's value: leading blanks as they are, then blanks,
  // controls and non-ASCII bytes %-escaped, " and & as references.
  void PutUri(const xmlChar* content) {
    // For example, 'a b' becomes a%20b, and the bytes C3 A9 become %C3%A9. The characters <, > and
    // % pass unchanged, so an escape already in the value is not escaped twice.
    const xmlChar* tmp = content;
    while (IsHtmlBlank(*tmp)) ++tmp;
    if (tmp > content) {
      Put(content, tmp);
      content = tmp;
    }
    static const char hex[] = "0123456789ABCDEF";
    while (true) {
      int c = *tmp;
      while (c > 0x20 && c < 0x7F && c != '"' && c != '&') c = *++tmp;
      if (tmp > content) Put(content, tmp);
      if (c <= 0x20 || c >= 0x7F) {
        // The zero byte falls in the escaped range, so it is told apart here, after the last run
        // has been written.
        if (c == 0) break;
        const char esc[3] = {'%', hex[(c >> 4) & 0x0F], hex[c & 0x0F]};
        Put(std::string_view(esc, 3));
      } else if (c == '"') {
        Put("&quot;");
      } else {
        Put("&amp;");
      }
      ++tmp;
      content = tmp;
    }
  }

  void Attribute(xmlAttrPtr cur) {
    Put(" ");
    Prefix(cur->ns);
    PutName(cur->name);
    // A boolean attribute loses its value, whatever it was.
    if (!cur->children || IsBooleanAttribute(cur->name)) return;
    Put("=\"");
    // The name attribute counts as a URI only on an a element; neither the attribute nor its
    // element may be in a namespace.
    bool isUri =
        !cur->ns && cur->parent && !cur->parent->ns &&
        (NameIsNoCase(cur->name, "href") || NameIsNoCase(cur->name, "action") || NameIsNoCase(cur->name, "src") ||
         (NameIsNoCase(cur->name, "name") && NameIsNoCase(cur->parent->name, "a")));
    for (xmlNodePtr child = cur->children; child; child = child->next) {
      if (child->type == XML_TEXT_NODE) {
        if (!child->content) continue;
        if (isUri) PutUri(child->content);
        else PutEscaped(child->content, true);
      } else if (child->type == XML_ENTITY_REF_NODE) {
        Put("&");
        PutString(child->name);
        Put(";");
      }
    }
    Put("\"");
  }

  // Picks a quote mark the text doesn't contain. With both kinds inside, it uses double quotes and
  // writes the inner double ones as references.
  void Quoted(const xmlChar* s) {
    if (!xmlStrchr(s, '"')) {
      Put("\"");
      PutString(s);
      Put("\"");
    } else if (!xmlStrchr(s, '\'')) {
      Put("'");
      PutString(s);
      Put("'");
    } else {
      Put("\"");
      const xmlChar* base = s;
      for (; *s; ++s)
        if (*s == '"') {
          Put(base, s);
          Put("&quot;");
          base = s + 1;
        }
      Put(base, s);
      Put("\"");
    }
  }

  // The system identifier about:legacy-compat is dropped when it stands alone, leaving just the
  // name, but is written after a public identifier.
  void Dtd(xmlDtdPtr dtd) {
    Put("<!DOCTYPE ");
    PutString(dtd->name);
    if (dtd->ExternalID) {
      Put(" PUBLIC ");
      Quoted(dtd->ExternalID);
      if (dtd->SystemID) {
        Put(" ");
        Quoted(dtd->SystemID);
      }
    } else if (dtd->SystemID && xmlStrcmp(dtd->SystemID, reinterpret_cast<const xmlChar*>("about:legacy-compat"))) {
      Put(" SYSTEM ");
      Quoted(dtd->SystemID);
    }
    Put(">\n");
  }

  std::string& out_;
  // Next byte to write; it and end_ point into out_ and are valid only until out_ is resized, so
  // Grow sets both again.
  char* p_ = nullptr;
  char* end_ = nullptr;
  bool format_;
  xmlNodePtr skip_;
  TagTable tags_;
};

}  // namespace

bool AppendHtml(xmlDocPtr doc, bool format, xmlNodePtr skip, std::string& out) {
  // Read before the Writer is built, since its constructor already lengthens the string.
  const size_t start = out.size();
  Writer writer(out, format, skip);
  bool written = writer.Node(reinterpret_cast<xmlNodePtr>(doc));
  writer.Finish();
  if (written) return true;
  out.resize(start);
  return false;
}

}  // namespace xml
