// Proxy discovery through the per-connection settings, and proxy scripts
// evaluated by the automatic-proxy library.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "foundation/Errors.h"
#include "net/XMLHTTP.h"
#include "platform/inet/AutoProxy.h"
#include "platform/inet/ProxySettings.h"
#include "platform/win/Exceptions.h"
#include "platform/win/Format.h"
#include "platform/win/Kernel.h"

using namespace inet;

// Read at the time of loading, so a new name counts only before the first load or after
// UnloadJSProxy.
std::string JSProxyModuleName = "JSProxy.dll";

namespace {

constexpr uint32_t kDefaultPACFileSizeLimit = 1 << 20;
// Atomic, because a limit may be set while another thread is starting a script download.
std::atomic<uint32_t> pacFileSizeLimit{kDefaultPACFileSizeLimit};

// Loading, binding and every script evaluation run under this lock.
TCriticalSection& JSProxyLock() {
  // Built on first use, so it exists even when another static object needs it during start-up.
  static TCriticalSection lock;
  return lock;
}

// The module and the three entry points change together under the lock: either all are set or all
// are null. Testing the module alone is therefore enough.
HMODULE jsProxyModule = nullptr;
pfnInternetInitializeAutoProxyDll InternetInitializeAutoProxyDll = nullptr;
pfnInternetGetProxyInfo InternetGetProxyInfo = nullptr;
pfnInternetDeInitializeAutoProxyDll InternetDeInitializeAutoProxyDll = nullptr;

struct TJSProxyFinalizer {
  // Statics are destroyed in reverse order of construction. Touching the lock here completes it
  // first, so the destructor can still take it in UnloadJSProxy.
  TJSProxyFinalizer() { JSProxyLock(); }  // the lock outlives this object
  ~TJSProxyFinalizer() { UnloadJSProxy(); }
} jsProxyFinalizer;

WideString SystemMessage(uint32_t code) { return AnsiToWide(InternetErrorText(code)); }

// Frees the texts a per-connection query returned.
struct TOptionTexts {
  INTERNET_PER_CONN_OPTION* Options;
  size_t Count;
  ~TOptionTexts() {
    for (size_t i = 0; i < Count; ++i) {
      // These two options return a number in the same union, and freeing it would treat that
      // number as a pointer.
      uint32_t o = Options[i].dwOption;
      if (o != INTERNET_PER_CONN_FLAGS && o != INTERNET_PER_CONN_AUTODISCOVERY_FLAGS)
        GlobalFree(Options[i].Value.pszValue);
    }
  }
};

// A setting that is not there comes back as null; constructing a string from that directly would
// be undefined.
AnsiString Text(const char* s) { return s ? AnsiString(s) : AnsiString(); }

}  // namespace

// 0 selects the default of 1048576 bytes. It cannot be stored as 0, since MaxResponseSize would
// take that as no limit.
void SetPACFileSizeLimit(uint32_t bytes) { pacFileSizeLimit = bytes ? bytes : kDefaultPACFileSizeLimit; }
uint32_t PACFileSizeLimit() { return pacFileSizeLimit; }

void LoadJSPRoxy() {
  // ResolvePACFile calls this while holding the same lock, so the lock has to admit its own thread
  // a second time.
  TLock lock(JSProxyLock());
  if (jsProxyModule) return;
  HMODULE module = LoadLibrary(JSProxyModuleName.c_str());
  if (!module) throw Exception(u"LoadJSPRoxy - " + SystemMessage(GetLastError()));
  // The entry points are gathered in locals and published only when all three exist. A failed
  // attempt leaves the globals null, and the next call tries again.
  auto init =
      reinterpret_cast<pfnInternetInitializeAutoProxyDll>(GetProcAddress(module, "InternetInitializeAutoProxyDll"));
  auto get = reinterpret_cast<pfnInternetGetProxyInfo>(GetProcAddress(module, "InternetGetProxyInfo"));
  auto deinit =
      reinterpret_cast<pfnInternetDeInitializeAutoProxyDll>(GetProcAddress(module, "InternetDeInitializeAutoProxyDll"));
  if (!init || !get || !deinit) {
    // Saved before FreeLibrary, which may replace the last error.
    uint32_t code = GetLastError();
    FreeLibrary(module);
    throw Exception(u"LoadJSPRoxy - " + SystemMessage(code));
  }
  jsProxyModule = module;
  InternetInitializeAutoProxyDll = init;
  InternetGetProxyInfo = get;
  InternetDeInitializeAutoProxyDll = deinit;
}

