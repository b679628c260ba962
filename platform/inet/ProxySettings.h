// The system's per-connection proxy settings and automatic proxy detection.
//
// The settings are process-wide; the host (or a test) sets them. Until then
// they come from the environment: http_proxy (or HTTP_PROXY) gives a fixed
// proxy with no_proxy as its bypass list; otherwise connections are direct.
// Automatic detection (DHCP and DNS on the original platform) finds the
// script URL the host has set with SetAutoDetectedProxyUrl, and nothing
// otherwise: this layer never looks for one on the network.
#pragma once

#include <cstdint>
#include <string>

namespace inet {

inline constexpr uint32_t INTERNET_PER_CONN_FLAGS = 1;
inline constexpr uint32_t INTERNET_PER_CONN_PROXY_SERVER = 2;
inline constexpr uint32_t INTERNET_PER_CONN_PROXY_BYPASS = 3;
inline constexpr uint32_t INTERNET_PER_CONN_AUTOCONFIG_URL = 4;
inline constexpr uint32_t INTERNET_PER_CONN_AUTODISCOVERY_FLAGS = 5;

inline constexpr uint32_t PROXY_TYPE_DIRECT = 1;
inline constexpr uint32_t PROXY_TYPE_PROXY = 2;
inline constexpr uint32_t PROXY_TYPE_AUTO_PROXY_URL = 4;
inline constexpr uint32_t PROXY_TYPE_AUTO_DETECT = 8;

inline constexpr uint32_t PROXY_AUTO_DETECT_TYPE_DHCP = 1;
inline constexpr uint32_t PROXY_AUTO_DETECT_TYPE_DNS_A = 2;

struct TPerConnectionSettings {
  uint32_t Flags = PROXY_TYPE_DIRECT;
  std::string ProxyServer;
  std::string ProxyBypass;
  std::string AutoConfigUrl;
  uint32_t AutoDiscoveryFlags = 0;
};

void SetPerConnectionSettings(const TPerConnectionSettings& settings);
TPerConnectionSettings GetPerConnectionSettings();
void SetAutoDetectedProxyUrl(const std::string& url);

// One option of the list; text values are allocated by the query and freed
// by the caller with GlobalFree.
struct INTERNET_PER_CONN_OPTION {
  uint32_t dwOption = 0;
  union {
    uint32_t dwValue;
    char* pszValue;
  } Value{};
};
struct INTERNET_PER_CONN_OPTION_LIST {
  uint32_t dwSize = 20;
  const char* pszConnection = nullptr;  // none: the default connection
  uint32_t dwOptionCount = 0;
  uint32_t dwOptionError = 0;
  INTERNET_PER_CONN_OPTION* pOptions = nullptr;
};

// Only INTERNET_OPTION_PER_CONNECTION_OPTION without a handle is known;
// length is the list record's size.
bool InternetQueryOption(void* handle, uint32_t option, INTERNET_PER_CONN_OPTION_LIST* list, uint32_t* length);
// The detected script URL into buffer (with a terminating zero);
// ERROR_INTERNET_AUTODETECTION_FAILED when none is known.
bool DetectAutoProxyUrl(char* buffer, uint32_t length, uint32_t detectFlags);

void GlobalFree(void* memory);

}  // namespace inet
