// TXMLRequestQueue: a first-in first-out list of requests under its own
// lock. Every pool keeps one of the requests waiting for a collection; the
// asynchronous thread keeps one of the requests it is to run, which may be
// persistent: each queued request is then also saved as a file, and a list
// file names the files still queued, so that a restarted server finds them
// again (Restore).
//
// Files of a persistent queue are private to the server (mode 0600) and
// written to a temporary name first, then renamed, both the request files
// and the list file: a crash leaves either the whole new file or the old
// state, never a half-written request that would then run.
//
// A file that cannot be read back goes to the queue folder's "Errors"
// folder, under a folder of the day ("yyyymmdd"), and the next request is
// handed out instead. A persistent request stays listed while it runs and
// is taken off the list (its file deleted) by Done, after it has run.
//
// What a crash of the process keeps: every request that Enqueue accepted
// (that returned) runs at least once, and none is lost. The request that
// was running when the process died runs again after the restart, also
// when its work had already been committed and only Done was left to do:
// a request may then run twice. Its actions must bear that (check before
// they write what a second run must not write again); requests that had
// been taken off the list are never run again.
//
// A queue in the database (UseDatabase) is shared by several hosts: each
// request is a row of the table Tavrik_Queue, and any host's asynchronous
// thread takes the oldest waiting one. Taking a row gives it a lease that
// its host renews while the request runs; a row whose lease ran out (its
// host died) is taken by another host, and a request that ran is marked
// DONE and never taken again. While its host lives, a request runs once.
//
// Why not one of the host's queues (host::PoolQueue, host::WorkerPool):
// those hold jobs of the running process for its threads; this one holds
// requests that must outlive the process (saved to files or a table) and
// is read by one consumer, the asynchronous thread or a pool's wait.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "app_server/XMLQueueTable.h"
#include "foundation/ServerServices.h"
#include "platform/com/StdXML.h"
#include "platform/win/Kernel.h"
#include "platform/win/WideStrings.h"

class TDacOwnConnection;

class TXMLRequestQueue : public IXMLRequestQueue {
 public:
  // Directory is kept with a trailing backslash; a persistent queue without
  // a list file name uses Directory + "Queue.lst".
  explicit TXMLRequestQueue(bool Persistent = false, const WideString& Directory = {},
                            const WideString& ListFileName = {});
  ~TXMLRequestQueue() override;
  TXMLRequestQueue(const TXMLRequestQueue&) = delete;
  TXMLRequestQueue& operator=(const TXMLRequestQueue&) = delete;

  // What a request read back from its file is given (the application's
  // init parameters and context); nil: nothing.
  TComPtr<IXMLContext> InitParams;
  TComPtr<IXMLContext2> AppContext;

  // Appends the request; a persistent queue saves it first (see the top).
  // A failure logs "TXMLRequestQueue.Enqueue" on the request and passes on.
  void Enqueue(IXMLRequest2* Request) override;
  // With a request: that request, taken off the list (also when it was
  // killed or not listed). Without: the oldest live request (killed ones at
  // the head are dropped on the way), or nil. A request queued as a file is
  // read back before it is handed out; one that cannot be read goes to the
  // Errors folder and the next one is taken.
  TComPtr<IXMLRequest2> Dequeue(IXMLRequest2* Request = nullptr);
  // Moves the request's file to the Errors folder and unlists it. Never raises.
  void Error(IXMLRequest2* Request) noexcept;
  // The request ran: its file is unlisted and deleted. Never raises. Until
  // it is called, a crash runs the request again after the restart.
  void Done(IXMLRequest2* Request) noexcept;

  // ---- administration ----
  // Queues a saved request file (read when it is dequeued).
  void EnqueueFile(const WideString& FileName);
  // A RootName element under Cursor's current node with a WAITING row per
  // queued request, at most MaxRows of them.
  void GetXML(IXMLCursor* Cursor, const WideString& RootName, int32_t MaxRows);
  // Kills the first queued request of that number (decimal text; in the
  // database, the row's number, which GetXML lists).
  void Kill(const WideString& RequestNo);
  void KillAll();

  // Queues again every listed file that still exists (after a restart),
  // also the one whose request was running when the process ended;
  // answers how many. Files that are listed but gone are unlisted.
  int32_t Restore();

  // Keeps the queue in the table Table of Connection (created when missing)
  // from now on: LeaseSeconds is how long a request a host took
  // stays its own without a renewal, PollMs how often an idle thread looks
  // for requests other hosts queued.
  void UseDatabase(std::shared_ptr<TDacOwnConnection> Connection, const WideString& Table, int32_t LeaseSeconds,
                   int32_t PollMs);
  bool InDatabase() const { return bool(FTable); }
  // How long the asynchronous thread waits on an empty queue (INFINITE
  // unless the queue is in the database).
  uint32_t IdleWaitMs() const;

  int32_t Count();
  bool Persistent() const { return FPersistent; }
  const WideString& Directory() const { return FDirectory; }
  const WideString& ListFileName() const { return FListFileName; }
  // The listed files (a copy taken under the lock).
  std::vector<WideString> Files();
  // The folder a failed file of today goes to.
  WideString ErrorFolder() const;

 private:
  void WriteListFile();  // under FLock
  // Unlists FileName; true when it was listed. Under FLock.
  bool Unlist(const WideString& FileName);
  // Loads a request queued as a file; false when the file cannot be read.
  bool LoadRequest(IXMLRequest2* Request);
  // The queue in the database: the next row to run, read into a request.
  TComPtr<IXMLRequest2> TakeFromTable();
  void FinishInTable(IXMLRequest2* Request, bool Failed) noexcept;

  TCriticalSection FLock;
  std::unique_ptr<TQueueTable> FTable;
  std::map<IXMLRequest2*, TQueueTable::TTaken> FTaken;  // the rows this host runs, by their request
  std::vector<TComPtr<IXMLRequest2>> FRequests;
  bool FPersistent;
  WideString FDirectory;
  WideString FListFileName;
  TWideStrings FFiles;
};

// Writes Text as the whole content of FileName through a temporary file in
// the same folder that is then renamed over it; the file is readable by the
// server's user only. Folders are created as needed. Raises on failure.
void WritePrivateFileAtomically(const WideString& FileName, const AnsiString& Text);
// Saves the request's snapshot the same way.
void SaveRequestAtomically(IXMLRequest2* Request, const WideString& FileName);
