// The framework's thread base, the thread registry, the running-request list
// and the request counter.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/win/DateTime.h"
#include "platform/win/Kernel.h"
#include "platform/win/Text.h"

class TXMLThread;
class TXMLRequest;  // the request object; the list below holds references only

// Every framework thread, listed from construction to destruction so the
// administration module can show them. Numbers come from NextID under Lock
// and are never given twice.
class TThreadRegistry {
 public:
  explicit TThreadRegistry(int32_t firstID = 0);
  TCriticalSection Lock;
  std::vector<TXMLThread*> Threads;  // not owned; take Lock to walk it
  int32_t NextID;
  const int64_t Serial;  // unique in the process, also after this registry is freed
  // Waits, at most timeoutMs, for the list to be empty; answers whether it is.
  bool WaitUntilEmpty(uint32_t timeoutMs);

 private:
  friend void UnregisterThread(TThreadRegistry*, int32_t);
  friend class TXMLThread;
  void Removed();  // after a removal, outside Lock: wakes WaitUntilEmpty
  std::mutex FWaitMutex;
  std::condition_variable FEmptied;
};

// Created by StartFoundation; nullptr when the host made none (threads then
// run unregistered, all with ID 0). StartFoundation and StopFoundation set it
// under ThreadRegistryLock, and a thread reads it under that lock to list
// and unlist itself, so a thread that outlives StopFoundation never reaches
// a freed registry.
extern TGlobalPtr<TThreadRegistry> ThreadRegistry;
extern TCriticalSection ThreadRegistryLock;

void RegisterThread(TThreadRegistry* registry, TXMLThread* thread);
void UnregisterThread(TThreadRegistry* registry, int32_t id);

// Base of every worker thread of the framework. Like the platform thread it
// is created suspended: a subclass finishes its own construction, then calls
// Start (or sets FreeOnTerminate first). A subclass that does not free
// itself waits for its body (WaitFor) in its own destructor, before its
// members go.
//
// A thread is listed in the global registry of its construction and unlisted
// from it at its destruction, through the global pointer under
// ThreadRegistryLock: when that registry is gone (StopFoundation ended
// without it), there is nothing to unlist.
class TXMLThread : public TThread {
 public:
  // threadClassName: the class name shown in the thread list; empty takes
  // the run-time class name of the object.
  explicit TXMLThread(WideString threadClassName = {});
  ~TXMLThread() override;

  TDateTime StartTime = 0;  // wall clock at construction
  int32_t ID = 0;           // 0 when no registry existed
  WideString Infos;         // free description set by the creator
  // The class name of the actual thread object. It is fixed when the thread
  // starts (or when first asked before), so a list read while the object is
  // being destroyed still gets the whole name, and never reads the object's
  // changing run-time type.
  WideString ThreadClassName() const;

 protected:
  void BeforeStart() override;

 private:
  friend void RegisterThread(TThreadRegistry*, TXMLThread*);
  WideString ClassNameLocked() const;  // under FNameMutex
  mutable std::mutex FNameMutex;
  mutable WideString FClassName;
  int64_t FRegistrySerial = 0;  // the registry it is listed in (0: none)
};

// ---- running requests -------------------------------------------------------
extern std::vector<TXMLRequest*> RequestList;  // take RequestListLock to walk it
extern TCriticalSection RequestListLock;
void RegisterRequest(TXMLRequest* request);
void UnregisterRequest(TXMLRequest* request);

// Requests created so far; NewRequestNumber increments it atomically and
// answers the value after the increment (the first request is number 1).
extern std::atomic<int32_t> RequestCounter;
int32_t NewRequestNumber();
