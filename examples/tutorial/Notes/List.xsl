<?xml version="1.0" encoding="UTF-8"?>
<!-- The list page: the notes of /document/NOTES, a form per note that
     deletes it, and the form that adds one. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
<xsl:output method="html" encoding="UTF-8"/>
<xsl:template match="/">
<html>
<head><title>Notes</title>
<style>
body { font-family: sans-serif; margin: 2em; }
td, th { border-bottom: 1px solid #ccc; padding: 0.3em 0.8em; text-align: left; }
</style>
</head>
<body>
<h1>Notes (<xsl:value-of select="count(//NOTES/NOTE)"/>)</h1>
<table id="notes">
<tr><th>Title</th><th>Text</th><th></th></tr>
<xsl:for-each select="//NOTES/NOTE">
<tr><td class="title"><xsl:value-of select="TITLE"/></td><td><xsl:value-of select="BODY"/></td>
<td><form method="post" action="Delete"><input type="hidden" name="ID" value="{ID}"/><input type="submit" value="Delete"/></form></td></tr>
</xsl:for-each>
</table>
<form id="add" method="post" action="Add">
<label>Title <input type="text" name="TITLE"/></label>
<label>Text <input type="text" name="BODY"/></label>
<input type="submit" value="Add"/>
</form>
<p><a href="Journal">Journal</a> (members only) | <a href="Tavrik_FormLogin">Log in</a> | <a href="Tavrik_Logout">Log out</a></p>
</body>
</html>
</xsl:template>
</xsl:stylesheet>
