/*
 * Runs proxy auto-config scripts in a single Duktape heap, reached through a small imitation of
 * module loading: LoadLibrary gives the handle and GetProcAddress the entry points. Initialization
 * replaces the heap, registers the native helpers, evaluates the script-side helpers and then runs
 * the given script; GetProxyInfo later calls FindProxyForURL in that same heap, so script globals
 * persist between calls. StartClock and StopClock bracket these runs, and ScriptFailed turns a
 * failed one into a last error and a kept message. The heap, callbacks, clock and message are
 * plain globals shared by all entry points.
 */
#include "platform/inet/AutoProxy.h"

#include <strings.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "duktape.h"
#include "platform/inet/WinInet.h"
#include "platform/script/duktape/DukHeap.h"

namespace {

// The steady clock is used so that setting the system time can neither shorten nor prolong a
// script run.
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// What the heap's time check reads: the end of the current run, in steady-clock nanoseconds.
struct TScriptClock final : TDukLimits {
  // INT64_MAX stands for no deadline, since no clock value can be greater.
  std::atomic<int64_t> Deadline{INT64_MAX};
  std::atomic<bool> Expired{false};
  bool TimedOut() override {
    if (NowNs() > Deadline.load(std::memory_order_relaxed)) {
      // Remembered so that ScriptFailed can tell a timeout from an ordinary script error.
      Expired = true;
      return true;
    }
    return false;
  }
};

}  // namespace

