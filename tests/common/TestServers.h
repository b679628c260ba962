// The database servers scripts/test starts (scripts/servers), for the tests
// that run on each of them: their middleware and the data source
// parameters their variables give.
#pragma once

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct TTestServer {
  const char* Name;        // "PostgreSQL", "MariaDB"
  const char* Middleware;  // as a DataSource names it
  std::vector<std::pair<const char*, const char*>> Params;  // parameter, the variable holding its value

  // The variable that is set when the server runs.
  const char* Variable() const { return Params[0].second; }
  bool Running() const { return !Value(Variable()).empty(); }
  // Name=value lines of the parameters.
  std::vector<std::pair<std::string, std::string>> Values() const {
    std::vector<std::pair<std::string, std::string>> values;
    for (const auto& [name, variable] : Params) values.emplace_back(name, Value(variable));
    return values;
  }
  static std::string Value(const char* variable) {
    const char* v = std::getenv(variable);
    return v ? v : "";
  }
};

inline const std::vector<TTestServer>& TestServers() {
  static const std::vector<TTestServer> servers{{"PostgreSQL",
                                                 "PostgreSQL",
                                                 {{"host", "TAVRIK_PG_HOST"},
                                                  {"port", "TAVRIK_PG_PORT"},
                                                  {"dbname", "TAVRIK_PG_DB"},
                                                  {"user", "TAVRIK_PG_USER"},
                                                  {"password", "TAVRIK_PG_PASSWORD"}}},
                                                {"MariaDB",
                                                 "MySQL",
                                                 {{"Host", "TAVRIK_MYSQL_HOST"},
                                                  {"Port", "TAVRIK_MYSQL_PORT"},
                                                  {"Database", "TAVRIK_MYSQL_DB"},
                                                  {"User", "TAVRIK_MYSQL_USER"},
                                                  {"Password", "TAVRIK_MYSQL_PASSWORD"}}}};
  return servers;
}

}  // namespace testsupport
