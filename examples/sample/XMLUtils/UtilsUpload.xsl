<?xml version="1.0" encoding="UTF-8"?>
<!-- A page to try the utility module: a file sent with its progress page
     beside it, and the calendars. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
<xsl:output method="html" encoding="UTF-8"/>
<xsl:template match="/">
<html>
<head><title>Utilities</title>
<style>
body { font-family: sans-serif; margin: 2em; }
iframe { border: 1px solid #ccc; width: 32em; height: 9em; display: block; margin-top: 1em; }
</style>
</head>
<body>
<h1>Utilities</h1>
<form id="upload" method="post" enctype="multipart/form-data" target="result">
<label>File <input type="file" name="File1" id="file"/></label>
<input type="submit" value="Send" id="send"/>
</form>
<iframe name="progress" id="progress" title="Progress"></iframe>
<iframe name="result" id="result" title="Result"></iframe>
<p><a href="Tavrik_Calendar">Calendar of this year</a> |
<a href="Tavrik_PopupCalendar" target="_blank">Popup calendar</a> |
<a href="Tavrik_GetUserAgent">Your browser</a></p>
<script>
document.getElementById('upload').addEventListener('submit', function () {
  var id = 'U' + Date.now() + Math.floor(Math.random() * 1000000);
  this.action = 'Tavrik_UploadFile?Tavrik_RequestID=' + id;
  // The page attaches once the upload has begun.
  setTimeout(function () {
    document.getElementById('progress').src = 'Tavrik_UploadProgress?Tavrik_RequestID=' + id;
  }, 200);
});
</script>
</body>
</html>
</xsl:template>
</xsl:stylesheet>
