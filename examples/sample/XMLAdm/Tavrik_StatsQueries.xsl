<?xml version="1.0" encoding="UTF-8"?>
<!-- Every query of a pool, with the totals. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
<xsl:output method="html" encoding="UTF-8"/>
<xsl:include href="Tavrik_AdmCommon.xsl"/>
<xsl:template match="/">
<xsl:variable name="pool" select="/*/Tavrik_Pool"/>
<html>
<head><title>Queries</title><xsl:call-template name="style"/></head>
<body>
<xsl:call-template name="menu"/>
<h1>Queries of pool <xsl:value-of select="$pool"/></h1>
<table>
<tr><th>Query</th><th>Requests</th><th>Total</th><th>Average ms</th><th>Last ms</th><th>Min ms</th><th>Max ms</th><th>Rows</th><th>Rows per run</th><th>ms per row</th></tr>
<xsl:for-each select="/*/Queries/Query">
<tr><td><a href="Tavrik_StatsQuery?Tavrik_Pool={$pool}&amp;XMLModule={XMLModule}&amp;Query={Name}"><xsl:if test="XMLModule != ''"><xsl:value-of select="XMLModule"/>.</xsl:if><xsl:value-of select="Name"/></a></td>
<td class="n"><xsl:value-of select="RequestCount"/></td><td class="n"><xsl:value-of select="CPUTime"/></td><td class="n"><xsl:value-of select="AverageTime"/></td>
<td class="n"><xsl:value-of select="LastCPUTime"/></td><td class="n"><xsl:value-of select="MinCPU"/></td><td class="n"><xsl:value-of select="MaxCPU"/></td>
<td class="n"><xsl:value-of select="Fetches"/></td><td class="n"><xsl:value-of select="AverageFetchesPerRequest"/></td><td class="n"><xsl:value-of select="AverageFetchTime"/></td></tr>
</xsl:for-each>
<xsl:for-each select="/*/Queries[TotalRequestCount]">
<tr><th>Total</th><td class="n"><xsl:value-of select="TotalRequestCount"/></td><td class="n"><xsl:value-of select="TotalCPUTime"/></td><td class="n"><xsl:value-of select="TotalAverageTime"/></td><td></td><td></td><td></td>
<td class="n"><xsl:value-of select="TotalFetches"/></td><td class="n"><xsl:value-of select="TotalAverageFetchesPerRequest"/></td><td class="n"><xsl:value-of select="TotalAverageFetchTime"/></td></tr>
</xsl:for-each>
</table>
</body>
</html>
</xsl:template>
</xsl:stylesheet>
