/*
 * Keeps the lists of live framework threads and running requests, each changed under its own lock.
 * A TXMLThread lists itself at construction and unlists itself at destruction, taking
 * ThreadRegistryLock before the registry's Lock; the removal then signals the condition
 * WaitUntilEmpty sleeps on. Requests are listed by explicit calls and numbered from an atomic
 * counter.
 */
#include "foundation/Threads.h"

#include <cxxabi.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <typeinfo>

TGlobalPtr<TThreadRegistry> ThreadRegistry;
TCriticalSection ThreadRegistryLock;
std::vector<TXMLRequest*> RequestList;
TCriticalSection RequestListLock;
std::atomic<int32_t> RequestCounter{0};

namespace {
std::atomic<int64_t> registrySerials{0};
}  // namespace

// The first serial is 1, which leaves 0 free to mean "listed nowhere" in FRegistrySerial.
TThreadRegistry::TThreadRegistry(int32_t firstID) : NextID(firstID), Serial(++registrySerials) {}

void TThreadRegistry::Removed() {
  // Taking the mutex keeps the signal from falling between a waiter's check of the list and its
  // sleep, where it would be lost.
  std::lock_guard wait(FWaitMutex);
  FEmptied.notify_all();
}

bool TThreadRegistry::WaitUntilEmpty(uint32_t timeoutMs) {
  // Runs with FWaitMutex held and takes Lock inside it, so calling Removed while still holding
  // Lock could deadlock.
  auto empty = [this] {
    TLock lock(Lock);
    return Threads.empty();
  };
  std::unique_lock wait(FWaitMutex);
  return FEmptied.wait_for(wait, std::chrono::milliseconds(timeoutMs), empty);
}

void RegisterThread(TThreadRegistry* registry, TXMLThread* thread) {
  if (!registry || !thread) return;
  TLock lock(registry->Lock);
  thread->ID = registry->NextID++;
  thread->FRegistrySerial = registry->Serial;
  registry->Threads.push_back(thread);
}

void UnregisterThread(TThreadRegistry* registry, int32_t id) {
  if (!registry) return;
  {
    TLock lock(registry->Lock);
    auto& list = registry->Threads;
    auto it = std::find_if(list.begin(), list.end(), [id](TXMLThread* t) { return t->ID == id; });
    if (it == list.end()) return;
    list.erase(it);
  }
  registry->Removed();
}

TXMLThread::TXMLThread(WideString threadClassName) : FClassName(std::move(threadClassName)) {
  StartTime = Now();
  TLock global(ThreadRegistryLock);
  RegisterThread(ThreadRegistry, this);
}

TXMLThread::~TXMLThread() {
  if (FRegistrySerial == 0) return;
  // The registry it was listed in, when it is still the global one: a
  // thread that outlived it finds another registry or none.
  TLock global(ThreadRegistryLock);
  TThreadRegistry* registry = ThreadRegistry;
  // Serials are compared because a new registry may sit at a freed one's address.
  if (!registry || registry->Serial != FRegistrySerial) return;
  {
    TLock lock(registry->Lock);
    auto& list = registry->Threads;
    auto it = std::find(list.begin(), list.end(), this);
    if (it == list.end()) return;
    list.erase(it);
  }
  registry->Removed();
}

void TXMLThread::BeforeStart() {
  std::lock_guard lock(FNameMutex);
  ClassNameLocked();
}

WideString TXMLThread::ClassNameLocked() const {
  if (FClassName.empty()) {
    const char* raw = typeid(*this).name();
    int status = 0;
    // __cxa_demangle allocates with malloc, hence std::free; when it fails, the raw name is used.
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(raw, nullptr, nullptr, &status), std::free);
    FClassName = Utf8ToWide(status == 0 && demangled ? demangled.get() : raw);
  }
  return FClassName;
}

WideString TXMLThread::ThreadClassName() const {
  std::lock_guard lock(FNameMutex);
  return ClassNameLocked();
}

void RegisterRequest(TXMLRequest* request) {
  TLock lock(RequestListLock);
  RequestList.push_back(request);
}

void UnregisterRequest(TXMLRequest* request) {
  TLock lock(RequestListLock);
  auto it = std::find(RequestList.begin(), RequestList.end(), request);
  if (it != RequestList.end()) RequestList.erase(it);
}

// fetch_add answers the old value, so 0 gives 1; rereading the counter instead could give another
// thread's number.
int32_t NewRequestNumber() { return RequestCounter.fetch_add(1) + 1; }
