<?xml version="1.0" encoding="UTF-8"?>
<!-- The application's statistics and a summary of every pool. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
<xsl:output method="html" encoding="UTF-8"/>
<xsl:include href="Tavrik_AdmCommon.xsl"/>
<xsl:template match="/">
<html>
<head><title>Tavrik statistics</title><xsl:call-template name="style"/></head>
<body>
<xsl:call-template name="menu"/>
<h1>Statistics</h1>
<xsl:for-each select="/*/XMLApplicationStats">
<p>Started <xsl:call-template name="date"><xsl:with-param name="value" select="StartTime"/></xsl:call-template> · <xsl:call-template name="count"><xsl:with-param name="value" select="XMLServicesCount"/><xsl:with-param name="one">action</xsl:with-param><xsl:with-param name="many">actions</xsl:with-param></xsl:call-template> · host <xsl:value-of select="HostName"/></p>
<table class="figures">
<xsl:call-template name="stats-header"/>
<xsl:call-template name="stats-row"><xsl:with-param name="label">Requests</xsl:with-param></xsl:call-template>
<xsl:for-each select="ReadClientStats"><xsl:call-template name="stats-row"><xsl:with-param name="label">Reading the client</xsl:with-param></xsl:call-template></xsl:for-each>
<xsl:for-each select="StreamStats"><xsl:call-template name="stats-row"><xsl:with-param name="label">Streaming</xsl:with-param></xsl:call-template></xsl:for-each>
<xsl:for-each select="StatsGZip"><xsl:call-template name="stats-row"><xsl:with-param name="label">Compression</xsl:with-param></xsl:call-template></xsl:for-each>
<xsl:for-each select="InitializeStats"><xsl:call-template name="stats-row"><xsl:with-param name="label">Initialization</xsl:with-param></xsl:call-template></xsl:for-each>
<xsl:for-each select="StatsIO"><xsl:call-template name="stats-row"><xsl:with-param name="label">Files</xsl:with-param></xsl:call-template></xsl:for-each>
</table>
</xsl:for-each>
<xsl:for-each select="/*/AllHostsStats">
<h2>All hosts</h2>
<table class="pools">
<tr><th>Host</th><th>Started</th><th>Requests</th><th>Average ms</th><th>Written s ago</th></tr>
<xsl:for-each select="Host">
<tr><td><xsl:value-of select="HostName"/></td><td><xsl:value-of select="StartTime"/></td>
<td class="n"><xsl:call-template name="figure"><xsl:with-param name="value" select="RequestCount"/></xsl:call-template></td>
<td class="n"><xsl:call-template name="figure"><xsl:with-param name="value" select="AverageTime"/></xsl:call-template></td>
<td class="n"><xsl:value-of select="Updated"/></td></tr>
</xsl:for-each>
<tr><th>All</th><td></td>
<td class="n"><xsl:call-template name="figure"><xsl:with-param name="value" select="RequestCount"/></xsl:call-template></td>
<td class="n"><xsl:call-template name="figure"><xsl:with-param name="value" select="AverageTime"/></xsl:call-template></td><td></td></tr>
</table>
</xsl:for-each>
<h2>Pools</h2>
<table class="pools">
<tr><th>Pool</th><th>Collections</th><th>Requests</th><th>Total</th><th>Average ms</th><th>Overhead ms</th><th>Waiting ms</th><th>Database ms</th></tr>
<xsl:for-each select="/*/PoolsStats/PoolStats">
<tr class="pool">
<td><a href="Tavrik_PoolStats?Tavrik_Pool={Name}"><xsl:value-of select="Name"/></a></td>
<td class="n"><xsl:call-template name="figure"><xsl:with-param name="value" select="Count"/></xsl:call-template></td>
<td class="n"><xsl:call-template name="figure"><xsl:with-param name="value" select="RequestCount"/></xsl:call-template></td>
<td class="n"><xsl:call-template name="total"/></td>
<td class="n"><xsl:call-template name="figure"><xsl:with-param name="value" select="AverageTime"/></xsl:call-template></td>
<td class="n"><xsl:call-template name="figure"><xsl:with-param name="value" select="OverHeadAverageTime"/></xsl:call-template></td>
<td class="n"><xsl:call-template name="figure"><xsl:with-param name="value" select="WaitingAverageTime"/></xsl:call-template></td>
<td class="n"><xsl:call-template name="figure"><xsl:with-param name="value" select="DBAverageTime"/></xsl:call-template></td>
</tr>
</xsl:for-each>
</table>
</body>
</html>
</xsl:template>
</xsl:stylesheet>
