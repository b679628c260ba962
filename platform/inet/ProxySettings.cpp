/*
 * Holds the process-wide proxy settings and answers WinInet-style queries from a copy, so the lock
 * covers only the reading or setting itself. The settings stay unset until they are first read,
 * when the environment fills them, or until the host sets them. The script URL for detection is
 * stored apart from them. Texts in query answers are malloc copies that the caller releases with
 * GlobalFree.
 */
#include "platform/inet/ProxySettings.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "platform/inet/WinInet.h"

namespace inet {

namespace {

std::mutex settingsLock;
// Once filled, it is kept: later changes to the environment are not seen.
std::optional<TPerConnectionSettings> settings;
std::string detectedUrl;

std::string Env(const char* a, const char* b) {
  const char* v = std::getenv(a);
  // A variable that is set but empty counts as missing, so the second name is tried.
  if (!v || !*v) v = std::getenv(b);
  return v ? v : "";
}

TPerConnectionSettings FromEnvironment() {
  TPerConnectionSettings s;
  std::string proxy = Env("http_proxy", "HTTP_PROXY");
  // no_proxy is read only together with a proxy; without one the defaults stand.
  if (!proxy.empty()) {
    s.Flags = PROXY_TYPE_DIRECT | PROXY_TYPE_PROXY;
    s.ProxyServer = proxy;
    s.ProxyBypass = Env("no_proxy", "NO_PROXY");
  }
  return s;
}

char* Duplicate(const std::string& s) {
  // An empty setting is answered with a null pointer, so callers must test before reading the
  // text.
  if (s.empty()) return nullptr;
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (p) std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

}  // namespace

void SetPerConnectionSettings(const TPerConnectionSettings& s) {
  std::lock_guard<std::mutex> lock(settingsLock);
  settings = s;
}

TPerConnectionSettings GetPerConnectionSettings() {
  std::lock_guard<std::mutex> lock(settingsLock);
  if (!settings) settings = FromEnvironment();
  return *settings;
}

void SetAutoDetectedProxyUrl(const std::string& url) {
  std::lock_guard<std::mutex> lock(settingsLock);
  detectedUrl = url;
}

bool InternetQueryOption(void* handle, uint32_t option, INTERNET_PER_CONN_OPTION_LIST* list, uint32_t* length) {
  // The length is checked only as a minimum of 8 bytes.
  if (handle || option != INTERNET_OPTION_PER_CONNECTION_OPTION || !list || !length || *length < sizeof(uint32_t) * 2 ||
      (list->dwOptionCount && !list->pOptions)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (list->pszConnection && *list->pszConnection) {
    SetLastError(ERROR_INVALID_PARAMETER);  // only the default connection is known
    return false;
  }
  // One snapshot serves the whole list, so the flags and texts in an answer belong together even
  // if another thread changes the settings meanwhile.
  TPerConnectionSettings s = GetPerConnectionSettings();
  for (uint32_t i = 0; i < list->dwOptionCount; ++i) {
    INTERNET_PER_CONN_OPTION& o = list->pOptions[i];
    switch (o.dwOption) {
      case INTERNET_PER_CONN_FLAGS:
        o.Value.dwValue = s.Flags;
        break;
      case INTERNET_PER_CONN_PROXY_SERVER:
        o.Value.pszValue = Duplicate(s.ProxyServer);
        break;
      case INTERNET_PER_CONN_PROXY_BYPASS:
        o.Value.pszValue = Duplicate(s.ProxyBypass);
        break;
      case INTERNET_PER_CONN_AUTOCONFIG_URL:
        o.Value.pszValue = Duplicate(s.AutoConfigUrl);
        break;
      case INTERNET_PER_CONN_AUTODISCOVERY_FLAGS:
        o.Value.dwValue = s.AutoDiscoveryFlags;
        break;
      default:
        // Reports the index of the unknown option. The options before it are already answered, and
        // their texts remain the caller's to free.
        list->dwOptionError = i;
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
  }
  return true;
}

bool DetectAutoProxyUrl(char* buffer, uint32_t length, uint32_t detectFlags) {
  std::string url;
  {
    std::lock_guard<std::mutex> lock(settingsLock);
    url = detectedUrl;
  }
  // Either detection flag will do; both lead to the same stored URL.
  if (url.empty() || !(detectFlags & (PROXY_AUTO_DETECT_TYPE_DHCP | PROXY_AUTO_DETECT_TYPE_DNS_A))) {
    SetLastError(ERROR_INTERNET_AUTODETECTION_FAILED);
    return false;
  }
  // Equality fails too, because the terminating zero needs a byte: a URL of 20 characters needs a
  // length of 21.
  if (!buffer || url.size() >= length) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  std::memcpy(buffer, url.c_str(), url.size() + 1);
  return true;
}

void GlobalFree(void* memory) { std::free(memory); }

}  // namespace inet