// Takes the lock, so it waits for a running script evaluation to finish. Without a loaded module
// it changes nothing.
void UnloadJSProxy() {
  TLock lock(JSProxyLock());
  if (jsProxyModule) FreeLibrary(jsProxyModule);
  jsProxyModule = nullptr;
  InternetInitializeAutoProxyDll = nullptr;
  InternetGetProxyInfo = nullptr;
  InternetDeInitializeAutoProxyDll = nullptr;
}

// ---- callbacks of the script engine ---------------------------------------------------------

uint32_t PacResolveHostName(const char* host, char* buffer, uint32_t* length) {
  addrinfo hints{};
  // Only IPv4 is requested, because the result is read as a sockaddr_in and written as four
  // decimal numbers.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (!host || getaddrinfo(host, nullptr, &hints, &found) != 0 || !found) return ERROR_INTERNET_NAME_NOT_RESOLVED;
  // The address is stored in network order, so its bytes in memory are already in the order of the
  // dotted text on any processor.
  const auto* a = reinterpret_cast<const unsigned char*>(&reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr);
  // Exactly enough for the longest text: four numbers of three digits, three dots and the
  // terminating zero.
  char text[16];
  int n = std::snprintf(text, sizeof text, "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
  freeaddrinfo(found);
  // On input *length is the room including the terminating zero, on output the text length without
  // it. A 15-character address needs at least 16 and returns 15.
  if (!buffer || !length || uint32_t(n) + 1 > *length) return ERROR_INSUFFICIENT_BUFFER;
  std::memcpy(buffer, text, size_t(n) + 1);
  *length = uint32_t(n);
  return 0;
}

bool PacIsResolvable(const char* host) {
  // Larger than any address text, so the only failure left is a name that does not resolve.
  char buffer[256];
  uint32_t length = sizeof buffer;
  return PacResolveHostName(host, buffer, &length) == 0;
}

uint32_t PacGetIPAddress(char* buffer, uint32_t* length) {
  char name[255];
  if (gethostname(name, sizeof name) != 0) return ERROR_INTERNET_INTERNAL_ERROR;
  // A host name cut to the buffer size need not end in a zero, and the lookup needs one.
  name[sizeof name - 1] = 0;
  return PacResolveHostName(name, buffer, length);
}

bool PacIsInNet(const char* address, const char* net, const char* mask) {
  in_addr a{}, n{}, m{};
  if (!address || !net || inet_pton(AF_INET, address, &a) != 1 || inet_pton(AF_INET, net, &n) != 1) return false;
  if (!mask || inet_pton(AF_INET, mask, &m) != 1) return false;
  // The mask is applied to the address alone, so net has to be given without host bits. Under a
  // mask byte of 0, an address byte of 77 becomes 0 and matches a net byte of 0, but never one of
  // 5. All three values are in network order, so no conversion is needed.
  return (a.s_addr & m.s_addr) == n.s_addr;
}

// ---- discovery and scripts --------------------------------------------------------------------

bool DetectProxy(TXMLHTTP& http, const WideString& path, AnsiString& proxyName, AnsiString& bypass) {
  http.LogDebug(u"TXMLHTTP.Connect - Detecting Proxy...");
  INTERNET_PER_CONN_OPTION options[5];
  options[0].dwOption = INTERNET_PER_CONN_AUTOCONFIG_URL;
  options[1].dwOption = INTERNET_PER_CONN_AUTODISCOVERY_FLAGS;
  options[2].dwOption = INTERNET_PER_CONN_FLAGS;
  options[3].dwOption = INTERNET_PER_CONN_PROXY_BYPASS;
  options[4].dwOption = INTERNET_PER_CONN_PROXY_SERVER;
  // Cleared before the query, so that the cleanup below finds null and not garbage if the query
  // fails and raises.
  for (auto& o : options) o.Value.pszValue = nullptr;
  TOptionTexts texts{options, 5};
  INTERNET_PER_CONN_OPTION_LIST list;
  list.dwSize = 20;
  list.pszConnection = nullptr;
  list.dwOptionCount = 5;
  list.pOptions = options;
  uint32_t size = sizeof list;
  if (!InternetQueryOption(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, &size))
    http.RaiseWinInetError(u"DetectProxy - INTERNET_OPTION_PER_CONNECTION_OPTION");

  // The indexes here follow the order in which the options were filled in above; both places have
  // to change together.
  const uint32_t flags = options[2].Value.dwValue;
  const AnsiString configUrl = Text(options[0].Value.pszValue);
  const AnsiString settingsBypass = Text(options[3].Value.pszValue);
  const AnsiString settingsProxy = Text(options[4].Value.pszValue);
  // A script is asked about the whole URL, as scripts expect.
  WideString url = path;
  // Connect passes the path that CrackUrl left, so the URL is put together again from the fields.
  // The port is named only when it is not the scheme's own: http on 8080 gets ":8080", https on
  // 443 gets nothing.
  if (PosW(u"://", url) == 0) {
    WideString scheme = http.Scheme.empty() ? WideString(u"http") : http.Scheme;
    bool defaultPort =
        (http.Port == 80 && SameTextW(scheme, u"http")) || (http.Port == 443 && SameTextW(scheme, u"https"));
    url = scheme + u"://" + http.Host + (defaultPort ? WideString() : u":" + IntToStrW(http.Port)) + path;
  }

  bool found = false;
  // A failed detection is not an error; the settings below are still tried.
  if (flags & PROXY_TYPE_AUTO_DETECT) {
    http.LogInfo(u"DetectProxy - PROXY_TYPE_AUTO_DETECT");
    char detected[4096] = {0};
    if (DetectAutoProxyUrl(detected, sizeof detected, PROXY_AUTO_DETECT_TYPE_DHCP | PROXY_AUTO_DETECT_TYPE_DNS_A) &&
        detected[0]) {
      proxyName = http.ResolvePACFile(AnsiToWide(detected), url, http.Host);
      bypass = settingsBypass;
      found = true;
    }
  }
  // Also runs after a successful detection and then overrides its result, so a configured script
  // wins over a detected one. The fixed proxy is used only when no script address is configured.
  if (flags & PROXY_TYPE_AUTO_PROXY_URL) {
    http.LogInfo(u"DetectProxy - INTERNET_PER_CONN_AUTOCONFIG_URL URL[" + AnsiToWide(configUrl) + u"]");
    proxyName = http.ResolvePACFile(AnsiToWide(configUrl), url, http.Host);
    bypass = settingsBypass;
    found = true;
  } else if (flags & PROXY_TYPE_PROXY) {
    proxyName = settingsProxy;
    bypass = settingsBypass;
    http.LogInfo(u"DetectProxy - INTERNET_PER_CONN_PROXY_SERVER ProxyName[" + MaskUrlPassword(AnsiToWide(proxyName)) +
                 u"] ProxyBypass[" + AnsiToWide(bypass) + u"]");
    found = true;
  }
  // On false the output texts were not filled in, and Connect opens direct access.
  return found;
}

AnsiString TXMLHTTP::ResolvePACFile(const WideString& pacUrl, const WideString& url, const WideString& host) {
  auto work = [&]() -> AnsiString {
    LogDebug(u"TXMLHTTP.ResolvePACFile PACURL[" + MaskUrlPassword(pacUrl) + u"] URL[" + MaskUrlPassword(url) +
             u"] Host[" + host + u"]");
    WideString content;
    auto fetch = [&] {
      // A script from the network is kept to its limit while it downloads.
      TXMLHTTP download;
      // The download runs on an object of its own with default fields. AutoDetectProxy is off
      // there, so fetching the script cannot start another detection, and the request in progress
      // on this object is left alone.
      download.MaxResponseSize = PACFileSizeLimit();
      download.Get(pacUrl, content);
    };
    AddFailureContext(
        fetch, [&] { RaiseCurrentAs(Format(u"Cannot invoke http action (URL=%s) ", {MaskUrlPassword(pacUrl)})); });
    LogDebug(u"TXMLHTTP.ResolvePACFile PacContent: " + content);

    // Taken only after the download, so a slow server does not hold up other threads. It is kept
    // until the answer is copied, because the engine holds one script for the whole process.
    TLock lock(JSProxyLock());
    LoadJSPRoxy();
    // The buffer record below points into this string, so it has to live as long as the script is
    // in use.
    AnsiString script = WideToAnsi(content);
    AUTO_PROXY_SCRIPT_BUFFER buffer;
    buffer.dwStructSize = 12;
    buffer.lpszScriptBuffer = script.c_str();
    buffer.dwScriptBufferSize = uint32_t(script.size());
    AutoProxyHelperFunctions callbacks;
    callbacks.IsResolvable = PacIsResolvable;
    callbacks.GetIPAddress = PacGetIPAddress;
    callbacks.ResolveHostName = PacResolveHostName;
    callbacks.IsInNet = PacIsInNet;
    if (!InternetInitializeAutoProxyDll(0, nullptr, nullptr, &callbacks, &buffer)) {
      // Kept in a local because the log calls that follow may change the last error.
      uint32_t code = GetLastError();
      if (!AutoProxyLastScriptError().empty())
        LogDebug(u"TXMLHTTP.ResolvePACFile " + AnsiToWide(AutoProxyLastScriptError()));
      throw Exception(u"InternetInitializeAutoProxyDll - " + SystemMessage(code));
    }
    // The script is dropped whatever happens next.
    struct TDeInit {
      // Declared after the lock, so it is destroyed first: the script is gone before another
      // thread can enter.
      ~TDeInit() { InternetDeInitializeAutoProxyDll(nullptr, 0); }
    } deinit;
    AnsiString u = WideToAnsi(url), h = WideToAnsi(host);
    char* proxy = nullptr;
    uint32_t proxyLength = 0;
    if (!InternetGetProxyInfo(u.c_str(), uint32_t(u.size()), h.c_str(), uint32_t(h.size()), &proxy, &proxyLength)) {
      uint32_t code = GetLastError();
      if (!AutoProxyLastScriptError().empty())
        LogDebug(u"TXMLHTTP.ResolvePACFile " + AnsiToWide(AutoProxyLastScriptError()));
      throw Exception(u"InternetGetProxyInfo - " + SystemMessage(code));
    }
    // Copied before GlobalFree, since the text belongs to the engine's allocation and is invalid
    // afterwards.
    AnsiString result = proxy ? AnsiString(proxy) : AnsiString();
    GlobalFree(proxy);
    LogDebug(u"TXMLHTTP.ResolvePACFile Result[" + AnsiToWide(result) + u"]");

    // Upper case lets the prefix be found in any spelling: "proxy web:8080" becomes "WEB:8080"
    // after its 6 characters are removed. "DIRECT" has neither prefix and gives an empty text.
    WideString answer = UpperW(AnsiToWide(result));
    size_t at = answer.find(u"PROXY ");
    if (at != WideString::npos) {
      answer.erase(at, 6);
    } else if ((at = answer.find(u"SOCKS ")) != WideString::npos) {
      answer.erase(at, 6);
    } else {
      answer.clear();
    }
    return WideToAnsi(answer);
  };
  return AddFailureContext(work, [&] { LogError(CurrentExceptionMessage()); });
}
