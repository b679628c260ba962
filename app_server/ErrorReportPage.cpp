#include "app_server/ErrorReportPage.h"

#include <mutex>

#include "foundation/XMLCursor.h"
#include "foundation/XSLProc.h"
#include "platform/win/Escape.h"

namespace {

// The report: the message, what happened (the request's log), where it was
// recorded, the addresses, and the request's cookies, fields and context.
constexpr std::u16string_view kStylesheet =
    uR"XSL(<?xml version="1.0" encoding="UTF-8"?>
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
<xsl:output method="html" encoding="UTF-8"/>
<xsl:template match="/">
<html>
<head><title>Error</title>
<style>
body { font-family: sans-serif; margin: 2em; color: #222; }
h1 { color: #a00; font-size: 1.4em; }
h2 { font-size: 1.1em; margin-top: 1.5em; }
#message { font-weight: bold; white-space: pre-wrap; }
#log li { white-space: pre-wrap; font-family: monospace; }
table { border-collapse: collapse; }
td, th { border: 1px solid #ccc; padding: 2px 6px; text-align: left; vertical-align: top; font-family: monospace; }
</style>
</head>
<body>
<h1>The request failed</h1>
<p id="message"><xsl:value-of select="/*/ExceptionMessage"/></p>
<xsl:if test="/*/LogItems/LogItem">
<h2>What happened</h2>
<ol id="log"><xsl:for-each select="/*/LogItems/LogItem"><li><xsl:value-of select="."/></li></xsl:for-each></ol>
</xsl:if>
<xsl:if test="string(/*/LogFile)"><p id="record">Recorded as <code><xsl:value-of select="/*/LogFile"/></code>.</p></xsl:if>
<xsl:if test="string(/*/URL)"><p id="url">Address: <xsl:value-of select="/*/URL"/></p></xsl:if>
<xsl:if test="string(/*/Referer)"><p id="referer">Coming from: <xsl:value-of select="/*/Referer"/></p></xsl:if>
<xsl:if test="string(/*/RemoteHost)"><p id="remote">Client: <xsl:value-of select="/*/RemoteHost"/></p></xsl:if>
<xsl:call-template name="items"><xsl:with-param name="title">Fields</xsl:with-param><xsl:with-param name="items" select="/*/HTTPParams/ContextItem"/><xsl:with-param name="id">fields</xsl:with-param></xsl:call-template>
<xsl:call-template name="items"><xsl:with-param name="title">Cookies</xsl:with-param><xsl:with-param name="items" select="/*/Cookies/ContextItem"/><xsl:with-param name="id">cookies</xsl:with-param></xsl:call-template>
<xsl:call-template name="items"><xsl:with-param name="title">Context</xsl:with-param><xsl:with-param name="items" select="/*/CurrentContext/ContextItem"/><xsl:with-param name="id">context</xsl:with-param></xsl:call-template>
<xsl:if test="string(/*/ContactEmail)"><p id="contact">Contact: <xsl:value-of select="/*/ContactEmail"/></p></xsl:if>
</body>
</html>
</xsl:template>
<xsl:template name="items">
<xsl:param name="title"/><xsl:param name="items"/><xsl:param name="id"/>
<xsl:if test="$items">
<h2><xsl:value-of select="$title"/></h2>
<table id="{$id}"><xsl:for-each select="$items"><tr><th><xsl:value-of select="@name"/></th><td><xsl:value-of select="."/></td></tr></xsl:for-each></table>
</xsl:if>
</xsl:template>
</xsl:stylesheet>
)XSL";

// Compiled once; a processor runs one transformation at a time.
TComPtr<IXSLProc> Stylesheet() {
  static std::once_flag once;
  static TComPtr<IXSLProc> processor;
  std::call_once(once, [] {
    TComPtr<IXSLProc> made = MakeCom<TXSLProc>();
    made->LoadXML(WideString(kStylesheet));
    processor = made;
  });
  return processor;
}

}  // namespace

WideString BuiltInErrorReportPage(const WideString& ExceptionDocument, const WideString& Message) {
  WideString text = ExceptionDocument;
  const size_t end = text.rfind(u"</document>");
  if (end == WideString::npos) throw Exception(u"The exception document has no root element \"document\"");
  text.insert(end, u"<ExceptionMessage>" + EscapeHtmlText(Message) + u"</ExceptionMessage>");
  TComPtr<IXMLCursor> document = MakeCom<TXMLCursor>();
  document->LoadXML(text);
  return Stylesheet()->Process(document.get());
}
