<?xml version="1.0" encoding="UTF-8"?>
<!-- The administration menu: the pages and the pools. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
<xsl:output method="html" encoding="UTF-8"/>
<xsl:include href="Tavrik_AdmCommon.xsl"/>
<xsl:template match="/">
<html>
<head><title>Administration</title><xsl:call-template name="style"/></head>
<body>
<h1>Administration</h1>
<ul>
<li><a href="Tavrik_Dashboard">Dashboard</a></li>
<li><a href="Tavrik_Stats">Statistics</a> (<a href="Tavrik_SaveStats">save a snapshot</a>, <a href="Tavrik_CompareStats">compare snapshots</a>)</li>
<li><a href="Tavrik_ListThreads">Threads</a></li>
<li><a href="Tavrik_ListRequests">Running requests</a></li>
<xsl:if test="/*/Traces"><li><a href="Traces.xml">Traces</a></li></xsl:if>
</ul>
<h2>Pools</h2>
<ul>
<xsl:for-each select="/*/Pools/Pool">
<li><a href="Tavrik_PoolStats?Tavrik_Pool={.}"><xsl:value-of select="."/></a> ·
<a href="Tavrik_StatsQueries?Tavrik_Pool={.}">queries</a> ·
<a href="Tavrik_ListPerformanceCounter?Tavrik_Pool={.}">counters</a></li>
</xsl:for-each>
</ul>
</body>
</html>
</xsl:template>
</xsl:stylesheet>
