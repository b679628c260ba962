<?xml version="1.0" encoding="UTF-8"?>
<!-- The form: one check box per user of /document/Users, a comment and the
     page to send. The chosen users go to the action as ToList, one a line. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
<xsl:output method="html" encoding="UTF-8"/>
<xsl:template match="/">
<html>
<head><title>Send this page by instant message</title>
<style>
body { font-family: sans-serif; margin: 2em; }
fieldset { margin-bottom: 1em; }
label { display: block; margin: 0.2em 0; }
</style>
</head>
<body>
<h1>Send this page by instant message</h1>
<form onsubmit="this.ToList.value = Array.from(this.querySelectorAll('input[name=Recipient]:checked')).map(e =&gt; e.value).join('\r\n')" id="im" method="post" action="Tavrik_IMPage">
<input type="hidden" name="PageURL" value="{//FORM/PageURL}"/>
<textarea name="ToList" style="display: none"></textarea>
<fieldset><legend>To</legend>
<xsl:for-each select="//Users/User">
<label><input type="checkbox" name="Recipient" value="{Email}"/><xsl:text> </xsl:text><xsl:value-of select="Name"/> (<xsl:value-of select="Email"/>)</label>
</xsl:for-each>
<xsl:if test="not(//Users/User)"><p id="nousers">No users to send to.</p></xsl:if>
</fieldset>
<label>Comments<br/><textarea name="Comments" rows="5" cols="60"></textarea></label>
<input type="submit" value="Send" id="send"/>
</form>
<p>Page: <span id="page"><xsl:value-of select="//FORM/PageURL"/></span></p>
</body>
</html>
</xsl:template>
</xsl:stylesheet>
