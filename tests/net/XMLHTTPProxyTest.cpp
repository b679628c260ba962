// Proxy scripts, proxy discovery and requests through the loopback squid.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <ctime>

#include "net/XMLHTTP.h"
#include "platform/inet/AutoProxy.h"
#include "platform/inet/ProxySettings.h"
#include "platform/inet/WinInet.h"
#include "platform/script/duktape/DukHeap.h"
#include "platform/win/Exceptions.h"
#include "platform/win/Streams.h"
#include "tests/net/XMLHTTPTestEnv.h"

namespace {

// Runs FindProxyForURL of a script through the library's entry points, with the unit's callbacks.
struct TScript {
  // Holds the result of the InternetGetProxyInfo call alone, so it stays false when initialisation
  // fails.
  bool Ok = false;
  // 0 after a successful run, otherwise the library's last error from whichever of the two calls
  // failed.
  uint32_t Error = 0;
  // Left empty when the call hands back no text.
  std::string Answer;
};

// Goes through a full cycle on each call: initialise with the script text, ask for one URL,
// release the answer, deinitialise. A script that fails to load and one that fails while answering
// both end up in Error, so a caller that must tell them apart needs the script error text as well.
TScript RunScript(const std::string& script, const std::string& url, const std::string& host) {
  TScript r;
  inet::HMODULE module = inet::LoadLibrary("JSProxy.dll");
  auto init = reinterpret_cast<inet::pfnInternetInitializeAutoProxyDll>(
      inet::GetProcAddress(module, "InternetInitializeAutoProxyDll"));
  auto get = reinterpret_cast<inet::pfnInternetGetProxyInfo>(inet::GetProcAddress(module, "InternetGetProxyInfo"));
  auto deinit = reinterpret_cast<inet::pfnInternetDeInitializeAutoProxyDll>(
      inet::GetProcAddress(module, "InternetDeInitializeAutoProxyDll"));
  inet::AutoProxyHelperFunctions callbacks;
  callbacks.IsResolvable = PacIsResolvable;
  callbacks.GetIPAddress = PacGetIPAddress;
  callbacks.ResolveHostName = PacResolveHostName;
  callbacks.IsInNet = PacIsInNet;
  inet::AUTO_PROXY_SCRIPT_BUFFER buffer;
  // The buffer only points at the caller's string, which outlives the whole cycle because it is a
  // reference parameter.
  buffer.lpszScriptBuffer = script.c_str();
  buffer.dwScriptBufferSize = uint32_t(script.size());
  // On failure the error is read at once and the function leaves without the deinitialise call,
  // which is paired only with a successful start.
  if (!init(0, nullptr, nullptr, &callbacks, &buffer)) {
    r.Error = inet::GetLastError();
    return r;
  }
  char* proxy = nullptr;
  uint32_t length = 0;
  r.Ok = get(url.c_str(), uint32_t(url.size()), host.c_str(), uint32_t(host.size()), &proxy, &length);
  // The error is read before GlobalFree and deinit, since a later call could replace the last
  // error.
  r.Error = r.Ok ? 0 : inet::GetLastError();
  // The text is copied before the buffer is freed. The null test is needed because building a
  // std::string from a null pointer is undefined.
  if (proxy) r.Answer = proxy;
  inet::GlobalFree(proxy);
  deinit(nullptr, 0);
  return r;
}

// Pastes the expression into the body of FindProxyForURL, so it may use url and host by name.
// String() turns a boolean into text: isPlainHostName('www') comes back as "true", which lets one
// table hold booleans, numbers and strings.
std::string Eval(const std::string& expression, const std::string& url = "http://www.example.test/a",
                 const std::string& host = "www.example.test") {
  TScript r = RunScript("function FindProxyForURL(url, host) { return String(" + expression + "); }", url, host);
  // EXPECT and not ASSERT, because a fatal assertion can't be used in a function that returns a
  // value. After a failure the caller still gets the answer, usually empty, and its own comparison
  // fails too.
  EXPECT_TRUE(r.Ok) << expression << " error " << r.Error << " " << inet::AutoProxyLastScriptError();
  return r.Answer;
}

}  // namespace

