// TQueueTable: the asynchronous queue of several hosts in a table of one
// database (TXMLRequestQueue::UseDatabase; Tavrik_Queue unless named):
//   Id       the row's number, in the order requests were queued
//   Action   the request's action, for people to read
//   Snapshot the request's whole snapshot (blank once it ran)
//   State    WAITING, RUNNING, DONE, ERROR (its snapshot cannot be read) or
//            KILLED (by the administration before it ran)
//   Host     the host that took it last; Claim: that taking's own mark
//   LeaseUntil, Queued, Finished: seconds since 1970 by the database's clock
//   Runs     how many times a host took it
// A host takes the oldest row that is WAITING, or RUNNING with its lease
// run out, locking it so that two hosts never take one row (PostgreSQL and
// MariaDB: SELECT ... FOR UPDATE SKIP LOCKED; SQLite, for one host, under
// its write lock). A thread renews the leases of the rows this host runs
// every third of the lease.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/win/Text.h"

class TDacOwnConnection;

class TQueueTable {
 public:
  // Table: the table's name (made when missing), letters, digits and "_".
  TQueueTable(std::shared_ptr<TDacOwnConnection> Connection, const WideString& Table, int32_t LeaseSeconds,
              int32_t PollMs);
  ~TQueueTable();
  TQueueTable(const TQueueTable&) = delete;
  TQueueTable& operator=(const TQueueTable&) = delete;

  struct TTaken {
    WideString Id, Claim, Snapshot;
  };

  // Adds a WAITING row.
  void Add(const WideString& Action, const WideString& Snapshot);
  // Takes the oldest row there is to run; false when there is none.
  bool Take(TTaken& Taken);
  // The row this host took ran (State DONE) or could not be read (ERROR).
  // Raises when the database cannot be reached: the lease then runs out
  // and another host takes the row again.
  void Finish(const TTaken& Taken, bool Failed);
  // The rows waiting.
  int32_t Waiting();
  struct TWaiting {
    WideString Id, Action;
    int64_t Seconds = 0;  // since it was queued
  };
  // The oldest MaxRows rows waiting.
  std::vector<TWaiting> WaitingRows(int32_t MaxRows);
  // Marks the waiting row Id (every waiting row when Id is empty) KILLED:
  // no host takes it any more.
  void Kill(const WideString& Id);

  int32_t PollMs() const { return FPollMs; }
  const WideString& Host() const { return FHost; }

 private:
  void Renew();
  WideString Now() const;  // the database's clock as an SQL expression

  std::shared_ptr<TDacOwnConnection> FConnection;
  WideString FTable;
  int32_t FLeaseSeconds;
  int32_t FPollMs;
  WideString FHost;
  int64_t FClaims = 0;
  std::mutex FLock;  // FRunning, FStop
  std::condition_variable FWake;
  std::map<WideString, WideString> FRunning;  // Id -> Claim of the rows this host runs
  bool FStop = false;
  std::thread FRenewer;
};
