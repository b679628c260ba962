<?xml version="1.0" encoding="UTF-8"?>
<!-- What the administration pages share: the style, the menu and the rows
     of statistics elements (CPUTime, RequestCount, LastCPUTime, MinCPU,
     MaxCPU, AverageTime). -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">

<xsl:template name="style">
<style>
body { font-family: sans-serif; margin: 1.5em 2em; color: #222; }
h1 { margin-top: 0.4em; }
table { border-collapse: collapse; margin: 0.5em 0 1em; }
td, th { border: 1px solid #aaa; padding: 0.25em 0.6em; text-align: left; vertical-align: top; }
th { background: #eee; }
td.n { text-align: right; }
nav a { margin-right: 1em; }
form.inline { display: inline; margin: 0 0.3em 0 0; }
td.ops { white-space: nowrap; }
.pool { border-top: 2px solid #ccc; margin-top: 1em; }
pre { margin: 0.3em 0; font-size: 85%; }
</style>
</xsl:template>

<xsl:template name="menu">
<nav><a href="Tavrik_Dashboard">Dashboard</a><a href="Tavrik_Stats">Statistics</a><a href="Tavrik_ListPerformanceCounter">Counters</a></nav>
</xsl:template>

<xsl:template name="stats-header">
<tr><th></th><th>Requests</th><th>Total</th><th>Average ms</th><th>Last ms</th><th>Min ms</th><th>Max ms</th></tr>
</xsl:template>

<!-- One row for the statistics element in context. -->
<xsl:template name="stats-row">
<xsl:param name="label" select="Name"/>
<tr>
<td><xsl:copy-of select="$label"/></td>
<td class="n"><xsl:value-of select="RequestCount"/></td>
<td class="n"><xsl:value-of select="CPUTime"/></td>
<td class="n"><xsl:value-of select="AverageTime"/></td>
<td class="n"><xsl:value-of select="LastCPUTime"/></td>
<td class="n"><xsl:value-of select="MinCPU"/></td>
<td class="n"><xsl:value-of select="MaxCPU"/></td>
</tr>
</xsl:template>
</xsl:stylesheet>
