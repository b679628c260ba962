/*
 * Keeps one connection, opened on first use, and a cache of prepared statements, one for each SQL
 * text, and runs work on them in transactions under a recursive lock. Exec and Rows go through
 * Transaction, which opens the connection and begins the transaction at the outermost level, and
 * then through Statement, which finds or prepares the query and sets its values.
 */
#include "data_access/DacOwnConnection.h"

#include "foundation/Errors.h"
#include "platform/win/Text.h"

namespace {

WideString DialectOf(const WideString& middleware, const TWideStrings& params) {
  const WideString kind = UpperW(middleware);
  if (kind.find(u"POSTGRE") != WideString::npos || kind == u"PG" || kind == u"PQ") return u"PostgreSQL";
  if (kind.find(u"MYSQL") != WideString::npos || kind.find(u"MARIA") != WideString::npos) return u"MySQL";
  // A generic middleware names no server, so the connection string is asked next.
  const WideString connection = UpperW(params.GetValue(u"ConnectionString"));
  if (connection.find(u"POSTGRE") != WideString::npos) return u"PostgreSQL";
  if (connection.find(u"MYSQL") != WideString::npos || connection.find(u"MARIA") != WideString::npos) return u"MySQL";
  return u"SQLite";
}

}  // namespace

TDacOwnConnection::TDacOwnConnection(const WideString& Middleware, const TWideStrings& Params)
    : FMiddleware(Middleware), FDialect(DialectOf(Middleware, Params)) {
  FDatabase.SetName(u"TavrikOwnConnection");
  FDatabase.SetMiddleware(Middleware);
  FDatabase.SetParams(Params);
}

TDacOwnConnection::~TDacOwnConnection() {
  // The statements refer to the database, so they go first.
  FStatements.clear();
  try {
    FDatabase.Close();
  } catch (...) {
    TraceSwallowed(u"TDacOwnConnection", u"Destroy - Close");
  }
}

void TDacOwnConnection::EnsureOpen() {
  if (!FDatabase.GetConnected()) FDatabase.Open();
}

void TDacOwnConnection::Transaction(const std::function<void()>& work) {
  std::lock_guard<std::recursive_mutex> lock(FLock);
  // An inner call joins the open transaction, and only the outermost level commits or rolls back.
  if (FDepth > 0) {
    work();
    return;
  }
  EnsureOpen();
  FDatabase.StartTransaction();
  // Counted after the start succeeded, so a failed start leaves the depth at 0.
  ++FDepth;
  try {
    work();
  } catch (...) {
    --FDepth;
    try {
      FDatabase.Rollback();
    } catch (...) {
      FDatabase.CheckConnection();
    }
    // The inner handler is done by now, so this rethrows the error from work, not that of the
    // rollback.
    throw;
  }
  --FDepth;
  FDatabase.Commit();
}

TDacQuery& TDacOwnConnection::Statement(const WideString& SQL, const TValues& Values) {
  std::unique_ptr<TDacQuery>& statement = FStatements[SQL];
  if (!statement) {
    statement = std::make_unique<TDacQuery>();
    // The subscript above has already added the entry, so numbering starts at 1.
    statement->SetName(u"TavrikOwnStatement" + IntToStrW(int64_t(FStatements.size())));
    statement->SetDatabase(&FDatabase);
    statement->SQL().SetText(SQL);
  }
  if (!statement->Prepared()) statement->Prepare();
  for (const auto& [name, value] : Values) statement->SetParamAsString(name, value);
  return *statement;
}

void TDacOwnConnection::Exec(const WideString& SQL, const TValues& Values) {
  Transaction([&] { Statement(SQL, Values).ExecSQL(); });
}

TDacOwnConnection::TRows TDacOwnConnection::Rows(const WideString& SQL, const TValues& Values) {
  TRows rows;
  Transaction([&] {
    TDacQuery& query = Statement(SQL, Values);
    CloseAfter(&query, [&] {
      query.Open();
      const int32_t count = query.FieldCount();
      for (; !query.Eof(); query.Next()) {
        std::vector<WideString>& row = rows.emplace_back();
        for (int32_t i = 0; i < count; ++i) row.push_back(query.GetFieldNoAsString(i));
      }
    });
  });
  return rows;
}
