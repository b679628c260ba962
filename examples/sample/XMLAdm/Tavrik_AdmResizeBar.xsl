<?xml version="1.0" encoding="UTF-8"?>
<!-- The bar between the menu and the page of a framed administration view. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
<xsl:output method="html" encoding="UTF-8"/>
<xsl:template match="/">
<html><head><title>Tavrik</title><style>body { margin: 0; background: #ccc; cursor: col-resize; }</style></head><body></body></html>
</xsl:template>
</xsl:stylesheet>