namespace inet {

namespace {

// Read once by StartClock, so a new limit takes effect at the next run and not in one already
// going.
std::atomic<uint32_t> timeLimitMs{5000};

// The library's one script (the original holds one per process too).
duk_context* heap = nullptr;
// Static because the heap is created with its address and lives on after the call that created it.
TScriptClock clock;
// A copy of the caller's table: the table may go away after initialization, but the functions it
// points to must stay callable while the script is in use.
AutoProxyHelperFunctions helpers;
std::string lastScriptError;

// The standard helpers that need no name lookup.
const char* kPacHelpers = R"JS(
function isPlainHostName(host) { return String(host).indexOf('.') < 0; }
function dnsDomainIs(host, domain) {
  host = String(host); domain = String(domain);
  return host.length >= domain.length && host.substring(host.length - domain.length) === domain;
}
function localHostOrDomainIs(host, hostdom) {
  host = String(host); hostdom = String(hostdom);
  return host === hostdom || hostdom.lastIndexOf(host + '.', 0) === 0;
}
function dnsDomainLevels(host) { return String(host).split('.').length - 1; }
function shExpMatch(str, shexp) {
  var re = String(shexp).replace(/[.+^${}()|[\]\\\/]/g, '\\$&').replace(/\*/g, '.*').replace(/\?/g, '.');
  return new RegExp('^' + re + '$').test(String(str));
}
var __days = ['SUN', 'MON', 'TUE', 'WED', 'THU', 'FRI', 'SAT'];
var __months = ['JAN', 'FEB', 'MAR', 'APR', 'MAY', 'JUN', 'JUL', 'AUG', 'SEP', 'OCT', 'NOV', 'DEC'];
function __gmtArgs(args) {
  var a = Array.prototype.slice.call(args);
  var gmt = a.length > 0 && String(a[a.length - 1]).toUpperCase() === 'GMT';
  if (gmt) a.pop();
  return { args: a, gmt: gmt, now: new Date() };
}
function __inRange(v, lo, hi) { return lo <= hi ? (v >= lo && v <= hi) : (v >= lo || v <= hi); }
function weekdayRange() {
  var g = __gmtArgs(arguments);
  var day = g.gmt ? g.now.getUTCDay() : g.now.getDay();
  var d1 = __days.indexOf(String(g.args[0]).toUpperCase());
  if (d1 < 0) return false;
  if (g.args.length < 2) return day === d1;
  var d2 = __days.indexOf(String(g.args[1]).toUpperCase());
  if (d2 < 0) return false;
  return __inRange(day, d1, d2);
}
function dateRange() {
  var g = __gmtArgs(arguments);
  var n = g.args.length;
  if (n < 1 || n > 6) return false;
  var now = g.now;
  var today = { y: g.gmt ? now.getUTCFullYear() : now.getFullYear(),
                m: g.gmt ? now.getUTCMonth() : now.getMonth(),
                d: g.gmt ? now.getUTCDate() : now.getDate() };
  function parse(list) {
    var r = {};
    for (var i = 0; i < list.length; i++) {
      var v = list[i];
      var mi = __months.indexOf(String(v).toUpperCase());
      if (mi >= 0) r.m = mi;
      else if (typeof v === 'number' || /^\d+$/.test(String(v))) {
        var k = Number(v);
        if (k > 31) r.y = k; else r.d = k;
      } else return null;
    }
    return r;
  }
  var lo, hi;
  if (n === 1) { lo = parse(g.args); hi = lo; }
  else { lo = parse(g.args.slice(0, n >> 1)); hi = parse(g.args.slice(n >> 1)); }
  if (!lo || !hi) return false;
  if (lo.y !== undefined || hi.y !== undefined) {
    var key = function (b, first) {
      var y = b.y !== undefined ? b.y : today.y;
      var m = b.m !== undefined ? b.m : (b.d !== undefined ? today.m : (first ? 0 : 11));
      var d = b.d !== undefined ? b.d : (first ? 1 : 31);
      return (y * 12 + m) * 32 + d;
    };
    var t = (today.y * 12 + today.m) * 32 + today.d;
    return t >= key(lo, true) && t <= key(hi, false);
  }
  if (lo.m !== undefined || hi.m !== undefined) {
    var mk = function (b, first) {
      var m = b.m !== undefined ? b.m : today.m;
      var d = b.d !== undefined ? b.d : (first ? 1 : 31);
      return m * 32 + d;
    };
    return __inRange(today.m * 32 + today.d, mk(lo, true), mk(hi, false));
  }
  return __inRange(today.d, lo.d, hi.d);
}
function timeRange() {
  var g = __gmtArgs(arguments);
  var a = g.args.map(Number);
  var now = g.now;
  var h = g.gmt ? now.getUTCHours() : now.getHours();
  var t = (h * 60 + (g.gmt ? now.getUTCMinutes() : now.getMinutes())) * 60 +
          (g.gmt ? now.getUTCSeconds() : now.getSeconds());
  switch (a.length) {
    case 1: return h === a[0];
    case 2: return __inRange(t, a[0] * 3600, a[1] * 3600 + 3599);
    case 4: return __inRange(t, a[0] * 3600 + a[1] * 60, a[2] * 3600 + a[3] * 60 + 59);
    case 6: return __inRange(t, a[0] * 3600 + a[1] * 60 + a[2], a[3] * 3600 + a[4] * 60 + a[5]);
    default: return false;
  }
}
function alert(message) {}
)JS";

bool IsDottedAddress(const std::string& s) {
  int parts = 0, digits = 0;
  for (char c : s) {
    if (c >= '0' && c <= '9') {
      if (++digits > 3) return false;
    } else if (c == '.') {
      if (digits == 0) return false;
      ++parts;
      digits = 0;
    } else {
      return false;
    }
  }
  return parts == 3 && digits > 0;
}

bool Resolve(const std::string& host, std::string& address) {
  if (!helpers.ResolveHostName) return false;
  char buffer[256];
  uint32_t length = sizeof buffer;
  if (helpers.ResolveHostName(host.c_str(), buffer, &length) != 0) return false;
  // The text is measured within the buffer instead of taking the length from the callback, so the
  // read ends at 256 bytes even without a terminating zero.
  address.assign(buffer, strnlen(buffer, sizeof buffer));
  return true;
}

duk_ret_t JsIsResolvable(duk_context* ctx) {
  const char* host = duk_safe_to_string(ctx, 0);
  // Without a callback every host counts as not resolvable. Returning 1 tells Duktape that the
  // value on top of the stack is the result.
  duk_push_boolean(ctx, helpers.IsResolvable && helpers.IsResolvable(host));
  return 1;
}

duk_ret_t JsDnsResolve(duk_context* ctx) {
  std::string address;
  // A failed lookup reaches the script as null, not as an exception, so the script can test for
  // it.
  if (Resolve(duk_safe_to_string(ctx, 0), address)) duk_push_string(ctx, address.c_str());
  else duk_push_null(ctx);
  return 1;
}

duk_ret_t JsMyIpAddress(duk_context* ctx) {
  char buffer[256];
  uint32_t length = sizeof buffer;
  if (helpers.GetIPAddress && helpers.GetIPAddress(buffer, &length) == 0)
    duk_push_lstring(ctx, buffer, strnlen(buffer, sizeof buffer));
  else duk_push_string(ctx, "127.0.0.1");
  return 1;
}

duk_ret_t JsIsInNet(duk_context* ctx) {
  std::string host = duk_safe_to_string(ctx, 0);
  std::string net = duk_safe_to_string(ctx, 1);
  std::string mask = duk_safe_to_string(ctx, 2);
  std::string address = host;
  // A host that is already an address skips the lookup. A name is resolved first, and one that
  // does not resolve is in no network.
  if (!IsDottedAddress(host) && !Resolve(host, address)) {
    duk_push_false(ctx);
    return 1;
  }
  duk_push_boolean(ctx, helpers.IsInNet && helpers.IsInNet(address.c_str(), net.c_str(), mask.c_str()));
  return 1;
}

// Clears the outcome of the previous run, which ScriptFailed would otherwise report again. The
// cast comes before the multiplication because 5000 ms is 5,000,000,000 ns, more than 32 bits
// hold.
void StartClock() {
  clock.Expired = false;
  clock.MemoryExhausted = false;
  clock.Deadline = NowNs() + int64_t(timeLimitMs.load()) * 1000000;
}

void StopClock() { clock.Deadline = INT64_MAX; }

// The failure of a run: the error text kept, the last error set.
bool ScriptFailed(duk_context* ctx) {
  // Both flags are read before the error is turned into text, because that conversion works in the
  // same heap and can run script code.
  const bool expired = clock.Expired;
  const bool exhausted = clock.MemoryExhausted;
  // An expired deadline left in place would make the time check report a timeout during the
  // conversion below as well.
  StopClock();
  lastScriptError = duk_safe_to_string(ctx, -1);
  // Takes the error off the stack, so a failed FindProxyForURL call leaves the heap balanced for
  // the next one.
  duk_pop(ctx);
  // A timeout takes precedence when both limits were reached.
  SetLastError(expired ? ERROR_TIMEOUT : exhausted ? ERROR_NOT_ENOUGH_MEMORY : ERROR_CAN_NOT_COMPLETE);
  return false;
}

// May be called without a heap. Resetting the pointer is what makes GetProxyInfo refuse calls
// afterwards.
void DropHeap() {
  if (heap) duk_destroy_heap(heap);
  heap = nullptr;
}

bool InitializeAutoProxyDll(uint32_t /*version*/, const char* /*tempFile*/, const char* /*mimeType*/,
                            AutoProxyHelperFunctions* callbacks, AUTO_PROXY_SCRIPT_BUFFER* script) {
  lastScriptError.clear();
  // Checked before the old heap is dropped, so a bad argument leaves the previous script loaded; a
  // failure further down leaves none.
  if (!script || !script->lpszScriptBuffer) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  DropHeap();
  // Without callbacks, names do not resolve, isInNet is false and myIpAddress answers 127.0.0.1.
  helpers = callbacks ? *callbacks : AutoProxyHelperFunctions{};
  StopClock();
  heap = CreateLimitedHeap(&clock, nullptr);
  if (!heap) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  // The number is the argument count. Duktape fills missing arguments with undefined, so the
  // helpers can read their stack positions without checking. The null entry ends the list.
  const duk_function_list_entry natives[] = {
      {"isResolvable", JsIsResolvable, 1}, {"dnsResolve", JsDnsResolve, 1}, {"myIpAddress", JsMyIpAddress, 0},
      {"isInNet", JsIsInNet, 3},           {nullptr, nullptr, 0},
  };
  duk_push_global_object(heap);
  duk_put_function_list(heap, -1, natives);
  duk_pop(heap);
  StartClock();
  // Evaluated before the caller's script and in the same global scope, so that script can use or
  // redefine the helpers. Their ranges may wrap round: weekdayRange('FRI', 'MON') becomes 5 and 1,
  // and __inRange then accepts Saturday (6) and Sunday (0).
  if (duk_peval_string(heap, kPacHelpers) != 0) {
    ScriptFailed(heap);
    DropHeap();
    return false;
  }
  duk_pop(heap);
  duk_push_lstring(heap, script->lpszScriptBuffer, script->dwScriptBufferSize);
  duk_push_string(heap, "proxy.pac");
  // Compiling consumes the source and the file name and leaves a function for the call. A syntax
  // error and a runtime error both leave the error on top of the stack, so one branch serves both.
  if (duk_pcompile(heap, 0) != 0 || duk_pcall(heap, 0) != 0) {
    ScriptFailed(heap);
    // Only after ScriptFailed, which still reads the error text from this heap.
    DropHeap();
    return false;
  }
  duk_pop(heap);
  StopClock();
  return true;
}

bool GetProxyInfo(const char* url, uint32_t urlLength, const char* host, uint32_t hostLength, char** proxy,
                  uint32_t* proxyLength) {
  if (!heap) {
    SetLastError(ERROR_CAN_NOT_COMPLETE);
    return false;
  }
  if (!url || !host || !proxy || !proxyLength) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  // The lookup pushes undefined when the name is missing, so the single pop in this branch is
  // right in both cases.
  if (!duk_get_global_string(heap, "FindProxyForURL") || !duk_is_function(heap, -1)) {
    duk_pop(heap);
    lastScriptError = "FindProxyForURL is not defined";
    SetLastError(ERROR_CAN_NOT_COMPLETE);
    return false;
  }
  // A length that counts the terminating zero is accepted too: the text stops at the first zero.
  duk_push_lstring(heap, url, strnlen(url, urlLength));
  duk_push_lstring(heap, host, strnlen(host, hostLength));
  StartClock();
  // The heap stays after a failure here, unlike in initialization, so the next URL can still be
  // tried.
  if (duk_pcall(heap, 2) != 0) return ScriptFailed(heap);
  StopClock();
  // A script that returns nothing gives an empty answer, not the word "undefined".
  std::string answer = duk_is_null_or_undefined(heap, -1) ? "" : duk_safe_to_string(heap, -1);
  duk_pop(heap);
  // Comes from malloc because GlobalFree releases with free. The reported length counts the
  // terminating zero: "DIRECT" gives 7. The caller's outputs are written only on success.
  char* text = static_cast<char*>(std::malloc(answer.size() + 1));
  if (!text) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  std::memcpy(text, answer.c_str(), answer.size() + 1);
  *proxy = text;
  *proxyLength = uint32_t(answer.size() + 1);
  return true;
}

bool DeInitializeAutoProxyDll(const char* /*mimeType*/, uint32_t /*reserved*/) {
  DropHeap();
  helpers = AutoProxyHelperFunctions{};
  return true;
}

// The one module this layer knows.
struct TModule {
  // The address of this object is the module handle, which GetProcAddress and FreeLibrary compare
  // against.
  const char* Name;
} jsProxyModule{"JSProxy.dll"};

}  // namespace

