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
<p><xsl:value-of select="Count"/> collections · waiting <xsl:value-of select="WaitingAverageTime"/> ms on average
<xsl:if test="ComponentCount"> · <xsl:value-of select="ComponentCount"/> components, <xsl:value-of select="QueriesCount"/> queries, <xsl:value-of select="DatabaseCount"/> databases</xsl:if></p>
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
