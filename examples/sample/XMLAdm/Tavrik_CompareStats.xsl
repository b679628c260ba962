<?xml version="1.0" encoding="UTF-8"?>
<!-- The application's figures in every statistics snapshot. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
<xsl:output method="html" encoding="UTF-8"/>
<xsl:include href="Tavrik_AdmCommon.xsl"/>
<xsl:template match="/">
<html>
<head><title>Snapshots</title><xsl:call-template name="style"/></head>
<body>
<xsl:call-template name="menu"/>
<h1>Statistics snapshots</h1>
<p><a href="Tavrik_SaveStats" onclick="return confirm('Save a statistics snapshot now?')">Save a snapshot now</a></p>
<table>
<tr><th>Snapshot</th><th>Requests</th><th>Total</th><th>Average ms</th><th>Last ms</th><th>Min ms</th><th>Max ms</th><th></th></tr>
<xsl:for-each select="/*/XMLApplicationStats">
<tr><td><xsl:call-template name="date"><xsl:with-param name="value" select="StatsDate"/></xsl:call-template><xsl:text> </xsl:text><xsl:value-of select="StatsTime"/> (<xsl:value-of select="StatsDir"/>)</td>
<td class="n"><xsl:call-template name="figure"><xsl:with-param name="value" select="RequestCount"/></xsl:call-template></td><td class="n"><xsl:call-template name="total"/></td><td class="n"><xsl:call-template name="figure"><xsl:with-param name="value" select="AverageTime"/></xsl:call-template></td>
<td class="n"><xsl:call-template name="figure"><xsl:with-param name="value" select="LastCPUTime"/></xsl:call-template></td><td class="n"><xsl:call-template name="figure"><xsl:with-param name="value" select="MinCPU"/></xsl:call-template></td><td class="n"><xsl:call-template name="figure"><xsl:with-param name="value" select="MaxCPU"/></xsl:call-template></td>
<td><form class="inline" method="post" action="Tavrik_DeleteStats"><input type="hidden" name="StatsDir" value="{StatsDir}"/><button type="submit">Delete</button></form></td></tr>
</xsl:for-each>
</table>
<h2>Modules and actions in the snapshots</h2>
<xsl:for-each select="/*/ComparablePools/Pool">
<xsl:variable name="pool" select="Name"/>
<h3>Pool <xsl:value-of select="$pool"/></h3>
<ul class="comparisons">
<xsl:for-each select="Module">
<li><a href="Tavrik_CompareStatsXMLModule?Tavrik_Pool={$pool}&amp;XMLModule={Name}"><xsl:value-of select="Name"/></a>
<xsl:if test="XMLService"><details><summary>its actions</summary>
<xsl:for-each select="XMLService"><a href="Tavrik_CompareStatsXMLService?Tavrik_Pool={$pool}&amp;XMLModule={../Name}&amp;XMLService={.}"><xsl:value-of select="."/></a><xsl:text> </xsl:text></xsl:for-each>
</details></xsl:if></li>
</xsl:for-each>
</ul>
</xsl:for-each>
</body>
</html>
</xsl:template>
</xsl:stylesheet>
