// TDacOwnConnection: a connection of its own to one data source, for the
// framework's tables that several hosts share (the ID blocks, the
// asynchronous queue). Statements run one at a time under its lock; every
// value goes in as a bound parameter, never into the statement's text. A
// connection that fails is probed, and the next use opens it again.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "data_access/DacDatabase.h"
#include "data_access/DacQuery.h"

class TDacOwnConnection {
 public:
  // The values of a statement's parameters, by name (":Name" in its text).
  using TValues = std::vector<std::pair<WideString, WideString>>;
  using TRows = std::vector<std::vector<WideString>>;

  TDacOwnConnection(const WideString& Middleware, const TWideStrings& Params);
  ~TDacOwnConnection();
  TDacOwnConnection(const TDacOwnConnection&) = delete;
  TDacOwnConnection& operator=(const TDacOwnConnection&) = delete;

  const WideString& Middleware() const { return FMiddleware; }
  // The server's kind from the middleware and its parameters: "PostgreSQL",
  // "MySQL" (MariaDB too) or "SQLite".
  const WideString& Dialect() const { return FDialect; }

  // Runs Work under the lock with the connection open, inside one
  // transaction: committed when Work returns, rolled back when it raises.
  void Transaction(const std::function<void()>& work);
  // Inside Transaction (or alone, under the lock, as its own transaction).
  void Exec(const WideString& SQL, const TValues& Values = {});
  TRows Rows(const WideString& SQL, const TValues& Values = {});

 private:
  TDacQuery& Statement(const WideString& SQL, const TValues& Values);
  void EnsureOpen();

  std::recursive_mutex FLock;
  WideString FMiddleware;
  WideString FDialect;
  TDacDatabase FDatabase;
  std::map<WideString, std::unique_ptr<TDacQuery>> FStatements;
  int FDepth = 0;  // Transaction levels entered
};
