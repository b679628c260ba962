#include "app_server/SharedSecurityStore.h"

#include <chrono>

#include "data_access/DacDatabase.h"
#include "data_access/DacQuery.h"
#include "foundation/Errors.h"
#include "foundation/XMLHelpers.h"
#include "platform/win/Exceptions.h"
#include "platform/win/Format.h"
#include "platform/win/WideStrings.h"

namespace {

constexpr const char16_t* kSessionsTable =
    u"CREATE TABLE IF NOT EXISTS TAVRIK_SESSIONS (SESSION_ID VARCHAR(64) PRIMARY KEY, USER_NAME VARCHAR(256) NOT "
    u"NULL, USER_ID VARCHAR(256) NOT NULL, EXPIRES BIGINT NOT NULL, REMOTE_HOST VARCHAR(256), HOST_NAME "
    u"VARCHAR(256), LAST_USE BIGINT NOT NULL)";
constexpr const char16_t* kThrottleTable =
    u"CREATE TABLE IF NOT EXISTS TAVRIK_LOGIN_THROTTLE (USER_NAME VARCHAR(256) NOT NULL, ADDRESS VARCHAR(256) NOT "
    u"NULL, FAILURES INTEGER NOT NULL, LAST_TRY BIGINT NOT NULL, WAIT_UNTIL BIGINT NOT NULL, PRIMARY KEY (USER_NAME, "
    u"ADDRESS))";
// A session's last use is written again once it is older than this (s).
constexpr int64_t kLastUseStep = 60;

int64_t Number(const WideString& text) {
  int64_t value = 0;
  return TryStrToInt64W(TrimW(text), value) ? value : 0;
}

}  // namespace

int64_t UnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TSharedSecurityStore::TSharedSecurityStore(IXMLCursor* Config, const WideString& DataSource) {
  const WideString context = u"TSharedSecurityStore - the data source " + DataSource;
  TComPtr<IXMLCursor> element;
  if (Config)
    for (TComPtr<IXMLCursor> e = Config->Select(u"/*/DataSource"); !e->GetEOF(); e->Next())
      if (SameTextW(TrimW(e->GetValue(u"Name")), TrimW(DataSource))) {
        element = e->Select(u".");
        break;
      }
  if (!element) throw Exception(context + u" is not in the configuration");
  const WideString middleware = UpperW(TrimW(element->GetValue(u"Middleware")));
  TWideStrings params;
  if (TComPtr<IXMLCursor> list = element->Select(u"Params"); !list->GetEOF()) ParamsXMLToStrings(params, list.get());
  if (middleware == u"POSTGRESQL") FEngine = TEngine::PostgreSQL;
  else if (middleware == u"MYSQL") FEngine = TEngine::MariaDB;
  else if (middleware == u"ADO" && UpperW(params.GetValue(u"ConnectionString")).find(u"SQLITE") != WideString::npos)
    FEngine = TEngine::SQLite;
  else
    throw Exception(context + u" is neither PostgreSQL, MySQL nor an SQLite database of ADO");
  FDatabase = std::make_unique<TDacDatabase>();
  FDatabase->SetMiddleware(element->GetValue(u"Middleware"));
  FDatabase->SetParams(params);
}

TSharedSecurityStore::~TSharedSecurityStore() {
  try {
    if (FDatabase) FDatabase->Close();
  } catch (...) {
    TraceSwallowed(u"TSharedSecurityStore", u"Destroy - Close");
  }
}

void TSharedSecurityStore::Run(const WideString& Sql,
                               std::initializer_list<std::pair<const char16_t*, WideString>> Params,
                               const std::function<void(TDacQuery&)>& Row) {
  if (!FDatabase->Connected()) FDatabase->Open();
  TDacQuery query;
  query.SetDatabase(FDatabase.get());
  query.SQL().SetText(Sql);
  query.Prepare();
  for (const auto& [name, value] : Params) query.SetParamAsString(name, value);
  if (!Row) {
    query.ExecSQL();
    return;
  }
  CloseAfter(&query, [&] {
    for (query.Open(); !query.Eof(); query.Next()) Row(query);
  });
}

