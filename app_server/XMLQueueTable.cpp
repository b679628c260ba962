/*
 * Runs a shared queue of requests in one database table, so that several processes can take work
 * from it. A row enters as WAITING, is marked RUNNING with a lease and a claim inside one
 * transaction, and is closed by a statement that matches only that claim. A background thread,
 * started last in the constructor, extends the leases while the in-memory map of running rows has
 * entries. The map and the stop flag share one mutex, which is released before a statement goes to
 * the database.
 */
#include "app_server/XMLQueueTable.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "data_access/DacOwnConnection.h"
#include "foundation/Errors.h"
#include "foundation/Trace.h"
#include "platform/win/Kernel.h"

namespace {

constexpr std::u16string_view kSource = u"TXMLRequestQueue";

// This process among the hosts: its machine, its pid and a random part, so
// that a host started again with the same pid is another host.
WideString HostName() {
  // The buffer starts as zeros and one byte less is offered, so a cut host name still ends in a
  // zero.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || !name[0]) std::snprintf(name, sizeof name, "host");
  uint32_t random = 0;
  if (::getrandom(&random, sizeof random, 0) != sizeof random) random = uint32_t(GetTickCount64());
  char tail[32];
  std::snprintf(tail, sizeof tail, ":%u:%08x", unsigned(GetCurrentProcessId()), random);
  // The cut keeps the texts within their columns: 150 characters plus a tail of at most 20 fit
  // Host (200), and a claim adds a colon and a counter to that and fits 250.
  return Utf8ToWide(std::string(name).substr(0, 150) + tail);
}

}  // namespace

