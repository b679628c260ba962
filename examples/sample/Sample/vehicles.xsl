<?xml version="1.0" encoding="UTF-8"?>
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
<xsl:output method="html" encoding="UTF-8"/>
<xsl:template match="/">
<html><head><title>Vehicles</title></head><body>
<h1>Vehicles (<xsl:value-of select="count(//VEHICLE)"/>)</h1>
<table><tr><th>Id</th><th>Make</th><th>Model</th><th>Year</th><th>Price</th><th>Site</th></tr>
<xsl:for-each select="//VEHICLE"><tr>
<td><xsl:value-of select="ID"/></td><td><xsl:value-of select="MAKE"/></td><td><xsl:value-of select="MODEL"/></td>
<td><xsl:value-of select="YEAR"/></td><td><xsl:value-of select="format-number(PRICE, '#,##0.00')"/></td><td><xsl:value-of select="SITE"/></td>
</tr></xsl:for-each></table></body></html>
</xsl:template>
</xsl:stylesheet>
