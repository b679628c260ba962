/*
 * Finds a format by a linear, case-blind search of a constant table and hands out a reference to
 * the entry itself, not a copy.
 */
#include "foundation/OutputFormats.h"

namespace {

constexpr TOutputFormat kFormats[] = {
    {u"XML", TOutputContent::Document, u"text/xml", TOutputErrors::XMLResponse, u".xml", false},
    {u"SOAP", TOutputContent::SOAPEnvelope, u"text/xml", TOutputErrors::SOAPFault, u".html", true},
    {u"HTML", TOutputContent::Transformed, u"text/html", TOutputErrors::HTMLPage, u".html", true},
    {u"TEXT", TOutputContent::Transformed, u"text/plain", TOutputErrors::HTMLPage, u".html", true},
    {u"PDF", TOutputContent::PDF, u"application/pdf", TOutputErrors::HTMLPage, u".html", true},
};

// Chosen by position: index 2 is the HTML row, so a row inserted above it would change the
// default.
constexpr const TOutputFormat& kDefault = kFormats[2];

}  // namespace

const TOutputFormat& OutputFormatOf(const WideString& Name) {
  for (const TOutputFormat& format : kFormats)
    if (SameTextW(Name, format.Name)) return format;
  return kDefault;
}
