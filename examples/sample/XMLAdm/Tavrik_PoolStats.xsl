<?xml version="1.0" encoding="UTF-8"?>
<!-- One pool: its figures, the events of its first collection and its modules. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
<xsl:output method="html" encoding="UTF-8"/>
<xsl:include href="Tavrik_AdmCommon.xsl"/>
<xsl:template match="/">
<xsl:variable name="pool" select="/*/Tavrik_Pool"/>
<html>
<head><title>Pool <xsl:value-of select="$pool"/></title><xsl:call-template name="style"/></head>
<body>
<xsl:call-template name="menu"/>
<h1>Pool <xsl:value-of select="$pool"/></h1>
<xsl:for-each select="/*/PoolStats">
<p><xsl:call-template name="count"><xsl:with-param name="value" select="Count"/><xsl:with-param name="one">collection</xsl:with-param><xsl:with-param name="many">collections</xsl:with-param></xsl:call-template> · waiting <xsl:call-template name="figure"><xsl:with-param name="value" select="WaitingAverageTime"/></xsl:call-template> ms on average
<xsl:if test="ComponentCount"> · <xsl:call-template name="count"><xsl:with-param name="value" select="ComponentCount"/><xsl:with-param name="one">component</xsl:with-param><xsl:with-param name="many">components</xsl:with-param></xsl:call-template>, <xsl:call-template name="count"><xsl:with-param name="value" select="QueriesCount"/><xsl:with-param name="one">query</xsl:with-param><xsl:with-param name="many">queries</xsl:with-param></xsl:call-template>, <xsl:call-template name="count"><xsl:with-param name="value" select="DatabaseCount"/><xsl:with-param name="one">database</xsl:with-param><xsl:with-param name="many">databases</xsl:with-param></xsl:call-template></xsl:if></p>
<table class="figures">
<xsl:call-template name="stats-header"/>
<xsl:call-template name="stats-row"><xsl:with-param name="label">Dispatches</xsl:with-param></xsl:call-template>
<xsl:for-each select="OverheadStats"><xsl:call-template name="stats-row"><xsl:with-param name="label">Overhead</xsl:with-param></xsl:call-template></xsl:for-each>
<xsl:for-each select="DBStats"><xsl:call-template name="stats-row"><xsl:with-param name="label">Databases</xsl:with-param></xsl:call-template></xsl:for-each>
<xsl:for-each select="OnAuthenticateStats"><xsl:call-template name="stats-row"><xsl:with-param name="label">OnAuthenticate</xsl:with-param></xsl:call-template></xsl:for-each>
<xsl:for-each select="OnAuthorizeStats"><xsl:call-template name="stats-row"><xsl:with-param name="label">OnAuthorize</xsl:with-param></xsl:call-template></xsl:for-each>
<xsl:for-each select="OnByPassStats"><xsl:call-template name="stats-row"><xsl:with-param name="label">OnByPass</xsl:with-param></xsl:call-template></xsl:for-each>
<xsl:for-each select="BeforeDispatchStats"><xsl:call-template name="stats-row"><xsl:with-param name="label">BeforeDispatch</xsl:with-param></xsl:call-template></xsl:for-each>
<xsl:for-each select="AfterDispatchStats"><xsl:call-template name="stats-row"><xsl:with-param name="label">AfterDispatch</xsl:with-param></xsl:call-template></xsl:for-each>
</table>
</xsl:for-each>
<h2>Modules (<xsl:value-of select="/*/Modules/Count"/>)</h2>
<table class="modules">
<xsl:call-template name="stats-header"/>
<xsl:for-each select="/*/Modules/Module">
<xsl:call-template name="stats-row">
  <xsl:with-param name="label"><a href="Tavrik_StatsXMLModule?Tavrik_Pool={$pool}&amp;XMLModule={Name}"><xsl:value-of select="Name"/></a></xsl:with-param>
</xsl:call-template>
</xsl:for-each>
<xsl:for-each select="/*/XMLModulesStats"><xsl:call-template name="stats-row"><xsl:with-param name="label"><b>All modules</b></xsl:with-param></xsl:call-template></xsl:for-each>
</table>
<p><a href="Tavrik_ListPerformanceCounter?Tavrik_Pool={$pool}">Named counters of this pool</a></p>
</body>
</html>
</xsl:template>
</xsl:stylesheet>
