<?xml version="1.0" encoding="UTF-8"?>
<!-- What the security and profile pages share: the style, the error line and the menu. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
<xsl:template name="style">
<style>
body { font-family: sans-serif; margin: 2em; }
form p { margin: 0.5em 0; }
label { display: inline-block; width: 11em; }
.error { color: #a00; font-weight: bold; }
.note { color: #555; }
nav a { margin-right: 1em; }
</style>
</xsl:template>
<!-- The error code of a refused step, in words. -->
<xsl:template name="error">
<xsl:variable name="code" select="string(//Tavrik_Params/Tavrik_Exception)"/>
<xsl:if test="$code">
<p class="error" id="error">
<xsl:choose>
<xsl:when test="$code = 'ERR_LOGIN_FAILED'">The user name or the password is wrong.</xsl:when>
<xsl:when test="$code = 'ERR_DISABLED_ACCOUNT'">This account is disabled.</xsl:when>
<xsl:when test="$code = 'ERR_LOGIN_THROTTLED'">Too many failed logins from here: please try again later.</xsl:when>
<xsl:when test="$code = 'ERR_EMAIL_NULL' or $code = 'ERR_USERNAME_NULL'">Please give your user name.</xsl:when>
<xsl:when test="$code = 'ERR_CHANGE_DISCREPANCIES'">The new password and its confirmation differ.</xsl:when>
<xsl:when test="$code = 'ERR_EMPTY_PASSWORD'">The new password cannot be empty.</xsl:when>
<xsl:when test="$code = 'Tavrik_ADM_AUTHENTIFICATION_REQUIRED'">Only the supervisor can give a first password.</xsl:when>
<xsl:otherwise><xsl:value-of select="$code"/></xsl:otherwise>
</xsl:choose>
</p>
</xsl:if>
</xsl:template>
<xsl:template name="menu">
<nav><a href="List">Items</a><a href="Tavrik_FormLogin">Login</a><a href="Tavrik_FormChangePwd">Change password</a>
<a href="Tavrik_FormProfile">Profile</a><a href="Tavrik_Logout" id="logout">Log out</a></nav>
</xsl:template>
</xsl:stylesheet>
