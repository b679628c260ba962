// The output formats a request may ask for with Tavrik_OutputFormat: one
// table, read once per use through OutputFormatOf, so that the content, the
// error path, the chart and the saved snapshot agree on what a format means.
//
// Names are compared without regard to case. A name the table lacks (and the
// empty name) is the HTML format: the page through its stylesheet as
// "text/html", errors as an HTML page.
//
//   name  content                          content type  errors       file   images
//   XML   the document's XML text          text/xml      XML answer   .xml   no
//   SOAP  the document in a SOAP envelope  text/xml      SOAP fault   .html  yes
//   HTML  the stylesheet's HTML            text/html     HTML page    .html  yes
//   TEXT  the stylesheet's text            text/plain    HTML page    .html  yes
//   PDF   the stylesheet's HTML as a PDF   (its file's)  HTML page    .html  yes
//
// The entries are static: a reference stays valid for the program's life.
#pragma once

#include "platform/win/Text.h"

// How a format's content is made from the finished document.
enum class TOutputContent {
  Document,      // the document's own XML text
  SOAPEnvelope,  // the document's XML, built inside a SOAP envelope
  Transformed,   // the stylesheet's (or template's) output
  PDF,           // the stylesheet's HTML, converted to a PDF file sent as the answer
};

// How a failure of the request is answered. A full report (the exception
// document through the form-error page) is made for every format but SOAP.
enum class TOutputErrors {
  HTMLPage,     // a short HTML page with the masked message
  XMLResponse,  // the error response document as XML
  SOAPFault,    // a SOAP 1.1 fault with status 500
};

struct TOutputFormat {
  const char16_t* Name;  // upper case, as in the table above
  TOutputContent Content;
  const char16_t* ContentType;  // of a content made here; a PDF's is set with its file
  TOutputErrors Errors;
  const char16_t* Extension;  // of a saved page, with its dot
  bool Images;                // whether charts are drawn as images for the page
};

// The format called Name (any case); the HTML format for any other name.
const TOutputFormat& OutputFormatOf(const WideString& Name);
