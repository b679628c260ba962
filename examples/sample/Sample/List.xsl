<?xml version="1.0" encoding="UTF-8"?>
<!-- The list page: one page of the rows of /document/ITEMS with links to the
     pages before and after it, a form that adds a row and one that sends a
     file. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
<xsl:output method="html" encoding="UTF-8"/>
<xsl:template match="/">
<html>
<head><title>Tavrik sample</title>
<style>
body { font-family: sans-serif; margin: 2em; }
table { border-collapse: collapse; }
td, th { border: 1px solid #999; padding: 0.3em 0.8em; text-align: left; }
form { margin-top: 1.5em; }
label { margin-right: 1em; }
</style>
</head>
<body>
<p id="who"><xsl:choose>
<xsl:when test="//PAGE/AUTHENTICATED = '1'">Logged in as <b id="user"><xsl:value-of select="//PAGE/USER"/></b> · <a href="Tavrik_Logout" id="logout">Log out</a></xsl:when>
<xsl:otherwise>Not logged in · <a href="Tavrik_FormLogin" id="login">Log in</a></xsl:otherwise>
</xsl:choose></p>
<h1>Items (<xsl:value-of select="//TOTAL/N"/>)</h1>
<xsl:if test="//PAGE/DONE = 'added'"><p id="done">The item is added.</p></xsl:if>
<xsl:if test="string(//PAGE/THEME)"><p id="theme">Theme: <xsl:value-of select="//PAGE/THEME"/></p></xsl:if>
<table id="items">
<tr><th>Id</th><th>Name</th><th>Note</th></tr>
<xsl:for-each select="//ITEMS/ITEM">
<tr><td><xsl:value-of select="ID"/></td><td class="name"><xsl:value-of select="NAME"/></td><td><xsl:value-of select="NOTE"/></td></tr>
</xsl:for-each>
</table>
<xsl:variable name="start" select="number(//ITEMS/@StartingRow)"/>
<xsl:variable name="size" select="number(//ITEMS/@MaxRows)"/>
<p id="pages">
<xsl:if test="$start &gt; 0"><a id="previous" href="List?ITEMS_STARTINGROW={($start - $size) * number($start &gt; $size)}">Previous</a><xsl:text> </xsl:text></xsl:if>
<xsl:if test="//ITEMS/@EOF = '0'"><a id="next" href="List?ITEMS_STARTINGROW={$start + $size}">Next</a></xsl:if>
</p>
<form id="add" method="post" action="Add">
<label>Name <input type="text" name="NAME" id="name" maxlength="100"/></label>
<label>Note <input type="text" name="NOTE" id="note" maxlength="1000"/></label>
<input type="submit" value="Add" id="submit"/>
</form>
<form id="upload" method="post" action="Upload" enctype="multipart/form-data">
<label>Title <input type="text" name="TITLE"/></label>
<label>File <input type="file" name="DOCUMENT"/></label>
<input type="submit" value="Send"/>
</form>
<p><a href="Rows">These rows as XML</a> | <a href="Vehicles">Vehicles</a></p>
<p id="modules"><a href="Tavrik_FormLogin">Log in</a> | <a href="Tavrik_FormProfile">Profile</a> | <a href="Tavrik_FormChangePwd">Change password</a> | <a href="UtilsUpload">Utilities</a> | <a href="Tavrik_FormEmailPage?PageURL=%2FList">Mail this page</a> | <a href="Tavrik_FormIMPage?PageURL=%2FList">Message this page</a> | <a href="Tavrik_AdmMenu">Administration</a> | <a href="Tavrik_Logout">Log out</a></p>
</body>
</html>
</xsl:template>
</xsl:stylesheet>
