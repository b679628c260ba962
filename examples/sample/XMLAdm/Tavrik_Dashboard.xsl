<?xml version="1.0" encoding="UTF-8"?>
<!-- The dashboard: the application's figures, then every pool with its
     collections, their state and served request, and its waiting requests.
     Each operation is a small form that posts to its action, which shows
     this page again. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
<xsl:output method="html" encoding="UTF-8"/>
<xsl:include href="Tavrik_AdmCommon.xsl"/>

<xsl:template match="/">
<html>
<head><title>Tavrik dashboard</title><xsl:call-template name="style"/></head>
<body>
<xsl:call-template name="menu"/>
<h1>Dashboard</h1>
<p>Seen from <span id="remote-host"><xsl:value-of select="/*/RemoteHost"/></span>
<xsl:if test="/*/Infos/DLLDate"> · server built <xsl:call-template name="date"><xsl:with-param name="value" select="/*/Infos/DLLDate"/></xsl:call-template></xsl:if></p>

<h2>Application</h2>
<table class="figures">
<xsl:call-template name="stats-header"/>
<xsl:for-each select="/*/XMLApplicationStats"><xsl:call-template name="stats-row"><xsl:with-param name="label">Requests</xsl:with-param></xsl:call-template></xsl:for-each>
</table>

<h2>Switches</h2>
<form method="post" action="Tavrik_SetTavrik_CheckfileAge" class="inline" onsubmit="return confirm('Switch the check of file ages?')">
  Check file ages: <b id="check-file-age"><xsl:value-of select="/*/SWITCHES/CheckFileAge"/></b>
  <input type="hidden" name="Tavrik_CheckFileAge"><xsl:attribute name="value"><xsl:choose><xsl:when test="/*/SWITCHES/CheckFileAge = '1'">0</xsl:when><xsl:otherwise>1</xsl:otherwise></xsl:choose></xsl:attribute></input>
  <input type="submit" value="Switch"/>
</form>
<form method="post" action="Tavrik_SetTavrik_Stack" class="inline" onsubmit="return confirm('Switch the recording of call stacks?')">
  Record call stacks: <b id="stack"><xsl:value-of select="/*/SWITCHES/Stack"/></b>
  <input type="hidden" name="Tavrik_Stack"><xsl:attribute name="value"><xsl:choose><xsl:when test="/*/SWITCHES/Stack = '1'">0</xsl:when><xsl:otherwise>1</xsl:otherwise></xsl:choose></xsl:attribute></input>
  <input type="submit" value="Switch"/>
</form>
<form method="post" action="Tavrik_SetNeedToInitialize" class="inline"><input type="submit" value="Reinitialize"/></form>

<h2>Pools</h2>
<xsl:for-each select="/*/Pools/Pool">
<xsl:variable name="pool" select="Name"/>
<div class="pool">
<xsl:attribute name="id">pool-<xsl:value-of select="Name"/></xsl:attribute>
<h3>Pool <span class="pool-name"><xsl:value-of select="Name"/></span>
  (<xsl:call-template name="count"><xsl:with-param name="value" select="Count"/><xsl:with-param name="one">collection</xsl:with-param><xsl:with-param name="many">collections</xsl:with-param></xsl:call-template>, <xsl:call-template name="count"><xsl:with-param name="value" select="RequestCount"/><xsl:with-param name="one">request</xsl:with-param><xsl:with-param name="many">requests</xsl:with-param></xsl:call-template>, average <xsl:call-template name="figure"><xsl:with-param name="value" select="AverageTime"/></xsl:call-template> ms)
  · <a href="Tavrik_PoolStats?Tavrik_Pool={Name}">statistics</a></h3>
<table class="collections">
<tr><th>#</th><th>State</th><th>Enabled</th><th>Suspended</th><th>Client</th><th>Action</th><th>Elapsed</th>
<th>Requests</th><th>Average ms</th><th>Wait ms</th><th>Operations</th></tr>
<xsl:for-each select="XMLCollection">
<tr class="collection">
<td><xsl:value-of select="Index"/></td>
<td><xsl:choose><xsl:when test="INUSE = '1'">busy</xsl:when><xsl:otherwise>idle</xsl:otherwise></xsl:choose>
  <xsl:if test="KILL = 'True'"> (removed when idle)</xsl:if></td>
<td><xsl:value-of select="ENABLED"/></td>
<td><xsl:value-of select="SUSPENDED"/></td>
<td><xsl:value-of select="CLIENT_NAME"/> <xsl:value-of select="CLIENT_KILLED"/></td>
<td><xsl:value-of select="PATH"/>
  <xsl:if test="string(Max)"> (<xsl:value-of select="Current"/>/<xsl:value-of select="Max"/>)</xsl:if>
  <xsl:if test="CALLSTACK"><details><summary>call stack</summary><pre><xsl:for-each select="CALLSTACK/LINE"><xsl:value-of select="."/><xsl:text>&#10;</xsl:text></xsl:for-each></pre></details></xsl:if></td>
