/*
 * Walks a fixed key table rather than Params, so entries under other names are left out and the
 * output order does not depend on the list's.
 */
#include "data_access/DacPostgreSQLConnInfo.h"

#include "platform/win/WideStrings.h"

WideString PgConnInfoValue(std::u16string_view value) {
  WideString s = u"'";
  for (char16_t c : value) {
    // The backslash goes in before the character it protects: a'b\c becomes 'a\'b\\c'.
    if (c == u'\'' || c == u'\\') s += u'\\';
    s += c;
  }
  return s + u"'";
}

WideString BuildPgConnInfo(const TWideStrings& params) {
  static const char16_t* const kKeys[] = {u"host",       u"hostaddr",        u"port",    u"dbname",  u"user",
                                          u"password",   u"connect_timeout", u"options", u"sslmode", u"requiressl",
                                          u"krbsrvname", u"service"};
  WideString info;
  for (const char16_t* key : kKeys) {
    int index = params.IndexOfName(key);
    if (index < 0) continue;
    WideString value = params.GetValueFromIndex(index);
    if (value.empty()) continue;
    info += params.GetName(index) + u"=" + PgConnInfoValue(value) + u" ";
  }
  return info;
}
