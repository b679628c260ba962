// The automatic-proxy script library ("JSProxy.dll" on the original
// platform): proxy auto-config scripts run in Duktape.
//
// The library is a module found by name (LoadLibrary / GetProcAddress) with
// three entry points. InternetInitializeAutoProxyDll compiles and runs a
// script, InternetGetProxyInfo calls its FindProxyForURL(url, host), and
// InternetDeInitializeAutoProxyDll drops it. The library holds one script
// at a time for the whole process: callers serialise their use with a lock.
//
// Scripts get the standard helpers: isPlainHostName, dnsDomainIs,
// localHostOrDomainIs, isResolvable, isInNet, dnsResolve, myIpAddress,
// dnsDomainLevels, shExpMatch, weekdayRange, dateRange, timeRange (and a
// silent alert). Name lookups and address tests go through the caller's
// four callbacks. Every run of script code is stopped at the time limit
// (ERROR_TIMEOUT); the script's memory is capped (ScriptHeapLimit, as for
// every script heap), and a script that needs more fails with
// ERROR_NOT_ENOUGH_MEMORY; any other script error gives ERROR_CAN_NOT_COMPLETE.
#pragma once

#include <cstdint>
#include <string>

namespace inet {

// The callbacks a script's name helpers use.
struct AutoProxyHelperFunctions {
  // true when the host resolves.
  bool (*IsResolvable)(const char* host) = nullptr;
  // The local host's address as text; 0 or an error code.
  uint32_t (*GetIPAddress)(char* buffer, uint32_t* length) = nullptr;
  // The host's first IPv4 address as text; 0 or an error code.
  uint32_t (*ResolveHostName)(const char* host, char* buffer, uint32_t* length) = nullptr;
  // Dotted address, net and mask: (address and mask) = net.
  bool (*IsInNet)(const char* address, const char* net, const char* mask) = nullptr;
};

struct AUTO_PROXY_SCRIPT_BUFFER {
  uint32_t dwStructSize = 12;
  const char* lpszScriptBuffer = nullptr;
  uint32_t dwScriptBufferSize = 0;
};

using pfnInternetInitializeAutoProxyDll = bool (*)(uint32_t version, const char* tempFile, const char* mimeType,
                                                   AutoProxyHelperFunctions* callbacks,
                                                   AUTO_PROXY_SCRIPT_BUFFER* script);
// proxy receives a text allocated by the library; the caller frees it with GlobalFree.
using pfnInternetGetProxyInfo = bool (*)(const char* url, uint32_t urlLength, const char* host, uint32_t hostLength,
                                         char** proxy, uint32_t* proxyLength);
using pfnInternetDeInitializeAutoProxyDll = bool (*)(const char* mimeType, uint32_t reserved);

// ---- modules -------------------------------------------------------------------
using HMODULE = void*;
// Knows "JSProxy.dll" (any case); other names fail with ERROR_MOD_NOT_FOUND.
HMODULE LoadLibrary(const char* name);
// An entry point by name; none with ERROR_PROC_NOT_FOUND.
void* GetProcAddress(HMODULE module, const char* name);
bool FreeLibrary(HMODULE module);

// Time limit of one run of script code, in milliseconds (default 5000).
void SetAutoProxyTimeLimit(uint32_t milliseconds);
uint32_t AutoProxyTimeLimit();

// The message of the last script failure (for diagnostics), empty when none.
std::string AutoProxyLastScriptError();

}  // namespace inet
