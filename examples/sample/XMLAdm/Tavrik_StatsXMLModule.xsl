<?xml version="1.0" encoding="UTF-8"?>
<!-- The actions and queries of one module over one pool. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
<xsl:output method="html" encoding="UTF-8"/>
<xsl:include href="Tavrik_AdmCommon.xsl"/>
<xsl:template match="/">
<xsl:variable name="pool" select="/*/Tavrik_Pool"/>
<xsl:variable name="module" select="/*/XMLModule/Name"/>
<html>
<head><title>Module <xsl:value-of select="$module"/></title><xsl:call-template name="style"/></head>
<body>
<xsl:call-template name="menu"/>
<h1>Module <xsl:value-of select="$module"/> in pool <a href="Tavrik_PoolStats?Tavrik_Pool={$pool}"><xsl:value-of select="$pool"/></a></h1>
<h2>Actions</h2>
<table class="services">
<xsl:call-template name="stats-header"/>
<xsl:for-each select="/*/XMLModule/XMLServices/XMLService">
<xsl:call-template name="stats-row">
  <xsl:with-param name="label"><a href="Tavrik_StatsXMLService?Tavrik_Pool={$pool}&amp;XMLModule={$module}&amp;XMLService={Name}"><xsl:value-of select="Name"/></a><xsl:if test="XSL = '1'"> (page)</xsl:if></xsl:with-param>
</xsl:call-template>
</xsl:for-each>
</table>
<h2>Queries</h2>
<table class="queries">
<xsl:call-template name="stats-header"/>
<xsl:for-each select="/*/XMLModule/Queries/Query"><xsl:call-template name="stats-row"/></xsl:for-each>
</table>
</body>
</html>
</xsl:template>
</xsl:stylesheet>
