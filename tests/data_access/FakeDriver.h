// An in-memory driver for the tests of the data access components. One
// process-wide server holds tables and a log of what the connections did;
// each driver database is one connection ("c1", "c2", ...). The server can
// be taken down to imitate a lost connection.
//
// Statements understood (after parameter rewriting):
//   SELECT * FROM T [WHERE C = ?]
//   INSERT INTO T VALUES (?, ...)
//   DELETE FROM T
//   anything starting with FAIL raises "Syntax error"
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "data_access/DacDriver.h"

struct FakeTable {
  std::vector<WideString> Columns;
  std::vector<WideString> Types;
  std::vector<std::vector<WideString>> Rows;
};

struct FakeServer {
  std::map<WideString, FakeTable> Tables;  // by upper-cased name
  std::vector<std::string> Log;            // "c1 open", "c2 begin", "c1 exec INSERT ..."
  bool Down = false;
  bool TransactionsOff = false;
  // Queries fail GetParamNoAsString and GetParamAsString, as some drivers do.
  bool NoParamReads = false;
  WideString RejectValue = u"\x01";  // a parameter value the driver refuses
  int NextConnection = 0;

  static FakeServer& Get();
  void Reset();
  FakeTable& Table(const WideString& name) { return Tables[UpperW(name)]; }
  // Log lines that start with prefix.
  std::vector<std::string> LogOf(const std::string& prefix) const;
  bool Logged(const std::string& line) const;
};

// A fresh server with the fake registered as "Fake" and the table T (ID
// INTEGER, NAME VARCHAR(50)) holding the rows 1 one .. 4 four.
void ResetFakeServer();
// The message of what f raises; "no exception" when it returns. With the
// class name in front when withClass is set.
std::string ErrorOf(const std::function<void()>& f, bool withClass = false);

// Registers the fake under the middleware name (default "Fake"); TakesList:
// as a built-in driver that takes its parameters as the list
// (IDacParamList), else through SetParams' comma text only.
void RegisterFakeDriver(const WideString& middleware = u"Fake", bool takesList = false);

// Registers the fake as an outside driver in the class registry, under the
// program identifiers LibDac<M>.Dac<M>Database and LibDac<M>.Dac<M>Query.
void RegisterFakeOutsideDriver(const WideString& middleware);

// The connection number of a driver database of the fake ("c3" -> 3); 0 for none.
int FakeConnectionId(IDacDatabase* database);
// The number of the connection a fake driver query is bound to; 0 when unbound.
int FakeQueryConnection(IDacQuery* query);
// The SQL text a fake driver query last received through SetSQL.
WideString FakeQueryReceivedSQL(IDacQuery* query);
// The parameters a fake connection was last given: as the list, or as
// comma text (its items, read keeping every character).
struct FakeParamsGiven {
  bool AsList = false;
  std::vector<WideString> Items;
};
FakeParamsGiven FakeParams(IDacDatabase* database);
// The nesting level of a fake connection.
int FakeLevel(IDacDatabase* database);