void TSharedSecurityStore::InTransaction(const std::function<void()>& Work) {
  AddFailureContext(
      [&] {
        if (!FDatabase->Connected()) FDatabase->Open();
        if (!FTablesReady) EnsureTables();
        FDatabase->StartTransaction();
        Work();
        FDatabase->Commit();
      },
      [&] {
        // What the failed statement left open is undone; the next use connects again.
        try {
          FDatabase->Rollback();
        } catch (...) {
        }
        try {
          FDatabase->Close();
        } catch (...) {
        }
        ReRaiseCurrentWithContext(u"TSharedSecurityStore");
      });
}

void TSharedSecurityStore::EnsureTables() {
  for (const char16_t* ddl : {kSessionsTable, kThrottleTable}) {
    try {
      Run(ddl, {});
    } catch (const Exception&) {
      // Another host may have created it at the same moment: it is there then.
      if (FEngine == TEngine::PostgreSQL) FDatabase->Rollback();
      Run(WideString(u"SELECT COUNT(*) FROM ") + (ddl == kSessionsTable ? u"TAVRIK_SESSIONS" : u"TAVRIK_LOGIN_THROTTLE"),
          {}, [](TDacQuery&) {});
    }
  }
  FTablesReady = true;
}

void TSharedSecurityStore::OpenSession(const WideString& Digest, const WideString& UserName,
                                       const WideString& UserID, int64_t Expires, const WideString& RemoteHost,
                                       const WideString& HostName) {
  std::lock_guard lock(FLock);
  const WideString now = IntToStrW(UnixSeconds());
  InTransaction([&] {
    Run(u"DELETE FROM TAVRIK_SESSIONS WHERE EXPIRES < :now", {{u"now", now}});
    Run(u"INSERT INTO TAVRIK_SESSIONS (SESSION_ID, USER_NAME, USER_ID, EXPIRES, REMOTE_HOST, HOST_NAME, LAST_USE) "
        u"VALUES (:id, :name, :userid, :expires, :remote, :host, :now)",
        {{u"id", Digest},
         {u"name", UpperW(UserName)},
         {u"userid", UserID},
         {u"expires", IntToStrW(Expires)},
         {u"remote", RemoteHost},
         {u"host", HostName},
         {u"now", now}});
  });
}

std::optional<TSharedSecurityStore::TSession> TSharedSecurityStore::FindSession(const WideString& Digest,
                                                                                int64_t Now) {
  if (Digest.empty()) return std::nullopt;
  std::lock_guard lock(FLock);
  std::optional<TSession> found;
  InTransaction([&] {
    int64_t lastUse = 0;
    Run(u"SELECT USER_NAME, USER_ID, EXPIRES, LAST_USE FROM TAVRIK_SESSIONS WHERE SESSION_ID = :id", {{u"id", Digest}},
        [&](TDacQuery& row) {
          found = TSession{row.GetFieldNoAsString(0), row.GetFieldNoAsString(1), Number(row.GetFieldNoAsString(2))};
          lastUse = Number(row.GetFieldNoAsString(3));
        });
    if (found && found->Expires < Now) {
      Run(u"DELETE FROM TAVRIK_SESSIONS WHERE SESSION_ID = :id", {{u"id", Digest}});
      found.reset();
    } else if (found && Now - lastUse >= kLastUseStep) {
      Run(u"UPDATE TAVRIK_SESSIONS SET LAST_USE = :now WHERE SESSION_ID = :id",
          {{u"now", IntToStrW(Now)}, {u"id", Digest}});
    }
  });
  return found;
}

void TSharedSecurityStore::EndSession(const WideString& Digest) {
  if (Digest.empty()) return;
  std::lock_guard lock(FLock);
  InTransaction([&] { Run(u"DELETE FROM TAVRIK_SESSIONS WHERE SESSION_ID = :id", {{u"id", Digest}}); });
}