// The date rows are chosen to hold on whatever day the test runs. SUN to SAT spans the week, and
// SAT to SUN wraps round the weekend, so joined with MON to FRI it also covers every day. An
// unknown day name such as XYZ must give false and not a script error.
TEST(PacScript, StandardHelpersOnFixedInputs) {
  struct Case {
    const char* expression;
    const char* answer;
  } cases[] = {
      {"isPlainHostName('www')", "true"},
      {"isPlainHostName('www.example.test')", "false"},
      {"dnsDomainIs('www.example.test', '.example.test')", "true"},
      {"dnsDomainIs('www.example.test', '.other.test')", "false"},
      {"localHostOrDomainIs('www', 'www.example.test')", "true"},
      {"localHostOrDomainIs('www.example.test', 'www.example.test')", "true"},
      {"localHostOrDomainIs('home.example.test', 'www.example.test')", "false"},
      {"dnsDomainLevels('www')", "0"},
      {"dnsDomainLevels('a.b.c')", "2"},
      {"shExpMatch('http://x.test/a/b.html', '*/a/*')", "true"},
      {"shExpMatch('x.test', '*.te?t')", "true"},
      {"shExpMatch('xtest', '*.test')", "false"},
      {"shExpMatch('a+b(c)', 'a+b(c)')", "true"},
      {"isInNet('10.1.2.3', '10.0.0.0', '255.0.0.0')", "true"},
      {"isInNet('11.1.2.3', '10.0.0.0', '255.0.0.0')", "false"},
      {"isInNet('localhost', '127.0.0.0', '255.0.0.0')", "true"},
      {"dnsResolve('127.0.0.1')", "127.0.0.1"},
      {"dnsResolve('localhost')", "127.0.0.1"},
      {"isResolvable('localhost')", "true"},
      {"weekdayRange('SUN', 'SAT')", "true"},
      {"weekdayRange('SAT', 'SUN') || weekdayRange('MON', 'FRI')", "true"},
      {"timeRange(0, 23)", "true"},
      {"timeRange(0, 0, 23, 59, 'GMT')", "true"},
      {"dateRange('JAN', 'DEC')", "true"},
      {"dateRange(1, 31)", "true"},
      {"dateRange(1995)", "false"},
      {"dateRange(2000, 2200)", "true"},
      {"weekdayRange('XYZ')", "false"},
      {"url + '|' + host", "http://www.example.test/a|www.example.test"},
  };
  for (const Case& c : cases) EXPECT_EQ(Eval(c.expression), c.answer) << c.expression;
}

// Builds its questions from the current date, so the expected list is fixed. On a Wednesday, day
// is 3: WED is true, THU is false, and the range THU to WED wraps through the whole week and is
// true. This month is true, next month false, this year true, this hour true and the next hour
// false. The modulo carries Saturday to Sunday, December to January and hour 23 to 0.
TEST(PacScript, DateHelpersFollowTheClock) {
  // The script reads its clock before and after the helpers; the answers
  // count when both readings fall in the same hour (else it runs again).
  const std::string script =
      "(function () { var d = new Date(), days = ['SUN','MON','TUE','WED','THU','FRI','SAT'],"
      " months = ['JAN','FEB','MAR','APR','MAY','JUN','JUL','AUG','SEP','OCT','NOV','DEC'];"
      " var day = d.getDay(), month = d.getMonth(), hour = d.getHours();"
      " var r = [weekdayRange(days[day]), weekdayRange(days[(day + 1) % 7]),"
      "  weekdayRange(days[(day + 1) % 7], days[day]), dateRange(months[month]),"
      "  dateRange(months[(month + 1) % 12]), dateRange(d.getFullYear()),"
      "  timeRange(hour), timeRange((hour + 1) % 24)];"
      " var e = new Date();"
      " var same = e.getFullYear() === d.getFullYear() && e.getMonth() === month && e.getDate() === d.getDate() &&"
      "  e.getHours() === hour;"
      " return (same ? 'same ' : 'moved ') + r.join(','); })()";
  std::string answer;
  // One repeat is normally enough, as two runs in a row would both have to cross an hour boundary.
  // If all three do, the last answer starts with "moved" and the comparison below fails.
  for (int run = 0; run < 3; ++run) {
    answer = Eval(script);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    if (answer.rfind("same ", 0) == 0) break;
  }
  EXPECT_EQ(answer, "same true,false,true,true,false,true,true,false");
}

