<?xml version="1.0" encoding="UTF-8"?>
<!-- The error page of a failed request: its message, its log and the request's values. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
<xsl:output method="html" encoding="UTF-8"/>
<xsl:include href="Tavrik_AdmCommon.xsl"/>
<xsl:template match="/">
<html>
<head><title>Error</title><xsl:call-template name="style"/></head>
<body>
<h1>The request failed</h1>
<p id="message"><xsl:value-of select="/*/ExceptionMessage"/></p>
<xsl:choose>
<xsl:when test="contains(/*/ExceptionMessage, 'ACCESS_DENIED') and /*/WHO/AUTHENTICATED = '1'">
<p id="denied">You are not allowed to open this page<xsl:if test="string(/*/WHO/USER)">, <b><xsl:value-of select="/*/WHO/USER"/></b></xsl:if>. <a href="List">Back to the items</a> · <a href="Tavrik_FormLogin">log in as another user</a></p>
</xsl:when>
<xsl:when test="contains(/*/ExceptionMessage, 'AUTHENTICATION_REQUIRED') or contains(/*/ExceptionMessage, 'AUTHENTIFICATION_REQUIRED') or contains(/*/ExceptionMessage, 'ACCESS_DENIED')">
<p id="login">This page is for users who are logged in and allowed to open it: <a href="Tavrik_FormLogin">log in</a>.</p>
</xsl:when>
</xsl:choose>
<xsl:if test="/*/LogItems/LogItem">
<h2>What happened</h2>
<ol id="log"><xsl:for-each select="/*/LogItems/LogItem"><li><xsl:value-of select="."/></li></xsl:for-each></ol>
</xsl:if>
<xsl:if test="/*/LogFile != ''"><p>Recorded as <code><xsl:value-of select="/*/LogFile"/></code>.</p></xsl:if>
<xsl:if test="/*/ContactEmail != ''"><p>Contact: <xsl:value-of select="/*/ContactEmail"/></p></xsl:if>
<xsl:if test="/*/URL != ''"><p>Address: <xsl:value-of select="/*/URL"/></p></xsl:if>
</body>
</html>
</xsl:template>
</xsl:stylesheet>
