// TSharedSecurityStore: the sessions and the failed-login counts that
// several hosts of one application share, kept in a database (a data source
// of the configuration: PostgreSQL, MariaDB through MySQL, or SQLite through
// ADO) instead of in the security file and in memory. The security file
// keeps users, groups and passwords.
//
// Tables, created when missing (the same statement on the three engines):
//   TAVRIK_SESSIONS (SESSION_ID VARCHAR(64) PRIMARY KEY, USER_NAME
//     VARCHAR(256) NOT NULL, USER_ID VARCHAR(256) NOT NULL, EXPIRES BIGINT
//     NOT NULL, REMOTE_HOST VARCHAR(256), HOST_NAME VARCHAR(256), LAST_USE
//     BIGINT NOT NULL)
//   TAVRIK_LOGIN_THROTTLE (USER_NAME VARCHAR(256) NOT NULL, ADDRESS
//     VARCHAR(256) NOT NULL, FAILURES INTEGER NOT NULL, LAST_TRY BIGINT NOT
//     NULL, WAIT_UNTIL BIGINT NOT NULL, PRIMARY KEY (USER_NAME, ADDRESS))
//   TAVRIK_HOST_STATS (HOST_NAME VARCHAR(256) PRIMARY KEY, STARTED
//     VARCHAR(32) NOT NULL, REQUESTS BIGINT NOT NULL, TOTAL_TICKS BIGINT NOT
//     NULL, UPDATED BIGINT NOT NULL)
// SESSION_ID is the session id's digest (SessionDigest), never the id;
// USER_NAME the upper-cased user name; EXPIRES and LAST_USE seconds since
// the epoch; LAST_TRY and WAIT_UNTIL milliseconds since the epoch; a host's
// statistics row holds its start (as the statistics pages write it), its
// requests and their ticks, and when it was written (seconds since the
// epoch).
//
// Every value goes to the database as a bound parameter. The store holds
// one connection of its own, made from the data source's configuration,
// used by one thread at a time; a statement that fails closes it, so the
// next use connects again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "app_server/XMLPasswords.h"
#include "platform/com/StdXML.h"
#include "platform/win/Text.h"

class TDacDatabase;

class TSharedSecurityStore : public ILoginCounts {
 public:
  enum class TEngine { PostgreSQL, MariaDB, SQLite };

  // The store on the data source named DataSource of Config, the
  // data-sources document (as the start read it, XMLCollectionConfig.h
  // DataSourcesOf); fails when there is none or its middleware is none of
  // the three.
  TSharedSecurityStore(IXMLCursor* Config, const WideString& DataSource);
  ~TSharedSecurityStore() override;

  TEngine Engine() const { return FEngine; }

  struct TSession {
    WideString UserName;  // upper-cased
    WideString UserID;
    int64_t Expires = 0;  // seconds since the epoch
  };
  // Stores a session (Digest: SessionDigest of its id) and drops the
  // expired ones.
  void OpenSession(const WideString& Digest, const WideString& UserName, const WideString& UserID, int64_t Expires,
                   const WideString& RemoteHost, const WideString& HostName);
  // The session whose digest is Digest and that has not expired at Now
  // (seconds since the epoch); its last use is recorded.
  std::optional<TSession> FindSession(const WideString& Digest, int64_t Now);
  void EndSession(const WideString& Digest);
  // Sessions that have not expired at Now.
  int64_t CountSessions(int64_t Now);

  // ---- the hosts' statistics ----
  struct THostFigures {
    WideString HostName;
    WideString Started;
    int64_t Requests = 0;
    int64_t TotalTicks = 0;
    int64_t Updated = 0;  // seconds since the epoch
  };
  // Writes the row of Figures.HostName (Updated is set to now).
  void PublishFigures(const THostFigures& Figures);
  // Every host's row, by host name.
  std::vector<THostFigures> AllFigures();
  // Publishes what Figures gives every Period on a thread of the store's,
  // until StopPublishing; a failure is traced and the next period tries
  // again.
  void StartPublishing(std::chrono::milliseconds Period, std::function<THostFigures()> Figures);
  void StopPublishing();

  // ---- ILoginCounts ----
  int64_t Admit(const WideString& Name, const WideString& Address, int64_t Now, int64_t ForgetMs,
                const std::function<int64_t(size_t)>& DelayMs) override;
  void Succeeded(const WideString& Name, const WideString& Address) override;

 private:
  // Runs Sql with Params (name, value) on the connection, under the lock
  // the caller holds; Row, when given, is called for each row.
  void Run(const WideString& Sql, std::initializer_list<std::pair<const char16_t*, WideString>> Params,
           const std::function<void(class TDacQuery&)>& Row = nullptr);
  void EnsureTables();
  // Work inside one transaction; a failure rolls back and closes the
  // connection, and the work is tried again (four tries in all).
  void InTransaction(const std::function<void()>& Work);
  void TransactionOnce(const std::function<void()>& Work);

  TEngine FEngine = TEngine::PostgreSQL;
  std::mutex FLock;
  std::unique_ptr<TDacDatabase> FDatabase;
  bool FTablesReady = false;
  int64_t FLastSweep = 0;  // ms since the epoch of the throttle's last sweep
  std::thread FPublisher;
  std::mutex FPublishLock;
  std::condition_variable FPublishWake;
  bool FPublishStop = false;
};

// Seconds since the epoch.
int64_t UnixSeconds();
