/*
 * Builds an XElement tree from text held in memory by pulling nodes one at a time from libxml2's
 * reader. A stack of open elements tells where each new element belongs: a start tag adds a child
 * to the top one, an end tag pops it. On malformed text the root may already be partly filled, so
 * callers may use it only after a true result.
 */
#include "platform/com/MiniXml.h"

#include <libxml/parser.h>
#include <libxml/xmlreader.h>

#include <climits>
#include <memory>
#include <mutex>

namespace comdetail {

namespace {

std::string Text(const xmlChar* s) { return s ? std::string(reinterpret_cast<const char*>(s)) : std::string(); }

struct TReaderFree {
  void operator()(xmlTextReaderPtr r) const { xmlFreeTextReader(r); }
};

}  // namespace

bool XReader::ReadDocument(XElement& root) {
  // The library takes the length as an int, so longer text must be refused before the cast.
  if (s_.empty() || s_.size() > size_t(INT_MAX)) return false;
  static std::once_flag initOnce;
  std::call_once(initOnce, [] { xmlInitParser(); });
  // No network, no DTD loading, no entity substitution, and nothing on stderr.
  std::unique_ptr<xmlTextReader, TReaderFree> reader(xmlReaderForMemory(
      s_.data(), int(s_.size()), nullptr, nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  if (!reader) return false;
  xmlTextReaderPtr r = reader.get();
  // These pointers into child vectors stay valid because an element gains a new child only after
  // its previous child has been closed and popped.
  std::vector<XElement*> open;  // the elements whose end is still to come
  bool haveRoot = false;
  int status;
  while ((status = xmlTextReaderRead(r)) == 1) {
    switch (xmlTextReaderNodeType(r)) {
      case XML_READER_TYPE_ELEMENT: {
        XElement* e;
        if (open.empty()) {
          root = XElement();
          e = &root;
          haveRoot = true;
        } else {
          e = &open.back()->children.emplace_back();
        }
        e->name = Text(xmlTextReaderConstName(r));
        // Must be asked before moving to the attributes, while the reader still stands on the
        // element. An element like <a/> gets no end event, so it must not be pushed.
        const bool empty = xmlTextReaderIsEmptyElement(r) == 1;
        while (xmlTextReaderMoveToNextAttribute(r) == 1)
          e->attrs[Text(xmlTextReaderConstName(r))] = Text(xmlTextReaderConstValue(r));
        xmlTextReaderMoveToElement(r);
        if (!empty) open.push_back(e);
        break;
      }
      case XML_READER_TYPE_END_ELEMENT:
        if (!open.empty()) open.pop_back();
        break;
      case XML_READER_TYPE_DOCUMENT_TYPE:  // and with it any entity of its own
        return false;
      default:  // text, blanks, CDATA, comments, processing instructions
        break;
    }
  }
  return status == 0 && haveRoot && open.empty();
}

}  // namespace comdetail
