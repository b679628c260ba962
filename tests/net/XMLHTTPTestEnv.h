// The loopback servers of the HTTP client tests (scripts/servers/nginx.sh
// and squid.sh) and small helpers around them.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "net/XMLHTTP.h"
#include "tests/common/Missing.h"

inline std::string EnvText(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

inline WideString HttpBase() { return W("http://127.0.0.1:" + EnvText("TAVRIK_HTTP_PORT")); }

#define REQUIRE_NGINX()                                                                                    \
  do {                                                                                                     \
    if (EnvText("TAVRIK_HTTP_PORT").empty())                                                               \
      TAVRIK_MISSING() << "TAVRIK_HTTP_PORT is not set (nginx test server not running; use scripts/test)"; \
  } while (0)

#define REQUIRE_SQUID()                                                                                    \
  do {                                                                                                     \
    if (EnvText("TAVRIK_PROXY_PORT").empty())                                                              \
      TAVRIK_MISSING() << "TAVRIK_PROXY_PORT is not set (squid test proxy not running; use scripts/test)"; \
  } while (0)

// Collects the four log events of an object.
struct TLogCapture {
  std::vector<WideString> Errors, Infos, Debugs;
  explicit TLogCapture(TXMLHTTP& http) {
    http.OnLogError = [this](TXMLHTTP*, const WideString& t) { Errors.push_back(t); };
    http.OnLogInfo = [this](TXMLHTTP*, const WideString& t) { Infos.push_back(t); };
    http.OnLogDebug = [this](TXMLHTTP*, const WideString& t) { Debugs.push_back(t); };
  }
  static bool Has(const std::vector<WideString>& lines, const WideString& text) {
    for (const WideString& l : lines)
      if (l.find(text) != WideString::npos) return true;
    return false;
  }
  WideString AllDebug() const {
    WideString all;
    for (const WideString& l : Debugs) all += l + u"\n";
    return all;
  }
};

// Places a file in the folder nginx serves; false when there is none.
inline bool ServeFile(const std::string& name, const std::string& content) {
  std::string root = EnvText("TAVRIK_HTTP_ROOT");
  if (root.empty()) return false;
  std::ofstream f(root + "/" + name, std::ios::binary);
  f << content;
  return bool(f);
}

// The message of the exception fn raises ("" when none).
template <typename Fn>
WideString RaisedMessage(Fn fn) {
  try {
    fn();
  } catch (const Exception& e) {
    return e.Message();
  }
  return WideString();
}
