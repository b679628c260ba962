// The framework's thread base, the thread registry, the running-request list
// and the request counter.
#pragma once

#include <atomic>
#include <cstdint>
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
  explicit TThreadRegistry(int32_t firstID = 0) : NextID(firstID) {}
  TCriticalSection Lock;
  std::vector<TXMLThread*> Threads;  // not owned; take Lock to walk it
  int32_t NextID;
};

// Created by StartFoundation; nullptr when the host made none (threads then
// run unregistered, all with ID 0).
extern TThreadRegistry* ThreadRegistry;

void RegisterThread(TThreadRegistry* registry, TXMLThread* thread);
void UnregisterThread(TThreadRegistry* registry, int32_t id);

// Base of every worker thread of the framework. Like the platform thread it
// is created suspended: a subclass finishes its own construction, then calls
// Start (or sets FreeOnTerminate first). A subclass that does not free
// itself waits for its body (WaitFor) in its own destructor, before its
// members go.
class TXMLThread : public TThread {
 public:
  // threadClassName: the class name shown in the thread list; empty takes
  // the run-time class name of the object.
  explicit TXMLThread(WideString threadClassName = {});
  ~TXMLThread() override;

  TDateTime StartTime = 0;  // wall clock at construction
  int32_t ID = 0;           // 0 when no registry existed
  WideString Infos;         // free description set by the creator
  // The class name of the actual thread object.
  WideString ThreadClassName() const;

 private:
  friend void RegisterThread(TThreadRegistry*, TXMLThread*);
  WideString FClassName;
  TThreadRegistry* FRegistry = nullptr;  // where it is listed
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