HMODULE LoadLibrary(const char* name) {
  if (!name || strcasecmp(name, jsProxyModule.Name) != 0) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return &jsProxyModule;
}

void* GetProcAddress(HMODULE module, const char* name) {
  if (module != &jsProxyModule) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // The inner cast to the declared pointer type stops compilation if an entry point's signature
  // departs from the header. Names are case-sensitive here, unlike in LoadLibrary.
  if (name && std::strcmp(name, "InternetInitializeAutoProxyDll") == 0)
    return reinterpret_cast<void*>(static_cast<pfnInternetInitializeAutoProxyDll>(InitializeAutoProxyDll));
  if (name && std::strcmp(name, "InternetGetProxyInfo") == 0)
    return reinterpret_cast<void*>(static_cast<pfnInternetGetProxyInfo>(GetProxyInfo));
  if (name && std::strcmp(name, "InternetDeInitializeAutoProxyDll") == 0)
    return reinterpret_cast<void*>(static_cast<pfnInternetDeInitializeAutoProxyDll>(DeInitializeAutoProxyDll));
  SetLastError(ERROR_PROC_NOT_FOUND);
  return nullptr;
}

bool FreeLibrary(HMODULE module) {
  if (module != &jsProxyModule) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  // Loads are not counted: one call drops the script for every holder of the handle.
  DropHeap();
  return true;
}

void SetAutoProxyTimeLimit(uint32_t milliseconds) { timeLimitMs = milliseconds; }
uint32_t AutoProxyTimeLimit() { return timeLimitMs; }
std::string AutoProxyLastScriptError() { return lastScriptError; }

}  // namespace inet
