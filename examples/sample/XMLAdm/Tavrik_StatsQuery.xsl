<?xml version="1.0" encoding="UTF-8"?>
<!-- One query of a pool: its runs, its opens, its rows and its statement. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
<xsl:output method="html" encoding="UTF-8"/>
<xsl:include href="Tavrik_AdmCommon.xsl"/>
<xsl:template match="/">
<xsl:for-each select="/*/Query">
<html>
<head><title>Query <xsl:value-of select="Name"/></title><xsl:call-template name="style"/></head>
<body>
<xsl:call-template name="menu"/>
<h1>Query <xsl:value-of select="/*/XMLModule"/>.<xsl:value-of select="Name"/> in pool <xsl:value-of select="/*/Tavrik_Pool"/></h1>
<table>
<tr><th></th><th>Requests</th><th>Total</th><th>Average ms</th><th>Last ms</th><th>Min ms</th><th>Max ms</th></tr>
<tr><td>Runs</td><td class="n"><xsl:value-of select="RequestCount"/></td><td class="n"><xsl:value-of select="CPUTime"/></td><td class="n"><xsl:value-of select="AverageTime"/></td><td class="n"><xsl:value-of select="LastCPUTime"/></td><td class="n"><xsl:value-of select="MinCPU"/></td><td class="n"><xsl:value-of select="MaxCPU"/></td></tr>
<tr><td>Opens</td><td class="n"><xsl:value-of select="OpenRequestCount"/></td><td class="n"><xsl:value-of select="OpenCPUTime"/></td><td class="n"><xsl:value-of select="OpenAverageTime"/></td><td class="n"><xsl:value-of select="OpenLastCPUTime"/></td><td class="n"><xsl:value-of select="OpenMinCPU"/></td><td class="n"><xsl:value-of select="OpenMaxCPU"/></td></tr>
</table>
<p>Rows fetched: <xsl:value-of select="Fetches"/>, per run <xsl:value-of select="AverageFetchesPerRequest"/>, ms per row <xsl:value-of select="AverageFetchTime"/></p>
<pre><xsl:for-each select="Statement/LINE"><xsl:value-of select="."/><xsl:text>&#10;</xsl:text></xsl:for-each></pre>
</body>
</html>
</xsl:for-each>
<xsl:if test="not(/*/Query)"><html><body><p>No such query in every collection of the pool.</p></body></html></xsl:if>
</xsl:template>
</xsl:stylesheet>