TEST(PacScript, ARunawayScriptIsStoppedAtTheTimeLimit) {
  // The limit belongs to the library and not to one script, so it is saved here and put back
  // below. The checks in between are EXPECTs, which don't leave the function early and skip the
  // restore.
  uint32_t saved = inet::AutoProxyTimeLimit();
  inet::SetAutoProxyTimeLimit(200);
  auto start = std::chrono::steady_clock::now();
  TScript r = RunScript("function FindProxyForURL(url, host) { for (;;) {} }", "http://a/", "a");
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(r.Ok);
  EXPECT_EQ(r.Error, inet::ERROR_TIMEOUT);
  // A loose bound: it only separates a script that was stopped from one that would have kept
  // running.
  EXPECT_LT(elapsed, std::chrono::seconds(10));
  // A runaway top level is stopped too, and the library stays usable.
  r = RunScript("while (true) {} function FindProxyForURL() { return 'DIRECT'; }", "http://a/", "a");
  // The loop stands before the function definition, so FindProxyForURL is never reached. RunScript
  // reports the error whichever entry point ran the top level.
  EXPECT_EQ(r.Error, inet::ERROR_TIMEOUT);
  inet::SetAutoProxyTimeLimit(saved);
  EXPECT_EQ(Eval("'PROXY p:1'"), "PROXY p:1");
}

// The string doubles on each of 25 rounds and every copy stays in the array: 2 + 4 + ... + 2^25
// characters, just under 64 MiB. With a cap of 8 MiB, the copies kept after round 22 already come
// to 8 MiB less two bytes, so the script fails well before its loop ends.
TEST(PacScript, AScriptIsKeptToItsMemoryCap) {
  const uint32_t savedTime = inet::AutoProxyTimeLimit();
  // The time limit is set explicitly because a script stopped by time would report ERROR_TIMEOUT
  // and not the memory error expected here.
  inet::SetAutoProxyTimeLimit(3000);
  SetScriptHeapLimit(8 << 20);  // the script asks for 64 MiB
  TScript r = RunScript(
      "function FindProxyForURL(u, h) { var a = [], s = 'x'; for (var i = 0; i < 25; i++) a.push(s = s + s); return "
      "'DIRECT'; }",
      "http://a/", "a");
  // Both limits are put back before the checks, so the closing Eval runs without this test's
  // settings and shows that a new script still works after the failure.
  SetScriptHeapLimit(0);
  inet::SetAutoProxyTimeLimit(savedTime);
  EXPECT_FALSE(r.Ok);
  EXPECT_EQ(r.Error, inet::ERROR_NOT_ENOUGH_MEMORY) << inet::AutoProxyLastScriptError();
  EXPECT_EQ(Eval("'PROXY p:1'"), "PROXY p:1");
}

// An unclosed function body and a valid script without the function give the same error code. Only
// the script error text tells them apart.
TEST(PacScript, ScriptErrorsFail) {
  TScript r = RunScript("function FindProxyForURL(url, host) {", "http://a/", "a");
  EXPECT_EQ(r.Error, inet::ERROR_CAN_NOT_COMPLETE);
  r = RunScript("var x = 1;", "http://a/", "a");
  EXPECT_EQ(r.Error, inet::ERROR_CAN_NOT_COMPLETE);
  EXPECT_EQ(inet::AutoProxyLastScriptError(), "FindProxyForURL is not defined");
}

TEST(PacCallbacks, IsInNetComparesMaskedAddresses) {
  struct Case {
    const char *address, *net, *mask;
    bool in;
  } cases[] = {
      {"192.168.1.7", "192.168.1.7", "255.255.255.255", true},
      {"192.168.1.7", "192.168.1.8", "255.255.255.255", false},
      {"192.168.1.7", "192.168.0.0", "255.255.0.0", true},
      {"192.169.1.7", "192.168.0.0", "255.255.0.0", false},
      {"not.an.address", "192.168.0.0", "255.255.0.0", false},
      {"192.168.1.7", "bad", "255.255.0.0", false},
      {"", "0.0.0.0", "0.0.0.0", false},
  };
  for (const Case& c : cases) EXPECT_EQ(PacIsInNet(c.address, c.net, c.mask), c.in) << c.address << " " << c.net;
}

