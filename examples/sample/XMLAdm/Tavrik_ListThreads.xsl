<?xml version="1.0" encoding="UTF-8"?>
<!-- The threads of the process. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
<xsl:output method="html" encoding="UTF-8"/>
<xsl:include href="Tavrik_AdmCommon.xsl"/>
<xsl:template match="/">
<html>
<head><title>Threads</title><xsl:call-template name="style"/></head>
<body>
<xsl:call-template name="menu"/>
<h1><xsl:call-template name="count"><xsl:with-param name="value" select="/*/Threads/@Count"/><xsl:with-param name="one">thread</xsl:with-param><xsl:with-param name="many">threads</xsl:with-param></xsl:call-template></h1>
<table>
<tr><th>ID</th><th>Created</th><th>Name</th><th>Information</th><th>Suspended</th></tr>
<xsl:for-each select="/*/Threads/Thread">
<tr><td class="n"><xsl:value-of select="ID"/></td><td class="d"><xsl:call-template name="date"><xsl:with-param name="value" select="DateCreated"/></xsl:call-template><xsl:text> </xsl:text><xsl:value-of select="TimeCreated"/></td>
<td><xsl:value-of select="Name"/></td><td><xsl:value-of select="Infos"/></td><td><xsl:value-of select="Suspended"/></td></tr>
</xsl:for-each>
</table>
</body>
</html>
</xsl:template>
</xsl:stylesheet>
