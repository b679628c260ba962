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
<li><a href="Tavrik_Stats">Statistics</a> (<a href="Tavrik_SaveStats" onclick="return confirm('Save a statistics snapshot now?')">save a snapshot</a>, <a href="Tavrik_CompareStats">compare snapshots</a>)</li>
<li><a href="Tavrik_ListThreads">Threads</a></li>
<li><a href="Tavrik_ListRequests">Running requests</a></li>
<xsl:if test="/*/Traces"><li><a href="Traces.xml">Traces</a></li></xsl:if>
<li><a href="Tavrik_DumpRequest">The request as the server sees it</a></li>
<li><a href="Tavrik_Ping">Ping</a>: the server answers</li>
<li><a href="WSDL">WSDL</a> of the SOAP operations</li>
</ul>
<h2>Design</h2>
<p>With the init parameter Tavrik_Design at 1, for the group Designers:</p>
<ul>
<li><a href="Tavrik_Design_ListDatabases">Data sources</a></li>
<li><a href="Tavrik_Design_ListTables">Tables</a></li>
<li><a href="Tavrik_Design_BatchSQL">Batch SQL</a></li>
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