TEST(PacCallbacks, ResolveHostNameChecksTheBuffer) {
  char buffer[32];
  uint32_t length = sizeof buffer;
  EXPECT_EQ(PacResolveHostName("127.0.0.1", buffer, &length), 0u);
  EXPECT_STREQ(buffer, "127.0.0.1");
  EXPECT_EQ(length, 9u);
  // The fill makes a partial write visible: after the refused call the first byte must still be
  // 'x'.
  std::memset(buffer, 'x', sizeof buffer);
  length = 9;  // the text fits, its terminating zero does not
  EXPECT_EQ(PacResolveHostName("127.0.0.1", buffer, &length), inet::ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(buffer[0], 'x');
  EXPECT_EQ(length, 9u);
  EXPECT_TRUE(PacIsResolvable("localhost"));
}

TEST(ProxyScripts, AMissingLibraryFailsAndIsTriedAgain) {
  // Starts from an unloaded library, as one left loaded by an earlier test could hide the missing
  // name.
  UnloadJSProxy();
  JSProxyModuleName = "Missing.dll";
  EXPECT_EQ(RaisedMessage([] { LoadJSPRoxy(); }), u"LoadJSPRoxy - The specified module could not be found.");
  // The second attempt must raise the same message, which shows that a failed load isn't taken for
  // a finished one.
  EXPECT_EQ(RaisedMessage([] { LoadJSPRoxy(); }), u"LoadJSPRoxy - The specified module could not be found.");
  // The module name is a global, so this serves both the next step and the tests that follow. An
  // empty message from RaisedMessage means that nothing was raised.
  JSProxyModuleName = "JSProxy.dll";
  EXPECT_EQ(RaisedMessage([] { LoadJSPRoxy(); }), u"");
  UnloadJSProxy();
}

// Only the leading keyword goes, in either letter case, and the rest is upper-cased: "PROXY
// p:8080; DIRECT" becomes "P:8080; DIRECT", with the fallback still in the list. A plain DIRECT
// leaves an empty string. The log line keeps the answer as the script wrote it.
TEST(ProxyScripts, ResolvePACFileStripsThePrefix) {
  REQUIRE_NGINX();
  struct Case {
    const char* answer;
    const char* proxy;
  } cases[] = {
      {"PROXY p:8080; DIRECT", "P:8080; DIRECT"},
      {"SOCKS s:1080", "S:1080"},
      {"DIRECT", ""},
      {"proxy lower:1", "LOWER:1"},
  };
  for (const Case& c : cases) {
    // Each round serves new content under the same name, so a script kept from the previous round
    // would give the wrong answer.
    ASSERT_TRUE(
        ServeFile("answer.pac", "function FindProxyForURL(url, host) { return '" + std::string(c.answer) + "'; }"));
    TXMLHTTP http;
    TLogCapture log(http);
    AnsiString proxy = http.ResolvePACFile(HttpBase() + u"/answer.pac", u"http://x.test/", u"x.test");
    EXPECT_EQ(proxy, c.proxy) << c.answer;
    EXPECT_TRUE(TLogCapture::Has(log.Debugs, u"TXMLHTTP.ResolvePACFile Result[" + W(c.answer) + u"]"));
    EXPECT_TRUE(TLogCapture::Has(log.Debugs, u"TXMLHTTP.ResolvePACFile PACURL[" + HttpBase() +
                                                 u"/answer.pac] URL[http://x.test/] Host[x.test]"));
  }
}

TEST(ProxyScripts, ADownloadedScriptIsKeptToItsSizeLimit) {
  REQUIRE_NGINX();
  // The default is 1 MiB, far above the script of about 8 KB used here.
  EXPECT_EQ(PACFileSizeLimit(), 1u << 20);
  // The padding is a script comment: it makes the file larger than 4096 bytes without changing the
  // answer.
  const std::string script =
      "function FindProxyForURL(url, host) { return 'PROXY big:1'; }\n// " + std::string(8000, 'x') + "\n";
  ASSERT_TRUE(ServeFile("big.pac", script));
  struct Case {
    const char16_t* path;
    uint32_t limit;  // /big.pac comes with its length, /py/nolength without
  } cases[] = {{u"/big.pac", 4096}, {u"/py/nolength", 1000}};
  for (const Case& c : cases) {
    SetPACFileSizeLimit(c.limit);
    TXMLHTTP http;
    // RaisedMessage catches the exception and returns its text, so the next line always gets to
    // reset the limit.
    WideString message = RaisedMessage([&] { http.ResolvePACFile(HttpBase() + c.path, u"http://x/", u"x"); });
    SetPACFileSizeLimit(0);
    EXPECT_NE(message.find(u"The response is larger than the limit set for it"), WideString::npos)
        << U8(c.path) << ": " << U8(message);
  }
  TXMLHTTP http;
  // The same file passes once the small limit is gone, so the earlier failure came from its size
  // and not its content.
  EXPECT_EQ(http.ResolvePACFile(HttpBase() + u"/big.pac", u"http://x/", u"x"), "BIG:1");
}

TEST(ProxyScripts, ResolvePACFileReportsScriptFailures) {
  REQUIRE_NGINX();
  // The script compiles, and fails only when it runs and reads the undeclared name. That is why
  // the message below names InternetGetProxyInfo and not the initialisation.
  ASSERT_TRUE(ServeFile("broken.pac", "function FindProxyForURL(url, host) { return nothing.here; }"));
  TXMLHTTP http;
  TLogCapture log(http);
  WideString message = RaisedMessage([&] { http.ResolvePACFile(HttpBase() + u"/broken.pac", u"http://x/", u"x"); });
  EXPECT_EQ(message, u"InternetGetProxyInfo - Cannot complete this function.");
  EXPECT_TRUE(TLogCapture::Has(log.Errors, message));
}

namespace {

// Restores the process's proxy settings after a test.
struct TSettingsGuard {
  // Copied when the guard is constructed, so the guard must be declared before a test changes the
  // settings. The destructor also runs when an ASSERT leaves the test early. The auto-detected URL
  // isn't saved, only cleared.
  inet::TPerConnectionSettings Saved = inet::GetPerConnectionSettings();
  ~TSettingsGuard() {
    inet::SetPerConnectionSettings(Saved);
    inet::SetAutoDetectedProxyUrl("");
  }
};

}  // namespace

// Every case fills in all the settings and varies only the flags, so the result shows which source
// wins. A configured script beats a detected one, and a fixed proxy beats detection. The fixed
// name keeps its letter case, while script answers arrive upper-cased.
TEST(ProxyDiscovery, TheSettingsDecideInOrder) {
  REQUIRE_NGINX();
  TSettingsGuard guard;
  ASSERT_TRUE(ServeFile("detected.pac", "function FindProxyForURL(u, h) { return 'PROXY detected:1'; }"));
  ASSERT_TRUE(ServeFile("configured.pac", "function FindProxyForURL(u, h) { return 'PROXY configured:2'; }"));
  inet::SetAutoDetectedProxyUrl(U8(HttpBase()) + "/detected.pac");
  struct Case {
    uint32_t flags;
    const char* proxy;
    bool found;
  } cases[] = {
      {inet::PROXY_TYPE_DIRECT, "", false},
      {inet::PROXY_TYPE_PROXY, "fixed:3", true},
      {inet::PROXY_TYPE_AUTO_DETECT, "DETECTED:1", true},
      {inet::PROXY_TYPE_AUTO_DETECT | inet::PROXY_TYPE_AUTO_PROXY_URL, "CONFIGURED:2", true},
      {inet::PROXY_TYPE_AUTO_DETECT | inet::PROXY_TYPE_PROXY, "fixed:3", true},
  };
  for (const Case& c : cases) {
    inet::TPerConnectionSettings s;
    s.Flags = c.flags;
    s.ProxyServer = "fixed:3";
    s.ProxyBypass = "<local>";
    s.AutoConfigUrl = U8(HttpBase()) + "/configured.pac";
    inet::SetPerConnectionSettings(s);
    TXMLHTTP http;
    TLogCapture log(http);
    // DetectProxy is called directly, without a request that would fill in the host, so the test
    // sets it.
    http.Host = u"x.test";
    AnsiString proxy, bypass;
    EXPECT_EQ(DetectProxy(http, u"/page", proxy, bypass), c.found) << c.flags;
    EXPECT_EQ(proxy, c.proxy) << c.flags;
    // The bypass list comes from the settings even when a script supplied the proxy. With no proxy
    // found it stays empty, although the settings hold one.
    EXPECT_EQ(bypass, c.found ? "<local>" : "") << c.flags;
    EXPECT_TRUE(TLogCapture::Has(log.Debugs, u"TXMLHTTP.Connect - Detecting Proxy..."));
    // Detection is logged whenever its flag is set, including the cases where another source
    // decides the result.
    if (c.flags & inet::PROXY_TYPE_AUTO_DETECT) {
      EXPECT_TRUE(TLogCapture::Has(log.Infos, u"DetectProxy - PROXY_TYPE_AUTO_DETECT"));
    }
  }
}

TEST(ProxyDiscovery, AutoDetectedDirectAnswerConnectsDirectly) {
  REQUIRE_NGINX();
  TSettingsGuard guard;
  // The script answers DIRECT only for the full URL with scheme, port and path. If it were given
  // anything else, it would name the proxy bad:1 and the request would not go direct.
  ASSERT_TRUE(ServeFile("direct.pac",
                        "function FindProxyForURL(u, h) { return shExpMatch(u, 'http://127.0.0.1:*/hello.txt') ? "
                        "'DIRECT' : 'PROXY bad:1'; }"));
  inet::TPerConnectionSettings s;
  s.Flags = inet::PROXY_TYPE_AUTO_PROXY_URL;
  s.AutoConfigUrl = U8(HttpBase()) + "/direct.pac";
  inet::SetPerConnectionSettings(s);
  TXMLHTTP http;
  TLogCapture log(http);
  http.AutoDetectProxy = true;
  WideString response;
  http.Get(HttpBase() + u"/hello.txt", response);
  EXPECT_EQ(response, u"Hello, world\n");
  EXPECT_TRUE(TLogCapture::Has(log.Debugs, u"AccessType[3] ProxyName[] ProxyBypass[]"));
}

// ---- through squid -----------------------------------------------------------------------------

namespace {

// Without credentials the user name and password stay unset, which lets a test supply them through
// the handler or show that none are needed.
void UseSquid(TXMLHTTP& http, bool credentials) {
  http.UseProxy = true;
  http.ProxyName = W("127.0.0.1:" + EnvText("TAVRIK_PROXY_PORT"));
  if (credentials) {
    http.ProxyUserName = W(EnvText("TAVRIK_PROXY_USER"));
    http.ProxyPassword = W(EnvText("TAVRIK_PROXY_PASSWORD"));
  }
}

}  // namespace

TEST(ProxyRequests, StoredCredentialsAnswerTheProxy) {
  REQUIRE_NGINX();
  REQUIRE_SQUID();
  TXMLHTTP http;
  TLogCapture log(http);
  UseSquid(http, true);
  WideString response;
  http.Get(HttpBase() + u"/hello.txt", response);
  EXPECT_EQ(response, u"Hello, world\n");
  EXPECT_TRUE(
      TLogCapture::Has(log.Debugs, u"AccessType[3] ProxyName[127.0.0.1:" + W(EnvText("TAVRIK_PROXY_PORT")) + u"]"));
  // The debug log names the proxy but must not contain its password anywhere.
  EXPECT_EQ(log.AllDebug().find(W(EnvText("TAVRIK_PROXY_PASSWORD"))), WideString::npos);
}

TEST(ProxyRequests, TheHandlerIsAskedOnceAndWrongCredentialsGiveUp) {
  REQUIRE_NGINX();
  REQUIRE_SQUID();
  TXMLHTTP http;
  UseSquid(http, false);
  int asked = 0;
  // The handler answers by writing to its reference parameters, and the counter shows how often it
  // was asked.
  http.OnProxyAuth = [&](WideString& user, WideString& password) {
    ++asked;
    user = W(EnvText("TAVRIK_PROXY_USER"));
    password = W(EnvText("TAVRIK_PROXY_PASSWORD"));
  };
  WideString response;
  http.Get(HttpBase() + u"/hello.txt", response);
  EXPECT_EQ(response, u"Hello, world\n");
  // The relative address relies on the host of the previous request, so this must follow a Get
  // with a full URL.
  http.Get(u"/hello.txt", response);  // the credentials are kept
  EXPECT_EQ(asked, 1);

  TXMLHTTP wrong;
  TLogCapture log(wrong);
  wrong.UseProxy = true;
  wrong.ProxyName = http.ProxyName;
  wrong.ProxyUserName = u"tavrik";
  wrong.ProxyPassword = u"wrong";
  // Giving up ends in a logged error and a normal return, not an exception. The response variable
  // still holds the greeting from before, so the last check also shows that it was replaced.
  wrong.Get(HttpBase() + u"/hello.txt", response);
  EXPECT_TRUE(TLogCapture::Has(log.Errors, u"Max authentication retries"));
  EXPECT_NE(response, u"Hello, world\n");
}

TEST(ProxyRequests, AcceptedCredentialsServeLaterUploads) {
  REQUIRE_NGINX();
  REQUIRE_SQUID();
  TXMLHTTP http;
  TLogCapture log(http);
  UseSquid(http, true);
  WideString response;
  // This download must come first: it is the request on which the proxy accepts the credentials
  // that the upload then relies on.
  http.Get(HttpBase() + u"/hello.txt", response);
  ASSERT_EQ(response, u"Hello, world\n");
  // An upload has no answer to a 407 before its body is sent: the session's credentials serve it.
  TUploadStreamOf<TMemoryStream> file(std::string("through the proxy"));
  http.UploadFiles->AddObject(u"p.txt", &file);
  http.StreamUpload = true;
  http.Post(HttpBase() + u"/py/echo/proxied", response);
  // The echo puts a blank line before the body, so the match shows that the text arrived as the
  // start of the body and not somewhere in the headers.
  EXPECT_NE(response.find(u"\r\n\r\nthrough the proxy"), WideString::npos) << U8(response);
  EXPECT_TRUE(log.Errors.empty());
}

TEST(ProxyRequests, BypassedHostsGoDirect) {
  REQUIRE_NGINX();
  REQUIRE_SQUID();
  TXMLHTTP http;
  UseSquid(http, false);
  // The pattern covers the test server's loopback address. UseSquid was called without
  // credentials, so a request sent to the proxy would not bring back the greeting.
  http.ProxyBypass->Add(u"127.0.0.*");
  WideString response;
  http.Get(HttpBase() + u"/hello.txt", response);  // no credentials needed
  EXPECT_EQ(response, u"Hello, world\n");
}

// UseProxy and ProxyName are left alone here: the proxy address comes from the script, while the
// credentials come from the object. The log line is what proves the route, since a direct request
// would return the same greeting.
TEST(ProxyRequests, AScriptChoosesTheProxy) {
  REQUIRE_NGINX();
  REQUIRE_SQUID();
  TSettingsGuard guard;
  ASSERT_TRUE(ServeFile(
      "squid.pac", "function FindProxyForURL(u, h) { return isInNet(h, '127.0.0.0', '255.0.0.0') ? 'PROXY 127.0.0.1:" +
                       EnvText("TAVRIK_PROXY_PORT") + "' : 'DIRECT'; }"));
  inet::TPerConnectionSettings s;
  s.Flags = inet::PROXY_TYPE_AUTO_PROXY_URL;
  s.AutoConfigUrl = U8(HttpBase()) + "/squid.pac";
  inet::SetPerConnectionSettings(s);
  TXMLHTTP http;
  TLogCapture log(http);
  http.AutoDetectProxy = true;
  http.ProxyUserName = W(EnvText("TAVRIK_PROXY_USER"));
  http.ProxyPassword = W(EnvText("TAVRIK_PROXY_PASSWORD"));
  WideString response;
  http.Get(HttpBase() + u"/hello.txt", response);
  EXPECT_EQ(response, u"Hello, world\n");
  EXPECT_TRUE(
      TLogCapture::Has(log.Debugs, u"AccessType[3] ProxyName[127.0.0.1:" + W(EnvText("TAVRIK_PROXY_PORT")) + u"]"));
}