TQueueTable::TQueueTable(std::shared_ptr<TDacOwnConnection> Connection, const WideString& Table, int32_t LeaseSeconds,
                         int32_t PollMs)
    : FConnection(std::move(Connection)),
      FTable(Table),
      FLeaseSeconds(LeaseSeconds),
      FPollMs(PollMs),
      FHost(HostName()) {
  // The name goes into the statements' text: a plain name only.
  bool plain = !FTable.empty() && FTable.size() <= 60 && !(FTable[0] >= u'0' && FTable[0] <= u'9');
  for (char16_t c : FTable)
    if (!((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_')) plain = false;
  if (!plain) throw Exception(u"The queue's table name " + FTable + u" is not a plain name (letters, digits, _)");
  const WideString& dialect = FConnection->Dialect();
  // The id must grow with each insert, since Take orders by it. A dialect other than the two named
  // gets SQLite's syntax.
  const WideString id = dialect == u"PostgreSQL" ? u"Id BIGSERIAL PRIMARY KEY"
                        : dialect == u"MySQL"    ? u"Id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY"
                                                 : u"Id INTEGER PRIMARY KEY AUTOINCREMENT";
  // MySQL's TEXT ends at 65,535 bytes, which a snapshot can exceed.
  const WideString text = dialect == u"MySQL" ? u"LONGTEXT" : u"TEXT";
  FConnection->Exec(u"CREATE TABLE IF NOT EXISTS " + FTable + u" (" + id + u", Action VARCHAR(200) NOT NULL, Snapshot " +
                    text +
                    u" NOT NULL, State VARCHAR(10) NOT NULL, Host VARCHAR(200), Claim VARCHAR(250), LeaseUntil BIGINT, "
                    u"Queued BIGINT NOT NULL, Finished BIGINT, Runs INTEGER NOT NULL)");
  // Started last: Renew reads the members set above, and an exception after the start would
  // destroy a joinable thread, which ends the process.
  FRenewer = std::thread([this] { Renew(); });
}

TQueueTable::~TQueueTable() {
  {
    // Set under the lock, so the renewer cannot miss the change between testing the flag and going
    // to sleep.
    std::lock_guard<std::mutex> lock(FLock);
    FStop = true;
  }
  FWake.notify_all();
  if (FRenewer.joinable()) FRenewer.join();
}

// Whole seconds. Hosts compare leases by the database's clock, so differences between their own
// clocks do not matter. In PostgreSQL clock_timestamp moves on within a transaction, where now()
// would stand still.
WideString TQueueTable::Now() const {
  const WideString& dialect = FConnection->Dialect();
  if (dialect == u"PostgreSQL") return u"CAST(EXTRACT(EPOCH FROM clock_timestamp()) AS BIGINT)";
  if (dialect == u"MySQL") return u"UNIX_TIMESTAMP()";
  return u"CAST(strftime('%s', 'now') AS INTEGER)";
}

void TQueueTable::Add(const WideString& Action, const WideString& Snapshot) {
  FConnection->Exec(u"INSERT INTO " + FTable + u" (Action, Snapshot, State, Queued, Runs) VALUES (:Action, :Snapshot, "
                    u"'WAITING', " +
                        Now() + u", 0)",
                    {{u"Action", Action.substr(0, 200)}, {u"Snapshot", Snapshot}});
}

bool TQueueTable::Take(TTaken& Taken) {
  // SQLite knows no FOR UPDATE; elsewhere SKIP LOCKED passes over a row another host is just
  // taking instead of waiting for it.
  const bool locks = FConnection->Dialect() != u"SQLite";
  bool found = false;
  FConnection->Transaction([&] {
    TDacOwnConnection::TRows rows = FConnection->Rows(
        u"SELECT Id FROM " + FTable + u" WHERE State = 'WAITING' OR (State = 'RUNNING' AND LeaseUntil < " + Now() +
        u") ORDER BY Id LIMIT 1" + (locks ? u" FOR UPDATE SKIP LOCKED" : u""));
    // Leaves the lambda only; found stays false and Take reports nothing to run.
    if (rows.empty()) return;
    Taken.Id = rows[0][0];
    // The claim marks one taking, not just the host: if this host takes the same row again, a late
    // Finish of the earlier taking no longer matches.
    Taken.Claim = FHost + u":" + IntToStrW(++FClaims);
    // With a lease of 60, a row taken at second 1000 is held until 1060 and is open to others from
    // 1061, as the test above is strict.
    FConnection->Exec(u"UPDATE " + FTable + u" SET State = 'RUNNING', Host = :Host, Claim = :Claim, LeaseUntil = " + Now() +
                          u" + " + IntToStrW(FLeaseSeconds) + u", Runs = Runs + 1 WHERE Id = :Id",
                      {{u"Host", FHost}, {u"Claim", Taken.Claim}, {u"Id", Taken.Id}});
    rows = FConnection->Rows(u"SELECT Snapshot FROM " + FTable + u" WHERE Id = :Id AND Claim = :Claim",
                             {{u"Id", Taken.Id}, {u"Claim", Taken.Claim}});
    if (rows.empty()) return;
    Taken.Snapshot = rows[0][0];
    found = true;
  });
  if (found) {
    // Entered after the transaction has returned, so one that raised leaves no entry behind.
    std::lock_guard<std::mutex> lock(FLock);
    FRunning[Taken.Id] = Taken.Claim;
  }
  return found;
}

// A failed row keeps its snapshot for a later look, while a finished one has it blanked.
void TQueueTable::Finish(const TTaken& Taken, bool Failed) {
  {
    std::lock_guard<std::mutex> lock(FLock);
    FRunning.erase(Taken.Id);
  }
  // Another host's claim (this one's lease ran out) is left to it.
  FConnection->Exec(u"UPDATE " + FTable + u" SET State = :State, Snapshot = CASE WHEN :Failed = '1' THEN Snapshot ELSE '' "
                    u"END, Finished = " +
                        Now() + u" WHERE Id = :Id AND Claim = :Claim",
                    {{u"State", Failed ? u"ERROR" : u"DONE"},
                     {u"Failed", Failed ? u"1" : u"0"},
                     {u"Id", Taken.Id},
                     {u"Claim", Taken.Claim}});
}

int32_t TQueueTable::Waiting() {
  TDacOwnConnection::TRows rows = FConnection->Rows(u"SELECT COUNT(*) FROM " + FTable + u" WHERE State = 'WAITING'");
  int64_t count = 0;
  return !rows.empty() && TryStrToInt64W(rows[0][0], count) ? int32_t(count) : 0;
}

std::vector<TQueueTable::TWaiting> TQueueTable::WaitingRows(int32_t MaxRows) {
  std::vector<TWaiting> waiting;
  // The age is computed by the database from its own clock. A negative MaxRows becomes 0, because
  // SQLite reads a negative LIMIT as no limit.
  for (const auto& row : FConnection->Rows(u"SELECT Id, Action, " + Now() + u" - Queued FROM " + FTable +
                                           u" WHERE State = 'WAITING' ORDER BY Id LIMIT " +
                                           IntToStrW(std::max<int32_t>(MaxRows, 0)))) {
    TWaiting& one = waiting.emplace_back();
    one.Id = row[0];
    one.Action = row[1];
    TryStrToInt64W(row[2], one.Seconds);
  }
  return waiting;
}

// The test on WAITING leaves a row alone that a host has already taken.
void TQueueTable::Kill(const WideString& Id) {
  if (Id.empty()) {
    FConnection->Exec(u"UPDATE " + FTable + u" SET State = 'KILLED', Snapshot = '' WHERE State = 'WAITING'");
    return;
  }
  FConnection->Exec(u"UPDATE " + FTable + u" SET State = 'KILLED', Snapshot = '' WHERE State = 'WAITING' AND Id = :Id",
                    {{u"Id", Id}});
}

void TQueueTable::Renew() {
  // A lease of 60 seconds is renewed every 20, so one failed renewal still leaves time for the
  // next. The product is widened first so that it cannot overflow.
  const auto every = std::chrono::milliseconds(int64_t(FLeaseSeconds) * 1000 / 3);
  std::unique_lock<std::mutex> lock(FLock);
  while (!FStop) {
    FWake.wait_for(lock, every, [&] { return FStop; });
    if (FStop || FRunning.empty()) continue;
    lock.unlock();
    try {
      // One statement covers the rows of this host; a row that another host has taken over carries
      // that host's name and is not touched.
      FConnection->Exec(u"UPDATE " + FTable + u" SET LeaseUntil = " + Now() + u" + " + IntToStrW(FLeaseSeconds) +
                            u" WHERE Host = :Host AND State = 'RUNNING'",
                        {{u"Host", FHost}});
    } catch (const Exception& e) {
      if (LogLevelWarning)
        TraceWarning(LogSettings, nullptr, kSource, u"TXMLRequestQueue - Cannot renew the leases - " + e.Message());
    } catch (...) {
      TraceSwallowed(WideString(kSource), u"TQueueTable.Renew");
    }
    lock.lock();
  }
}
