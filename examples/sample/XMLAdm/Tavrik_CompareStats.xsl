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
<p><a href="Tavrik_SaveStats">Save a snapshot now</a></p>
<table>
<tr><th>Snapshot</th><th>Requests</th><th>Total</th><th>Average ms</th><th>Last ms</th><th>Min ms</th><th>Max ms</th><th></th></tr>
<xsl:for-each select="/*/XMLApplicationStats">
<tr><td><xsl:value-of select="StatsDate"/><xsl:text> </xsl:text><xsl:value-of select="StatsTime"/> (<xsl:value-of select="StatsDir"/>)</td>
<td class="n"><xsl:value-of select="RequestCount"/></td><td class="n"><xsl:value-of select="CPUTime"/></td><td class="n"><xsl:value-of select="AverageTime"/></td>
<td class="n"><xsl:value-of select="LastCPUTime"/></td><td class="n"><xsl:value-of select="MinCPU"/></td><td class="n"><xsl:value-of select="MaxCPU"/></td>
<td><form class="inline" method="post" action="Tavrik_DeleteStats"><input type="hidden" name="StatsDir" value="{StatsDir}"/><button type="submit">Delete</button></form></td></tr>
</xsl:for-each>
</table>
</body>
</html>
</xsl:template>
</xsl:stylesheet>
