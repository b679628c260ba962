<?xml version="1.0" encoding="UTF-8"?>
<!-- The profile form: one field per public item of the catalogue, with the
     user's value; posts Profile.<item> fields. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
<xsl:import href="../Security/Tavrik_Page.xsl"/>
<xsl:output method="html" encoding="UTF-8"/>
<xsl:template match="/">
<xsl:variable name="profile" select="//Tavrik_Profile"/>
<html>
<head><title>Profile</title><xsl:call-template name="style"/></head>
<body>
<xsl:call-template name="menu"/>
<h1>Profile</h1>
<xsl:call-template name="error"/>
<xsl:if test="translate(//PAGE/ACTION, 'abcdefghijklmnopqrstuvwxyz', 'ABCDEFGHIJKLMNOPQRSTUVWXYZ') = 'TAVRIK_UPDATEPROFILE' and not(//Tavrik_Params/Tavrik_Exception)"><p id="done">Your profile is saved.</p></xsl:if>
<form id="profile" method="post" action="Tavrik_UpdateProfile">
<xsl:for-each select="//ProfileItems/ProfileItem[Permissions = 'Public']">
<xsl:variable name="name" select="string(Name)"/>
<p><label for="{$name}"><xsl:value-of select="$name"/></label>
<input type="text" name="Profile.{$name}" id="{$name}" value="{$profile/*[name() = $name]}"/></p>
</xsl:for-each>
<input type="hidden" name="Tavrik_Language" value="{$profile/Tavrik_Language}"/>
<p><input type="submit" value="Save" id="submit"/></p>
</form>
<form method="post" action="Tavrik_RestoreProfile"><p><input type="submit" value="Restore the defaults"/></p></form>
</body>
</html>
</xsl:template>
</xsl:stylesheet>
