#include "foundation/OutputFormats.h"

#include <gtest/gtest.h>

namespace {

struct TFormatCase {
  const char16_t* Asked;
  const char16_t* Name;
  TOutputContent Content;
  const char16_t* ContentType;
  TOutputErrors Errors;
  const char16_t* Extension;
  bool Images;
};

TEST(OutputFormats, EachNameInAnyCaseFindsItsFormatAndAnyOtherNameIsHTML) {
  const TFormatCase cases[] = {
      {u"XML", u"XML", TOutputContent::Document, u"text/xml", TOutputErrors::XMLResponse, u".xml", false},
      {u"xml", u"XML", TOutputContent::Document, u"text/xml", TOutputErrors::XMLResponse, u".xml", false},
      {u"Soap", u"SOAP", TOutputContent::SOAPEnvelope, u"text/xml", TOutputErrors::SOAPFault, u".html", true},
      {u"html", u"HTML", TOutputContent::Transformed, u"text/html", TOutputErrors::HTMLPage, u".html", true},
      {u"Text", u"TEXT", TOutputContent::Transformed, u"text/plain", TOutputErrors::HTMLPage, u".html", true},
      {u"pdf", u"PDF", TOutputContent::PDF, u"application/pdf", TOutputErrors::HTMLPage, u".html", true},
      {u"", u"HTML", TOutputContent::Transformed, u"text/html", TOutputErrors::HTMLPage, u".html", true},
      {u"JSON", u"HTML", TOutputContent::Transformed, u"text/html", TOutputErrors::HTMLPage, u".html", true},
      {u" XML", u"HTML", TOutputContent::Transformed, u"text/html", TOutputErrors::HTMLPage, u".html", true},
  };
  for (const TFormatCase& c : cases) {
    const TOutputFormat& format = OutputFormatOf(c.Asked);
    SCOPED_TRACE(U8(c.Asked));
    EXPECT_EQ(WideString(format.Name), c.Name);
    EXPECT_EQ(format.Content, c.Content);
    EXPECT_EQ(WideString(format.ContentType), c.ContentType);
    EXPECT_EQ(format.Errors, c.Errors);
    EXPECT_EQ(WideString(format.Extension), c.Extension);
    EXPECT_EQ(format.Images, c.Images);
  }
}

}  // namespace
