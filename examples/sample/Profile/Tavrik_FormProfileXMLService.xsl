<?xml version="1.0" encoding="UTF-8"?>
<!-- The profile items one service's stylesheets read, by group. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
<xsl:import href="../Security/Tavrik_Page.xsl"/>
<xsl:output method="html" encoding="UTF-8"/>
<xsl:template match="/">
<html>
<head><title>Profile items of a service</title><xsl:call-template name="style"/></head>
<body>
<xsl:call-template name="menu"/>
<h1>Profile items read</h1>
<ul id="items"><xsl:for-each select="//XMLServiceItems/XMLServiceItem"><li><xsl:value-of select="."/></li></xsl:for-each></ul>
<h2>Groups</h2>
<ul id="groups"><xsl:for-each select="//Groups/Group"><li><xsl:value-of select="."/></li></xsl:for-each></ul>
</body>
</html>
</xsl:template>
</xsl:stylesheet>
