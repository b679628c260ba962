#include "platform/xml/KeptNames.h"

#include <libxml/xmlmemory.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

namespace xml {

namespace {

// One block holds every kept name, so that a pointer is told to be one of
// them by its address alone; names beyond it are not kept.
constexpr size_t kRoom = size_t(1) << 20;

char* gBlock = nullptr;  // set once, before the first name is kept
xmlFreeFunc gFree = nullptr;

void FreeUnlessKept(void* p) {
  const char* c = static_cast<const char*>(p);
  if (gBlock && c >= gBlock && c < gBlock + kRoom) return;
  gFree(p);
}

// libxml2 takes its memory functions before anything else of it runs: the
// free function is replaced while the program starts, on its one thread.
struct TInstall {
  TInstall() {
    xmlMallocFunc m = nullptr;
    xmlReallocFunc r = nullptr;
    xmlStrdupFunc s = nullptr;
    xmlMemGet(&gFree, &m, &r, &s);
    gBlock = static_cast<char*>(std::malloc(kRoom));
    if (gBlock && gFree && m && r && s) xmlMemSetup(FreeUnlessKept, m, r, s);
    else gBlock = nullptr;
  }
} gInstall;

class TKeptNames {
 public:
  // Each thread asks its own copy of the names it has met first, so that
  // the names made at every request take no lock once they are kept.
  const xmlChar* Find(std::string_view name) {
    if (!gBlock || name.find('\0') != std::string_view::npos) return nullptr;
    thread_local std::unordered_map<std::string, const xmlChar*> met;
    std::string key(name);
    auto seen = met.find(key);
    if (seen != met.end()) return seen->second;
    const xmlChar* k = Keep(key);
    if (k) met.emplace(std::move(key), k);
    return k;
  }

 private:
  const xmlChar* Keep(const std::string& name) {
    std::lock_guard<std::mutex> lock(FLock);
    auto it = FNames.find(name);
    if (it != FNames.end()) return it->second;
    if (FUsed + name.size() + 1 > kRoom) return nullptr;
    char* kept = gBlock + FUsed;
    std::memcpy(kept, name.data(), name.size());
    kept[name.size()] = '\0';
    FUsed += name.size() + 1;
    const xmlChar* k = reinterpret_cast<const xmlChar*>(kept);
    FNames.emplace(name, k);
    return k;
  }

  std::mutex FLock;
  std::unordered_map<std::string, const xmlChar*> FNames;
  size_t FUsed = 0;
};

TKeptNames& Names() {
  static TKeptNames* names = new TKeptNames;  // used until the process ends
  return *names;
}

}  // namespace

const xmlChar* KeptName(std::string_view name) { return Names().Find(name); }

}  // namespace xml
