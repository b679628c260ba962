<?xml version="1.0" encoding="UTF-8"?>
<!-- The state of the request a collection serves (secrets masked). -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
<xsl:output method="html" encoding="UTF-8"/>
<xsl:include href="Tavrik_AdmCommon.xsl"/>
<xsl:template name="pairs">
<xsl:param name="title"/>
<xsl:param name="rows"/>
<h2><xsl:value-of select="$title"/></h2>
<table><tr><th>Name</th><th>Value</th></tr>
<xsl:for-each select="$rows"><tr><td><xsl:value-of select="Name"/></td><td><xsl:value-of select="Value"/></td></tr></xsl:for-each>
</table>
</xsl:template>
<xsl:template match="/">
<html>
<head><title>Request</title><xsl:call-template name="style"/></head>
<body>
<xsl:call-template name="menu"/>
<xsl:choose>
<xsl:when test="/*/Request">
<xsl:for-each select="/*/Request">
<h1>Request <xsl:value-of select="RequestNo"/>: <xsl:value-of select="Action"/></h1>
<p>From <xsl:value-of select="RemoteHost"/>, started <xsl:value-of select="StartTime"/>, asynchronous: <xsl:value-of select="Async"/>, killed: <xsl:value-of select="Killed"/></p>
<h2>Call stack</h2>
<pre><xsl:for-each select="CallStacks/CallStack"><xsl:value-of select="."/><xsl:text>&#10;</xsl:text></xsl:for-each></pre>
<xsl:call-template name="pairs"><xsl:with-param name="title">Context</xsl:with-param><xsl:with-param name="rows" select="Contexts/Context"/></xsl:call-template>
<xsl:call-template name="pairs"><xsl:with-param name="title">Cookies</xsl:with-param><xsl:with-param name="rows" select="Cookies/Cookie"/></xsl:call-template>
<xsl:call-template name="pairs"><xsl:with-param name="title">HTTP fields</xsl:with-param><xsl:with-param name="rows" select="HTTPFields/HTTPField"/></xsl:call-template>
</xsl:for-each>
</xsl:when>
<xsl:otherwise><h1>The collection serves no request</h1></xsl:otherwise>
</xsl:choose>
</body>
</html>
</xsl:template>
</xsl:stylesheet>
