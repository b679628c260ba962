// Documents a client sends (request bodies, a client's InputDoc), read as
// such: bytes in the encoding they declare, or text given as UTF-16, each
// with the bounds of a client's document (no document type declaration,
// bounded attributes and nodes), then written out and walked.
#include "fuzz/FuzzTarget.h"
#include "platform/xml/Dom.h"

TAVRIK_FUZZ_TARGET(XmlBody) {
  fuzz::Input in(Data, Size);
  const uint8_t mode = in.Byte();
  const std::string bytes = in.Rest();
  xml::BodyLimits limits;
  if (mode & 2) limits.MaxNodes = 64;  // small bounds, so that they are met
  if (mode & 4) limits.MaxAttributes = 4;
  xml::DocumentPtr doc = xml::Document::Create();
  xml::ParseError error;
  const bool loaded =
      (mode & 1) ? doc->LoadBodyXML(Utf8ToWide(bytes), limits, error) : doc->LoadBody(bytes, u"body", limits, error);
  if (!loaded) {
    (void)xml::ParseErrorMessage(error);
    return;
  }
  if (xml::Node root = doc->DocumentElement()) {
    (void)root.Xml();
    (void)root.Text();
    xml::NodeListPtr all = xml::SelectNodes(root, u"//node()");
    for (int32_t i = 0; i < all->Count() && i < 200; ++i) (void)all->Item(i).Name();
  }
}
