<?xml version="1.0" encoding="UTF-8"?>
<!-- One action over a pool: its events, its script and each instruction. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
<xsl:output method="html" encoding="UTF-8"/>
<xsl:include href="Tavrik_AdmCommon.xsl"/>
<xsl:template name="figures">
<td class="n"><xsl:value-of select="RequestCount"/></td><td class="n"><xsl:value-of select="CPUTime"/></td><td class="n"><xsl:value-of select="AverageTime"/></td>
<td class="n"><xsl:value-of select="LastCPUTime"/></td><td class="n"><xsl:value-of select="MinCPU"/></td><td class="n"><xsl:value-of select="MaxCPU"/></td>
</xsl:template>
<xsl:template match="/">
<xsl:for-each select="/*/XMLServiceStats">
<html>
<head><title>Action <xsl:value-of select="XMLService"/></title><xsl:call-template name="style"/></head>
<body>
<xsl:call-template name="menu"/>
<h1>Action <xsl:value-of select="XMLService"/> of module <xsl:value-of select="/*/XMLModule"/> in pool <xsl:value-of select="/*/Tavrik_Pool"/></h1>
<table>
<tr><th></th><th>Requests</th><th>Total</th><th>Average ms</th><th>Last ms</th><th>Min ms</th><th>Max ms</th></tr>
<tr><th>Action</th><xsl:call-template name="figures"/></tr>
<tr><th>Script</th><td class="n"><xsl:value-of select="XMLGramRequestCount"/></td><td class="n"><xsl:value-of select="XMLGramCPUTime"/></td><td class="n"><xsl:value-of select="XMLGramAverageTime"/></td><td class="n"><xsl:value-of select="XMLGramLastCPUTime"/></td><td class="n"><xsl:value-of select="XMLGramMinCPU"/></td><td class="n"><xsl:value-of select="XMLGramMaxCPU"/></td></tr>
<xsl:for-each select="Event"><tr><td><xsl:value-of select="Operation"/></td><xsl:call-template name="figures"/></tr></xsl:for-each>
</table>
<h2>Instructions</h2>
<table>
<tr><th>Instruction</th><th>Requests</th><th>Total</th><th>Average ms</th><th>Last ms</th><th>Min ms</th><th>Max ms</th><th>Rows</th></tr>
<xsl:for-each select="XMLInstruction">
<tr class="instruction"><td><xsl:value-of select="Operation"/><xsl:text> </xsl:text><b><xsl:value-of select="Name"/></b>
<xsl:if test="Statement"><pre><xsl:for-each select="Statement/LINE"><xsl:value-of select="."/><xsl:text>&#10;</xsl:text></xsl:for-each></pre></xsl:if></td>
<xsl:call-template name="figures"/><td class="n"><xsl:value-of select="Fetches"/></td></tr>
<xsl:for-each select="Event"><tr><td>· <xsl:value-of select="Statement"/></td><xsl:call-template name="figures"/><td class="n"><xsl:value-of select="Fetches"/></td></tr></xsl:for-each>
<xsl:for-each select="Query | Queries/Query"><tr><td>· query <xsl:value-of select="Name"/> (opens <xsl:value-of select="OpenRequestCount"/>, <xsl:value-of select="OpenAverageTime"/> ms)</td><xsl:call-template name="figures"/><td class="n"><xsl:value-of select="Fetches"/></td></tr></xsl:for-each>
</xsl:for-each>
</table>
<p>Rows fetched: <xsl:value-of select="DataFetches"/>, per request <xsl:value-of select="DataAverageFetchesPerRequest"/>, ms per row <xsl:value-of select="DataAverageFetchTime"/></p>
</body>
</html>
</xsl:for-each>
<xsl:if test="not(/*/XMLServiceStats)"><html><body><p>No action named.</p></body></html></xsl:if>
</xsl:template>
</xsl:stylesheet>
