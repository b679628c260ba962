<?xml version="1.0" encoding="UTF-8"?>
<!-- The password form: the current password, or for an account without one
     the supervisor pair, then the new password twice. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
<xsl:import href="Tavrik_Page.xsl"/>
<xsl:output method="html" encoding="UTF-8"/>
<xsl:template match="/">
<xsl:variable name="login" select="//LOGIN"/>
<html>
<head><title>Change password</title><xsl:call-template name="style"/></head>
<body>
<xsl:call-template name="menu"/>
<h1>Change password</h1>
<xsl:if test="$login/COMMENT = 'CMT_NO_PASSWORD'">
<p class="note" id="first">This account has no password yet: the supervisor gives it its first one.</p>
</xsl:if>
<xsl:call-template name="error"/>
<form id="change" method="post" action="Tavrik_ChangePwd">
<p><label for="username">User name</label><input type="text" name="UserName" id="username">
<xsl:attribute name="value"><xsl:choose><xsl:when test="string($login/TYPED)"><xsl:value-of select="$login/TYPED"/></xsl:when>
<xsl:otherwise><xsl:value-of select="$login/USER"/></xsl:otherwise></xsl:choose></xsl:attribute></input></p>
<xsl:choose>
<xsl:when test="$login/HASCURRENTPWD = 'False'">
<p><label for="supervisor">Supervisor</label><input type="text" name="Tavrik_SupervisorEmail" id="supervisor"/></p>
<p><label for="supervisorpwd">Supervisor password</label><input type="password" name="Tavrik_SupervisorPassword" id="supervisorpwd"/></p>
</xsl:when>
<xsl:otherwise>
<p><label for="current">Current password</label><input type="password" name="CurrentPassword" id="current"/></p>
</xsl:otherwise>
</xsl:choose>
<p><label for="password">New password</label><input type="password" name="Password" id="password"/></p>
<p><label for="confirm">Confirm</label><input type="password" name="Confirm" id="confirm"/></p>
<p><input type="submit" value="Change" id="submit"/></p>
</form>
</body>
</html>
</xsl:template>
</xsl:stylesheet>
