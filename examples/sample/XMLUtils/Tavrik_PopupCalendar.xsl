<?xml version="1.0" encoding="UTF-8"?>
<!-- The popup calendar of Tavrik_PopupCalendar: one month, with steps to the
     months and years around it. A click on a day writes the date into the
     field Tavrik_FieldName of the form Tavrik_HTMLForm of the page that
     opened the popup, or hands it to that page's function
     Tavrik_CallbackFunction. The names travel as data attributes and are
     looked up by the script; they are never pasted into script text. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
<xsl:output method="html" encoding="UTF-8"/>
<xsl:variable name="params" select="//PARAMS"/>
<xsl:variable name="calendar" select="//Calendar[1]"/>
<xsl:variable name="steps" select="//DateSteps[1]"/>
<xsl:template name="step">
<xsl:param name="id"/><xsl:param name="date"/><xsl:param name="label"/>
<a id="{$id}" href="Tavrik_PopupCalendar?Tavrik_DateValue={$date}&amp;Tavrik_HTMLForm={$params/Tavrik_HTMLForm}&amp;Tavrik_CallbackFunction={$params/Tavrik_CallbackFunction}&amp;Tavrik_FieldName={$params/Tavrik_FieldName}&amp;Tavrik_EndFieldName={$params/Tavrik_EndFieldName}&amp;Tavrik_PopID={$params/Tavrik_PopID}&amp;Tavrik_AutoResize={$params/Tavrik_AutoResize}"><xsl:value-of select="$label"/></a>
</xsl:template>
<xsl:template match="/">
<html>
<head><title><xsl:value-of select="$calendar/@MonthName"/>&#160;<xsl:value-of select="$calendar/@Year"/></title>
<style>
body { font-family: sans-serif; margin: 0.5em; }
table { border-collapse: collapse; }
td, th { width: 2em; text-align: right; padding: 0.15em 0.3em; }
td.day { cursor: pointer; }
td.day:hover { background: #def; }
td.out { color: #bbb; }
td.today { background: #fd6; font-weight: bold; }
.steps a { margin: 0 0.3em; text-decoration: none; }
</style>
</head>
<body id="popup" data-form="{$params/Tavrik_HTMLForm}" data-callback="{$params/Tavrik_CallbackFunction}"
      data-field="{$params/Tavrik_FieldName}" data-endfield="{$params/Tavrik_EndFieldName}"
      data-popid="{$params/Tavrik_PopID}" data-autoresize="{$params/Tavrik_AutoResize}">
<div class="steps">
<xsl:call-template name="step"><xsl:with-param name="id">prevyear</xsl:with-param><xsl:with-param name="date" select="$steps/PrevYear"/><xsl:with-param name="label">&#171;</xsl:with-param></xsl:call-template>
<xsl:call-template name="step"><xsl:with-param name="id">prevmonth</xsl:with-param><xsl:with-param name="date" select="$steps/PrevMonth"/><xsl:with-param name="label">&#8249;</xsl:with-param></xsl:call-template>
<b id="month"><xsl:value-of select="$calendar/@MonthName"/>&#160;<xsl:value-of select="$calendar/@Year"/></b>
<xsl:call-template name="step"><xsl:with-param name="id">nextmonth</xsl:with-param><xsl:with-param name="date" select="$steps/NextMonth"/><xsl:with-param name="label">&#8250;</xsl:with-param></xsl:call-template>
<xsl:call-template name="step"><xsl:with-param name="id">nextyear</xsl:with-param><xsl:with-param name="date" select="$steps/NextYear"/><xsl:with-param name="label">&#187;</xsl:with-param></xsl:call-template>
</div>
<table id="days">
<tr class="daynames"><xsl:for-each select="//DayNames[1]/Day"><th><xsl:value-of select="."/></th></xsl:for-each></tr>
<xsl:for-each select="$calendar/Cell[DayOfWeek = '1']">
<tr>
<xsl:for-each select=". | following-sibling::Cell[position() &lt; 7]">
<td data-date="{Date}">
<xsl:attribute name="class">day<xsl:if test="@IsInSelectedMonth = '0'"> out</xsl:if><xsl:if test="@Today"> today</xsl:if></xsl:attribute>
<xsl:value-of select="number(Day)"/>
</td>
</xsl:for-each>
</tr>
</xsl:for-each>
</table>
<script>
(function () {
  var settings = document.getElementById('popup').dataset;
  function choose(date) {
    var opener = window.opener || window.parent;
    if (opener &amp;&amp; opener !== window) {
      var callback = settings.callback ? opener[settings.callback] : null;
      if (typeof callback === 'function') {
        callback(date, settings.field, settings.endfield, settings.popid);
      } else if (settings.form &amp;&amp; settings.field) {
        var form = opener.document.forms[settings.form];
        if (form &amp;&amp; form.elements[settings.field]) form.elements[settings.field].value = date;
      }
    }
    document.title = date;
    if (window.opener) window.close();
  }
  var cells = document.querySelectorAll('td.day');
  for (var i = 0; i &lt; cells.length; i++)
    cells[i].addEventListener('click', function () { choose(this.getAttribute('data-date')); });
  if (settings.autoresize === '1' &amp;&amp; window.opener)
    window.resizeTo(document.body.scrollWidth + 40, document.body.scrollHeight + 80);
})();
</script>
</body>
</html>
</xsl:template>
</xsl:stylesheet>
