#include "foundation/Threads.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <typeinfo>

TThreadRegistry* ThreadRegistry = nullptr;
std::vector<TXMLRequest*> RequestList;
TCriticalSection RequestListLock;
std::atomic<int32_t> RequestCounter{0};

void RegisterThread(TThreadRegistry* registry, TXMLThread* thread) {
  if (!registry || !thread) return;
  TLock lock(registry->Lock);
  thread->ID = registry->NextID++;
  thread->FRegistry = registry;
  registry->Threads.push_back(thread);
}

void UnregisterThread(TThreadRegistry* registry, int32_t id) {
  if (!registry) return;
  TLock lock(registry->Lock);
  auto& list = registry->Threads;
  auto it = std::find_if(list.begin(), list.end(), [id](TXMLThread* t) { return t->ID == id; });
  if (it != list.end()) list.erase(it);
}

TXMLThread::TXMLThread(WideString threadClassName) : FClassName(std::move(threadClassName)) {
  StartTime = Now();
  RegisterThread(ThreadRegistry, this);
}

TXMLThread::~TXMLThread() {
  // Only a listed thread has a number of its own to remove.
  if (FRegistry) UnregisterThread(FRegistry, ID);
}

WideString TXMLThread::ThreadClassName() const {
  if (!FClassName.empty()) return FClassName;
  const char* raw = typeid(*this).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(raw, nullptr, nullptr, &status),
                                                   std::free);
  return Utf8ToWide(status == 0 && demangled ? demangled.get() : raw);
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

int32_t NewRequestNumber() { return RequestCounter.fetch_add(1) + 1; }
