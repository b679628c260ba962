<?xml version="1.0" encoding="UTF-8"?>
<!-- The administration portal: where each page of the module is. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
<xsl:output method="html" encoding="UTF-8"/>
<xsl:include href="Tavrik_AdmCommon.xsl"/>
<xsl:template match="/">
<html>
<head><title>Tavrik administration</title><xsl:call-template name="style"/></head>
<body>
<h1>Administration</h1>
<ul>
<li><a href="Tavrik_Dashboard">Dashboard</a>: pools, collections, running and waiting requests</li>
<li><a href="Tavrik_Stats">Statistics</a>: the application and every pool</li>
<li><a href="Tavrik_ListPerformanceCounter">Named counters</a> of the first pool</li>
</ul>
</body>
</html>
</xsl:template>
</xsl:stylesheet>
