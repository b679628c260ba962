<?xml version="1.0" encoding="UTF-8"?>
<!-- The login form: posts UserName and Password to the standard action Tavrik_Login. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
<xsl:output method="html" encoding="UTF-8"/>
<xsl:template match="/">
<html>
<head><title>Log in</title></head>
<body>
<h1>Log in</h1>
<xsl:if test="//LOGIN/AUTHENTICATED = '1'"><p id="who">Logged in as <xsl:value-of select="//LOGIN/USER"/>.</p></xsl:if>
<xsl:if test="string(//Tavrik_Params/Tavrik_Exception)"><p id="error">The user name or the password is wrong.</p></xsl:if>
<form id="login" method="post" action="Tavrik_Login">
<p><label>User name <input type="text" name="UserName"/></label></p>
<p><label>Password <input type="password" name="Password"/></label></p>
<input type="hidden" name="Tavrik_BaseHREF" value="{//LOGIN/BASEHREF}"/>
<p><input type="submit" value="Log in"/></p>
</form>
<p><a href="List">Back to the notes</a></p>
</body>
</html>
</xsl:template>
</xsl:stylesheet>
