/*
 * Keeps one process-wide name and its shown flag behind a mutex; the machine's name is looked up
 * when a read finds none, then kept until another is set.
 */
#include "foundation/HostName.h"

#include <unistd.h>

#include <mutex>

namespace {

std::mutex lock;
WideString name;
bool shown = false;

WideString MachineName() {
  char buffer[256] = {};
  // The buffer's last byte is left out of the call and stays zero, so a cut-off name still ends.
  if (::gethostname(buffer, sizeof buffer - 1) != 0 || !buffer[0]) return u"localhost";
  return Utf8ToWide(buffer);
}

WideString FileSafe(const WideString& text) {
  WideString out;
  for (char16_t c : text) {
    const bool plain = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'-' ||
                       c == u'_' || c == u'.';
    out += plain ? c : u'_';
  }
  return out.substr(0, 64);
}

}  // namespace

WideString HostName() {
  std::lock_guard guard(lock);
  if (name.empty()) name = FileSafe(MachineName());
  return name;
}

void SetHostName(const WideString& Name, bool Shown) {
  const WideString safe = FileSafe(TrimW(Name));
  std::lock_guard guard(lock);
  name = safe.empty() ? FileSafe(MachineName()) : safe;
  shown = Shown;
}

WideString HostNameSuffix() {
  std::lock_guard guard(lock);
  if (!shown) return WideString();
  // Repeats HostName's lookup because calling it here would lock the same non-recursive mutex
  // twice.
  if (name.empty()) name = FileSafe(MachineName());
  return u"." + name;
}
