<?xml version="1.0" encoding="UTF-8"?>
<!-- One action in every statistics snapshot. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
<xsl:output method="html" encoding="UTF-8"/>
<xsl:include href="Tavrik_AdmCommon.xsl"/>
<xsl:template match="/">
<html>
<head><title>Snapshots of an action</title><xsl:call-template name="style"/></head>
<body>
<xsl:call-template name="menu"/>
<h1>Action <xsl:value-of select="/*/XMLServiceStats/XMLService"/> of module <xsl:value-of select="/*/XMLModule"/> in the snapshots</h1>
<table>
<tr><th>Snapshot</th><th>Requests</th><th>Total</th><th>Average ms</th><th>Last ms</th><th>Min ms</th><th>Max ms</th><th>Script ms</th><th>Rows</th></tr>
<xsl:for-each select="/*/XMLServiceStats">
<tr><td><xsl:call-template name="date"><xsl:with-param name="value" select="StatsDate"/></xsl:call-template><xsl:text> </xsl:text><xsl:value-of select="StatsTime"/></td>
<td class="n"><xsl:value-of select="RequestCount"/></td><td class="n"><xsl:value-of select="CPUTime"/></td><td class="n"><xsl:value-of select="AverageTime"/></td>
<td class="n"><xsl:value-of select="LastCPUTime"/></td><td class="n"><xsl:value-of select="MinCPU"/></td><td class="n"><xsl:value-of select="MaxCPU"/></td>
<td class="n"><xsl:value-of select="XMLGramAverageTime"/></td><td class="n"><xsl:value-of select="DataFetches"/></td></tr>
</xsl:for-each>
</table>
</body>
</html>
</xsl:template>
</xsl:stylesheet>
