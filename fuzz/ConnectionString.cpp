// OLE DB connection strings: the parser, and a value quoted for it, which
// must read back unchanged.
#include <cstdlib>

#include "fuzz/FuzzTarget.h"
#include "platform/ado/ConnectionString.h"

TAVRIK_FUZZ_TARGET(ConnectionString) {
  fuzz::Input in(Data, Size);
  const bool utf8 = in.Bool();
  const std::string value = in.Piece();
  const std::string text = in.Rest();
  const WideString wide = utf8 ? Utf8ToWide(text) : AnsiToWide(text);
  ado::ConnectionString parsed(wide);
  for (const auto& [key, item] : parsed.Items()) {
    if (!parsed.Has(key)) std::abort();
    (void)parsed.Value(key);
  }
  (void)parsed.Value(u"Provider", u"none");

  const WideString v = AnsiToWide(value);
  ado::ConnectionString back(u"Provider=x;Data Source=" + ado::QuoteConnectionValue(v) + u";Mode=1");
  if (back.Value(u"Data Source") != v || back.Value(u"Mode") != u"1") std::abort();
}
