<?xml version="1.0" encoding="UTF-8"?>
<!-- The requests running now. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
<xsl:output method="html" encoding="UTF-8"/>
<xsl:include href="Tavrik_AdmCommon.xsl"/>
<xsl:template match="/">
<html>
<head><title>Running requests</title><xsl:call-template name="style"/></head>
<body>
<xsl:call-template name="menu"/>
<h1><xsl:call-template name="count"><xsl:with-param name="value" select="/*/Requests/@Count"/><xsl:with-param name="one">running request</xsl:with-param><xsl:with-param name="many">running requests</xsl:with-param></xsl:call-template></h1>
<table>
<tr><th>ID</th><th>Created</th><th>Action</th><th>From</th><th>User</th><th>Asynchronous</th><th>Read</th><th>Sent</th><th>Call stack</th></tr>
<xsl:for-each select="/*/Requests/Request">
<tr><td class="n"><xsl:value-of select="ID"/></td><td class="d"><xsl:call-template name="date"><xsl:with-param name="value" select="DateCreated"/></xsl:call-template><xsl:text> </xsl:text><xsl:value-of select="TimeCreated"/></td>
<td><xsl:value-of select="Action"/></td><td><xsl:value-of select="RemoteHost"/></td><td><xsl:value-of select="Tavrik_UserID"/></td>
<td><xsl:value-of select="Async"/></td>
<td class="n"><xsl:value-of select="RequestContentReadClient"/> / <xsl:value-of select="RequestContentLength"/></td>
<td class="n"><xsl:value-of select="ResponseContentLength"/></td>
<td><xsl:if test="CALLSTACK/LINE"><details><summary>call stack</summary><pre><xsl:for-each select="CALLSTACK/LINE"><xsl:value-of select="."/><xsl:text>&#10;</xsl:text></xsl:for-each></pre></details></xsl:if></td></tr>
</xsl:for-each>
</table>
</body>
</html>
</xsl:template>
</xsl:stylesheet>
