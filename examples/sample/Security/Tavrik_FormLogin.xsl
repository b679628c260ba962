<?xml version="1.0" encoding="UTF-8"?>
<!-- The login form: posts UserName, Password and the page to return to. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
<xsl:import href="Tavrik_Page.xsl"/>
<xsl:output method="html" encoding="UTF-8"/>
<xsl:template match="/">
<xsl:variable name="login" select="//LOGIN"/>
<html>
<head><title>Log in</title><xsl:call-template name="style"/></head>
<body>
<xsl:call-template name="menu"/>
<h1>Log in</h1>
<xsl:if test="$login/AUTHENTICATED = '1'">
<p id="who">Logged in as <b><xsl:value-of select="$login/USER"/></b>.</p>
</xsl:if>
<xsl:call-template name="error"/>
<form id="login" method="post" action="Tavrik_Login">
<p><label for="username">User name</label><input type="text" name="UserName" id="username" value="{$login/TYPED}"/></p>
<p><label for="password">Password</label><input type="password" name="Password" id="password"/></p>
<p><label for="language">Language</label><select name="Tavrik_Language" id="language">
<option value="ENGLISH">English</option><option value="FRENCH">Français</option></select></p>
<input type="hidden" name="Tavrik_BaseHREF" value="{$login/BASEHREF}"/>
<p><input type="submit" value="Log in" id="submit"/></p>
</form>
<p class="note">The users' passwords are those the sample's first start printed (scripts/run).</p>
</body>
</html>
</xsl:template>
</xsl:stylesheet>