int64_t TSharedSecurityStore::CountSessions(int64_t Now) {
  std::lock_guard lock(FLock);
  int64_t count = 0;
  InTransaction([&] {
    Run(u"SELECT COUNT(*) FROM TAVRIK_SESSIONS WHERE EXPIRES >= :now", {{u"now", IntToStrW(Now)}},
        [&](TDacQuery& row) { count = Number(row.GetFieldNoAsString(0)); });
  });
  return count;
}

int64_t TSharedSecurityStore::Admit(const WideString& Name, const WideString& Address, int64_t Now,
                                    int64_t ForgetMs, const std::function<int64_t(size_t)>& DelayMs) {
  std::lock_guard lock(FLock);
  int64_t wait = 0;
  const std::initializer_list<std::pair<const char16_t*, WideString>> pair = {{u"name", Name}, {u"address", Address}};
  InTransaction([&] {
    // The pair's row exists, and this transaction holds it until it ends:
    // tries of one pair on any host are admitted one after the other.
    const WideString insert =
        FEngine == TEngine::PostgreSQL
            ? u"INSERT INTO TAVRIK_LOGIN_THROTTLE (USER_NAME, ADDRESS, FAILURES, LAST_TRY, WAIT_UNTIL) "
              u"VALUES (:name, :address, 0, 0, 0) ON CONFLICT DO NOTHING"
            : WideString(FEngine == TEngine::MariaDB ? u"INSERT IGNORE" : u"INSERT OR IGNORE") +
                  u" INTO TAVRIK_LOGIN_THROTTLE (USER_NAME, ADDRESS, FAILURES, LAST_TRY, WAIT_UNTIL) "
                  u"VALUES (:name, :address, 0, 0, 0)";
    Run(insert, pair);
    int64_t failures = 0, lastTry = 0, until = 0;
    Run(WideString(u"SELECT FAILURES, LAST_TRY, WAIT_UNTIL FROM TAVRIK_LOGIN_THROTTLE "
                   u"WHERE USER_NAME = :name AND ADDRESS = :address") +
            (FEngine == TEngine::SQLite ? u"" : u" FOR UPDATE"),
        pair, [&](TDacQuery& row) {
          failures = Number(row.GetFieldNoAsString(0));
          lastTry = Number(row.GetFieldNoAsString(1));
          until = Number(row.GetFieldNoAsString(2));
        });
    if (Now < until) {
      wait = until - Now;
      return;
    }
    if (Now - lastTry > ForgetMs) failures = 0;
    ++failures;
    const int64_t delay = DelayMs(size_t(failures));
    Run(u"UPDATE TAVRIK_LOGIN_THROTTLE SET FAILURES = :failures, LAST_TRY = :now, WAIT_UNTIL = :until "
        u"WHERE USER_NAME = :name AND ADDRESS = :address",
        {{u"failures", IntToStrW(failures)},
         {u"now", IntToStrW(Now)},
         {u"until", IntToStrW(delay > 0 ? Now + delay : 0)},
         {u"name", Name},
         {u"address", Address}});
  });
  // Pairs nobody tried for long go, outside the pair's transaction.
  InTransaction([&] {
    Run(u"DELETE FROM TAVRIK_LOGIN_THROTTLE WHERE LAST_TRY < :old AND WAIT_UNTIL < :now",
        {{u"old", IntToStrW(Now - ForgetMs)}, {u"now", IntToStrW(Now)}});
  });
  return wait;
}

void TSharedSecurityStore::Succeeded(const WideString& Name, const WideString& Address) {
  std::lock_guard lock(FLock);
  InTransaction([&] {
    Run(u"DELETE FROM TAVRIK_LOGIN_THROTTLE WHERE USER_NAME = :name AND ADDRESS = :address",
        {{u"name", Name}, {u"address", Address}});
  });
}
