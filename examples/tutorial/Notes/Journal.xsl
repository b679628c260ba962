<?xml version="1.0" encoding="UTF-8"?>
<!-- The members' page. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
<xsl:output method="html" encoding="UTF-8"/>
<xsl:template match="/">
<html>
<head><title>Journal</title></head>
<body>
<h1>Journal</h1>
<p id="reader">Hello <xsl:value-of select="//READER/USER"/>, the notebook holds <xsl:value-of select="//COUNT/NOTES"/> notes.</p>
<p><a href="List">Back to the notes</a></p>
</body>
</html>
</xsl:template>
</xsl:stylesheet>