<td><xsl:value-of select="ELAPSEDTIME"/></td>
<td class="n"><xsl:call-template name="figure"><xsl:with-param name="value" select="RequestCount"/></xsl:call-template></td>
<td class="n"><xsl:call-template name="figure"><xsl:with-param name="value" select="AverageTime"/></xsl:call-template></td>
<td class="n"><xsl:call-template name="figure"><xsl:with-param name="value" select="WaitAvg"/></xsl:call-template></td>
<td class="ops">
  <xsl:if test="INUSE = '1'"><xsl:call-template name="operation"><xsl:with-param name="action">Tavrik_KillRequest</xsl:with-param><xsl:with-param name="label">Kill request</xsl:with-param><xsl:with-param name="pool" select="$pool"/><xsl:with-param name="index" select="Index"/><xsl:with-param name="question">Kill the request this collection serves?</xsl:with-param></xsl:call-template></xsl:if>
  <form method="post" action="Tavrik_SetEnabled" class="inline">
    <input type="hidden" name="Tavrik_Pool" value="{$pool}"/><input type="hidden" name="ModuleIndex" value="{Index}"/>
    <input type="hidden" name="ModuleStatus"><xsl:attribute name="value"><xsl:choose><xsl:when test="ENABLED = 'True'">0</xsl:when><xsl:otherwise>1</xsl:otherwise></xsl:choose></xsl:attribute></input>
    <input type="submit"><xsl:attribute name="value"><xsl:choose><xsl:when test="ENABLED = 'True'">Disable</xsl:when><xsl:otherwise>Enable</xsl:otherwise></xsl:choose></xsl:attribute></input>
  </form>
  <xsl:choose>
    <xsl:when test="SUSPENDED = 'True'"><xsl:call-template name="operation"><xsl:with-param name="action">Tavrik_ResumeModule</xsl:with-param><xsl:with-param name="label">Resume</xsl:with-param><xsl:with-param name="pool" select="$pool"/><xsl:with-param name="index" select="Index"/></xsl:call-template></xsl:when>
    <xsl:otherwise><xsl:call-template name="operation"><xsl:with-param name="action">Tavrik_SuspendModule</xsl:with-param><xsl:with-param name="label">Suspend</xsl:with-param><xsl:with-param name="pool" select="$pool"/><xsl:with-param name="index" select="Index"/></xsl:call-template></xsl:otherwise>
  </xsl:choose>
  <xsl:call-template name="operation"><xsl:with-param name="action">Tavrik_KillModule</xsl:with-param><xsl:with-param name="label">Remove</xsl:with-param><xsl:with-param name="pool" select="$pool"/><xsl:with-param name="index" select="Index"/></xsl:call-template>
</td>
</tr>
</xsl:for-each>
</table>
<form method="post" action="Tavrik_AddNewModule" class="inline">
  <input type="hidden" name="Tavrik_Pool" value="{$pool}"/><input type="submit" value="Add a collection"/>
</form>
<h4>Waiting requests: <xsl:call-template name="figure"><xsl:with-param name="value" select="WAITINGS/@RowCount"/></xsl:call-template></h4>
<xsl:if test="WAITINGS/WAITING">
<table class="waiting">
<tr><th>Number</th><th>Client</th><th>Action</th><th>Waited</th><th>At most</th><th></th></tr>
<xsl:for-each select="WAITINGS/WAITING">
<tr><td><xsl:value-of select="WAITING_INDEX"/></td><td><xsl:value-of select="CLIENT_NAME"/> <xsl:value-of select="CLIENT_KILLED"/></td>
<td><xsl:value-of select="PATH"/></td><td><xsl:value-of select="CUR_WAITING"/></td><td><xsl:value-of select="MAX_WAITING"/></td>
<td><form method="post" action="Tavrik_KillWaitingRequest" class="inline" onsubmit="return confirm('Kill this waiting request?')">
  <input type="hidden" name="Tavrik_Pool" value="{$pool}"/><input type="hidden" name="WAITING_INDEX" value="{WAITING_INDEX}"/>
  <input type="submit" value="Kill"/></form></td></tr>
</xsl:for-each>
</table>
<form method="post" action="Tavrik_KillWaitingRequest" class="inline" onsubmit="return confirm('Kill every waiting request of this pool?')">
  <input type="hidden" name="Tavrik_Pool" value="{$pool}"/><input type="hidden" name="KillAll" value="True"/>
  <input type="submit" value="Kill all waiting"/>
</form>
</xsl:if>
</div>
</xsl:for-each>

<xsl:if test="/*/Plugins">
<h2>Plug-ins</h2>
<ul><xsl:for-each select="/*/Plugins/Plugin"><li><xsl:value-of select="Name"/><xsl:text> </xsl:text><xsl:call-template name="date"><xsl:with-param name="value" select="PluginDate"/></xsl:call-template></li></xsl:for-each></ul>
</xsl:if>
</body>
</html>
</xsl:template>

<!-- A button that posts one operation on one collection. -->
<xsl:template name="operation">
  <xsl:param name="action"/><xsl:param name="label"/><xsl:param name="pool"/><xsl:param name="index"/><xsl:param name="question"/>
  <form method="post" action="{$action}" class="inline">
    <xsl:if test="string($question)"><xsl:attribute name="onsubmit">return confirm('<xsl:value-of select="$question"/>')</xsl:attribute></xsl:if>
    <input type="hidden" name="Tavrik_Pool" value="{$pool}"/><input type="hidden" name="MODULE_INDEX" value="{$index}"/>
    <input type="submit" value="{$label}"/>
  </form>
</xsl:template>
</xsl:stylesheet>
