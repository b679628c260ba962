<?xml version="1.0" encoding="UTF-8"?>
<!-- One module's actions in every statistics snapshot. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
<xsl:output method="html" encoding="UTF-8"/>
<xsl:include href="Tavrik_AdmCommon.xsl"/>
<xsl:template match="/">
<html>
<head><title>Snapshots of <xsl:value-of select="/*/XMLModule"/></title><xsl:call-template name="style"/></head>
<body>
<xsl:call-template name="menu"/>
<h1>Module <xsl:value-of select="/*/XMLModule"/> in the snapshots</h1>
<xsl:for-each select="/*/XMLServices">
<h2><xsl:call-template name="date"><xsl:with-param name="value" select="StatsDate"/></xsl:call-template><xsl:text> </xsl:text><xsl:value-of select="StatsTime"/></h2>
<table>
<xsl:call-template name="stats-header"/>
<xsl:for-each select="XMLService"><xsl:call-template name="stats-row"/></xsl:for-each>
</table>
</xsl:for-each>
</body>
</html>
</xsl:template>
</xsl:stylesheet>
