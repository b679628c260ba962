<?xml version="1.0" encoding="UTF-8"?>
<!-- The named counters of one pool, merged over its collections. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
<xsl:output method="html" encoding="UTF-8"/>
<xsl:include href="Tavrik_AdmCommon.xsl"/>
<xsl:template match="/">
<html>
<head><title>Named counters</title><xsl:call-template name="style"/></head>
<body>
<xsl:call-template name="menu"/>
<h1>Named counters</h1>
<xsl:choose>
<xsl:when test="/*/PerformanceCounterStats">
<table class="counters">
<xsl:call-template name="stats-header"/>
<xsl:for-each select="/*/PerformanceCounterStats"><xsl:call-template name="stats-row"/></xsl:for-each>
</table>
</xsl:when>
<xsl:otherwise><p>No counter has been started in this pool.</p></xsl:otherwise>
</xsl:choose>
</body>
</html>
</xsl:template>
</xsl:stylesheet>
