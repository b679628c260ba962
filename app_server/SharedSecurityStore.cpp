#include "app_server/SharedSecurityStore.h"

#include <chrono>
#include <thread>

#include "app_server/XMLCollectionConfig.h"
#include "data_access/DacDatabase.h"
#include "data_access/DacQuery.h"
#include "data_access/DataSourceDefinition.h"
#include "foundation/Errors.h"
#include "foundation/Stats.h"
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
constexpr const char16_t* kHostStatsTable =
    u"CREATE TABLE IF NOT EXISTS TAVRIK_HOST_STATS (HOST_NAME VARCHAR(256) PRIMARY KEY, STARTED VARCHAR(32) NOT NULL, "
    u"REQUESTS BIGINT NOT NULL, TOTAL_TICKS BIGINT NOT NULL, UPDATED BIGINT NOT NULL)";
// Tries of a transaction before its failure goes on.
constexpr int kAttempts = 4;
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
  const std::shared_ptr<const std::vector<TDataSourceDefinition>> sources =
      Config ? DataSourcesOf(Config) : std::make_shared<const std::vector<TDataSourceDefinition>>();
  const TDataSourceDefinition* source = FindDataSourceDefinition(*sources, TrimW(DataSource));
  if (!source) throw Exception(context + u" is not in the configuration");
  const WideString middleware = UpperW(source->Middleware);
  TWideStrings params;
  source->FillParams(params);
  if (middleware == u"POSTGRESQL") FEngine = TEngine::PostgreSQL;
  else if (middleware == u"MYSQL") FEngine = TEngine::MariaDB;
  else if (middleware == u"ADO" && UpperW(params.GetValue(u"ConnectionString")).find(u"SQLITE") != WideString::npos)
    FEngine = TEngine::SQLite;
  else throw Exception(context + u" is neither PostgreSQL, MySQL nor an SQLite database of ADO");
  FDatabase = std::make_unique<TDacDatabase>();
  FDatabase->SetMiddleware(source->Middleware);
  FDatabase->SetParams(params);
}

TSharedSecurityStore::~TSharedSecurityStore() {
  StopPublishing();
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
  // Hosts working on the same rows at once may be chosen as a deadlock's
  // victim, and a connection may have dropped: the work, rolled back, runs
  // again on a fresh connection a few times before its failure goes on.
  for (int attempt = 1;; ++attempt) {
    try {
      TransactionOnce(Work);
      return;
    } catch (const Exception&) {
      if (attempt >= kAttempts) throw;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5 * attempt + int(GetTicks() % 20)));
  }
}

void TSharedSecurityStore::TransactionOnce(const std::function<void()>& Work) {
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
          // The first failure goes on; this one would hide it.
          TraceSwallowed(u"TSharedSecurityStore", u"Rollback");
        }
        try {
          FDatabase->Close();
        } catch (...) {
          // The first failure goes on; this one would hide it.
          TraceSwallowed(u"TSharedSecurityStore", u"Close");
        }
        ReRaiseCurrentWithContext(u"TSharedSecurityStore");
      });
}

void TSharedSecurityStore::EnsureTables() {
  for (const char16_t* ddl : {kSessionsTable, kThrottleTable, kHostStatsTable}) {
    try {
      Run(ddl, {});
    } catch (const Exception&) {
      // Another host may have created it at the same moment: it is there then.
      if (FEngine == TEngine::PostgreSQL) FDatabase->Rollback();
      const char16_t* table = ddl == kSessionsTable   ? u"TAVRIK_SESSIONS"
                              : ddl == kThrottleTable ? u"TAVRIK_LOGIN_THROTTLE"
                                                      : u"TAVRIK_HOST_STATS";
      Run(WideString(u"SELECT COUNT(*) FROM ") + table, {}, [](TDacQuery&) {});
    }
  }
  FTablesReady = true;
}

void TSharedSecurityStore::OpenSession(const WideString& Digest, const WideString& UserName, const WideString& UserID,
                                       int64_t Expires, const WideString& RemoteHost, const WideString& HostName) {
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

std::optional<TSharedSecurityStore::TSession> TSharedSecurityStore::FindSession(const WideString& Digest, int64_t Now) {
  if (Digest.empty()) return std::nullopt;
  std::lock_guard lock(FLock);
  std::optional<TSession> found;
  InTransaction([&] {
    found.reset();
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

int64_t TSharedSecurityStore::Admit(const WideString& Name, const WideString& Address, int64_t Now, int64_t ForgetMs,
                                    const std::function<int64_t(size_t)>& DelayMs) {
  std::lock_guard lock(FLock);
  int64_t wait = 0;
  const std::initializer_list<std::pair<const char16_t*, WideString>> pair = {{u"name", Name}, {u"address", Address}};
  InTransaction([&] {
    wait = 0;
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
  // Pairs nobody tried for long go, outside the pair's transaction, at
  // most once a minute.
  if (Now - FLastSweep < 60000) return wait;
  FLastSweep = Now;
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

void TSharedSecurityStore::PublishFigures(const THostFigures& Figures) {
  std::lock_guard lock(FLock);
  InTransaction([&] {
    Run(u"DELETE FROM TAVRIK_HOST_STATS WHERE HOST_NAME = :host", {{u"host", Figures.HostName}});
    Run(u"INSERT INTO TAVRIK_HOST_STATS (HOST_NAME, STARTED, REQUESTS, TOTAL_TICKS, UPDATED) "
        u"VALUES (:host, :started, :requests, :ticks, :updated)",
        {{u"host", Figures.HostName},
         {u"started", Figures.Started},
         {u"requests", IntToStrW(Figures.Requests)},
         {u"ticks", IntToStrW(Figures.TotalTicks)},
         {u"updated", IntToStrW(UnixSeconds())}});
  });
}

std::vector<TSharedSecurityStore::THostFigures> TSharedSecurityStore::AllFigures() {
  std::lock_guard lock(FLock);
  std::vector<THostFigures> all;
  InTransaction([&] {
    all.clear();
    Run(u"SELECT HOST_NAME, STARTED, REQUESTS, TOTAL_TICKS, UPDATED FROM TAVRIK_HOST_STATS ORDER BY HOST_NAME", {},
        [&](TDacQuery& row) {
          all.push_back({row.GetFieldNoAsString(0), row.GetFieldNoAsString(1), Number(row.GetFieldNoAsString(2)),
                         Number(row.GetFieldNoAsString(3)), Number(row.GetFieldNoAsString(4))});
        });
  });
  return all;
}

void TSharedSecurityStore::StartPublishing(std::chrono::milliseconds Period, std::function<THostFigures()> Figures) {
  StopPublishing();
  {
    std::lock_guard lock(FPublishLock);
    FPublishStop = false;
  }
  FPublisher = std::thread([this, Period, Figures = std::move(Figures)] {
    std::unique_lock lock(FPublishLock);
    while (!FPublishWake.wait_for(lock, Period, [this] { return FPublishStop; })) {
      lock.unlock();
      try {
        PublishFigures(Figures());
      } catch (...) {
        // The figures are written again at the next period.
        TraceSwallowed(u"TSharedSecurityStore", u"PublishFigures");
      }
      lock.lock();
    }
  });
}

void TSharedSecurityStore::StopPublishing() {
  {
    std::lock_guard lock(FPublishLock);
    FPublishStop = true;
  }
  FPublishWake.notify_all();
  if (FPublisher.joinable()) FPublisher.join();
}
