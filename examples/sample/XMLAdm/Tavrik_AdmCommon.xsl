<?xml version="1.0" encoding="UTF-8"?>
<!-- What the administration pages share: the style, the menu and the rows
     of statistics elements (CPUTime, RequestCount, LastCPUTime, MinCPU,
     MaxCPU, AverageTime). -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">

<xsl:template name="style">
<style>
body { font-family: sans-serif; margin: 1em 1em; color: #222; }
h1 { margin-top: 0.4em; }
table { border-collapse: collapse; margin: 0.5em 0 1em; }
td, th { border: 1px solid #aaa; padding: 0.25em 0.6em; text-align: left; vertical-align: top; }
th { background: #eee; }
td.n { text-align: right; white-space: nowrap; }
nav a { margin-right: 1em; }
form.inline { display: inline; margin: 0 0.3em 0 0; }
td.ops { white-space: normal; }
table.collections { width: 100%; font-size: 90%; }
table.collections td.ops input { margin: 0.1em 0; }
.pool { border-top: 2px solid #ccc; margin-top: 1em; }
pre { margin: 0.3em 0; font-size: 85%; white-space: pre-wrap; overflow-wrap: anywhere; }
td.d { white-space: nowrap; }
</style>
</xsl:template>

<xsl:template name="menu">
<nav><a href="Tavrik_AdmMenu" class="back">Menu</a><a href="Tavrik_Dashboard">Dashboard</a><a href="Tavrik_Stats">Statistics</a><a href="Tavrik_ListPerformanceCounter">Counters</a></nav>
</xsl:template>

<!-- A figure, 0 when the server left it empty (nothing measured yet). -->
<xsl:template name="figure">
<xsl:param name="value"/>
<xsl:choose><xsl:when test="string($value)"><xsl:value-of select="$value"/></xsl:when><xsl:otherwise>0</xsl:otherwise></xsl:choose>
</xsl:template>

<!-- A total time: the server leaves totals under a second empty. -->
<xsl:template name="total">
<xsl:param name="value" select="CPUTime"/>
<xsl:param name="count" select="RequestCount"/>
<xsl:choose><xsl:when test="string($value)"><xsl:value-of select="$value"/></xsl:when>
<xsl:when test="number($count) &gt; 0">under 1 s</xsl:when><xsl:otherwise>0</xsl:otherwise></xsl:choose>
</xsl:template>

<!-- A count with its noun, singular for one. -->
<xsl:template name="count">
<xsl:param name="value"/><xsl:param name="one"/><xsl:param name="many"/>
<xsl:variable name="n"><xsl:call-template name="figure"><xsl:with-param name="value" select="$value"/></xsl:call-template></xsl:variable>
<xsl:value-of select="$n"/><xsl:text> </xsl:text>
<xsl:choose><xsl:when test="$n = '1'"><xsl:value-of select="$one"/></xsl:when><xsl:otherwise><xsl:value-of select="$many"/></xsl:otherwise></xsl:choose>
</xsl:template>

<!-- A date of the process's short date text (day/month/year) or of a
     snapshot's name (year/month/day), written year-month-day as on every page. -->
<xsl:template name="date">
<xsl:param name="value"/>
<xsl:choose>
<xsl:when test="substring($value, 3, 1) = '/' and substring($value, 6, 1) = '/'"><xsl:value-of select="concat(substring($value, 7, 4), '-', substring($value, 4, 2), '-', substring($value, 1, 2), substring($value, 11))"/></xsl:when>
<xsl:when test="substring($value, 5, 1) = '/' and substring($value, 8, 1) = '/'"><xsl:value-of select="translate(substring($value, 1, 10), '/', '-')"/><xsl:value-of select="substring($value, 11)"/></xsl:when>
<xsl:otherwise><xsl:value-of select="$value"/></xsl:otherwise>
</xsl:choose>
</xsl:template>

<xsl:template name="stats-header">
<tr><th></th><th>Requests</th><th>Total</th><th>Average ms</th><th>Last ms</th><th>Min ms</th><th>Max ms</th></tr>
</xsl:template>

<!-- One row for the statistics element in context. -->
<xsl:template name="stats-row">
<xsl:param name="label" select="Name"/>
<tr>
<td><xsl:copy-of select="$label"/></td>
<td class="n"><xsl:call-template name="figure"><xsl:with-param name="value" select="RequestCount"/></xsl:call-template></td>
<td class="n"><xsl:call-template name="total"/></td>
<td class="n"><xsl:call-template name="figure"><xsl:with-param name="value" select="AverageTime"/></xsl:call-template></td>
<td class="n"><xsl:call-template name="figure"><xsl:with-param name="value" select="LastCPUTime"/></xsl:call-template></td>
<td class="n"><xsl:call-template name="figure"><xsl:with-param name="value" select="MinCPU"/></xsl:call-template></td>
<td class="n"><xsl:call-template name="figure"><xsl:with-param name="value" select="MaxCPU"/></xsl:call-template></td>
</tr>
</xsl:template>
</xsl:stylesheet>
