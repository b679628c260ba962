// The sample's login, password and profile pages in headless Chromium
// through the program: log in, see the session cookie kept from scripts,
// change the password, log out, and log in with the new password.
// Screenshots go into the test's output folder.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "tests/common/Missing.h"
#include "tests/host/Chromium.h"
#include "tests/host/HttpClient.h"
#include "tests/script_engine/LoopbackHttpPeer.h"

namespace {

using namespace hosttest;

void Screenshot(Chromium& browser, const std::filesystem::path& file) {
  std::string shot = browser.Call("Page.captureScreenshot", "{\"format\":\"png\"}");
  std::optional<std::string> data = Field(shot, "data");
  ASSERT_TRUE(data) << shot.substr(0, 300);
  WriteText(file, Base64Decode(*data));
  std::printf("screenshot: %s\n", file.c_str());
}

// Fills the fields (id, value) of the page's form and submits it.
std::string Submit(Chromium& browser, const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string script;
  for (const auto& [id, value] : fields)
    script += "document.getElementById(" + JsonString(id) + ").value = " + JsonString(value) + ";";
  return browser.Evaluate(script + "document.getElementById('submit').click(); 'sent'");
}

// The sample, with its first users in its data folder, served by the program.
std::filesystem::path ServedSample(HostProcess& host, const std::string& name) {
  std::filesystem::path folder = OutputFolder(name);
  std::filesystem::path app = CopySample(folder);
  CopyTestUsers(app);
  EXPECT_TRUE(host.Start(app / "XMLServer.xml", folder)) << host.Errors();
  return folder;
}

// The Set-Cookie lines of an answer, in order.
std::vector<std::string> SetCookies(const std::string& headers) {
  std::vector<std::string> lines;
  for (size_t at = 0; (at = headers.find("Set-Cookie: ", at)) != std::string::npos;) {
    const size_t end = headers.find("\r\n", at);
    lines.push_back(headers.substr(at + 12, end - at - 12));
    at = end;
  }
  return lines;
}

TEST(SecurityOverHttp, TheSessionCookiesGoOutOneHeaderEachAndAFailedLoginExpiresTheSession) {
  HostProcess host;
  ServedSample(host, "SecurityOverHttp");
  ASSERT_FALSE(host.Url().empty());
  const std::vector<std::string> form = {"Content-Type: application/x-www-form-urlencoded"};
  Reply refused = Post(host.Url("Tavrik_Login"), "UserName=demo&Password=wrong", form);
  EXPECT_EQ(refused.status, 200);
  EXPECT_EQ(SetCookies(refused.headers),
            std::vector<std::string>{"Tavrik_Session=*; Max-Age=0; HttpOnly; SameSite=Strict"})
      << refused.headers;
  EXPECT_NE(refused.headers.find("Cache-control: no-cache=\"set-cookie\"\r\n"), std::string::npos) << refused.headers;

  Reply login = Post(host.Url("Tavrik_Login"), "UserName=demo&Password=demo", form);
  const std::vector<std::string> cookies = SetCookies(login.headers);
  ASSERT_EQ(cookies.size(), 3u) << login.headers;
  EXPECT_EQ(cookies[0].rfind("Tavrik_Session=", 0), 0u);
  EXPECT_EQ(cookies[1].rfind("Tavrik_UserID=U1; expires=", 0), 0u);
  EXPECT_EQ(cookies[2].rfind("Tavrik_UserName=demo; expires=", 0), 0u);
  for (const std::string& cookie : cookies)
    EXPECT_NE(cookie.find("; HttpOnly; SameSite=Strict"), std::string::npos) << cookie;
}

// The sample's own file, as scripts/run copies it at the first start:
// each user gets a random password, printed once and stored only salted;
// the passwords of the tests' copy open nothing.
TEST(SecurityOverHttp, TheFirstStartGivesEachUserARandomPasswordPrintedOnce) {
  std::filesystem::path folder = OutputFolder("SecurityFirstStart");
  std::filesystem::path app = CopySample(folder);
  std::filesystem::create_directories(app / "data");
  const std::filesystem::path printed = folder / "first-users.out";
  ASSERT_EQ(
      RunScript("first-users", {(app / "Security.xml").string(), (app / "data" / "Security.xml").string()}, printed), 0)
      << ReadText(printed);
  const std::string console = ReadText(printed);
  std::map<std::string, std::string> passwords = PrintedPasswords(console);
  ASSERT_EQ(passwords.size(), 3u) << console;
  const std::string stored = ReadText(app / "data" / "Security.xml");
  EXPECT_EQ(std::filesystem::status(app / "data" / "Security.xml").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::set<std::string> distinct;
  for (const auto& [user, password] : passwords) {
    EXPECT_GE(password.size(), 12u) << user;
    EXPECT_EQ(stored.find(password), std::string::npos) << user;
    distinct.insert(password);
  }
  EXPECT_EQ(distinct.size(), passwords.size());
  EXPECT_EQ(stored.find("<Password></Password>"), std::string::npos) << stored;

  HostProcess host;
  ASSERT_TRUE(host.Start(app / "XMLServer.xml", folder)) << host.Errors();
  const std::vector<std::string> form = {"Content-Type: application/x-www-form-urlencoded"};
  auto logsIn = [&](const std::string& user, const std::string& password) {
    Reply login = Post(host.Url("Tavrik_Login"), "UserName=" + user + "&Password=" + Escaped(password), form);
    return login.headers.find("Tavrik_Session=*") == std::string::npos &&
           login.headers.find("Set-Cookie: Tavrik_Session=") != std::string::npos;
  };
  for (const auto& [user, password] : passwords) {
    SCOPED_TRACE(user);
    EXPECT_TRUE(logsIn(user, password));
    EXPECT_FALSE(logsIn(user, user));
  }
  EXPECT_FALSE(logsIn("admin", "admin"));
  // Nor does the well-known pair work as an automatic login from the address.
  Reply dashboard = Fetch(host.Url("Tavrik_Dashboard?Tavrik_UserName=admin&Tavrik_Password=admin"));
  EXPECT_NE(dashboard.body.find("Tavrik_AUTHENTICATION_REQUIRED"), std::string::npos) << dashboard.body.substr(0, 300);
}

// The sample stores uploads only for users who logged in, and lists its
// users on the send-page form only to them.
TEST(SecurityOverHttp, AVisitorCannotUploadNorListTheUsers) {
  HostProcess host;
  ServedSample(host, "SecurityAnonymousReach");
  ASSERT_FALSE(host.Url().empty());
  auto upload = [&](const std::string& cookies, const std::string& title) {
    curl_mime* mime = nullptr;
    Reply page = Fetch(host.Url("Upload"), [&](CURL* c) {
      mime = curl_mime_init(c);
      curl_mimepart* part = curl_mime_addpart(mime);
      curl_mime_name(part, "TITLE");
      curl_mime_data(part, title.c_str(), CURL_ZERO_TERMINATED);
      part = curl_mime_addpart(mime);
      curl_mime_name(part, "DOCUMENT");
      curl_mime_filename(part, "notes.txt");
      curl_mime_data(part, "some lines", CURL_ZERO_TERMINATED);
      curl_easy_setopt(c, CURLOPT_MIMEPOST, mime);
      if (!cookies.empty()) curl_easy_setopt(c, CURLOPT_COOKIE, cookies.c_str());
    });
    curl_mime_free(mime);
    return page;
  };
  Reply refused = upload("", "Anonymous upload");
  EXPECT_NE(refused.body.find("Tavrik_AUTHENTICATION_REQUIRED"), std::string::npos) << refused.body.substr(0, 300);
  Reply form = Fetch(host.Url("Tavrik_FormEmailPage?PageURL=%2FList"));
  EXPECT_EQ(form.status, 200);
  EXPECT_EQ(form.body.find("admin@localhost"), std::string::npos) << form.body.substr(0, 600);

  // Logged in as demo: the upload is stored and the form lists the users.
  Reply login = Post(host.Url("Tavrik_Login"), "UserName=demo&Password=demo",
                     {"Content-Type: application/x-www-form-urlencoded"});
  const size_t at = login.headers.find("Set-Cookie: Tavrik_Session=");
  ASSERT_NE(at, std::string::npos) << login.headers;
  const std::string session = login.headers.substr(at + 12, login.headers.find(';', at) - at - 12);
  const std::string cookies = session + "; Tavrik_UserName=demo";
  Reply stored = upload(cookies, "Staff upload");
  EXPECT_NE(stored.body.find("<td class=\"name\">Staff upload</td>"), std::string::npos) << stored.body.substr(0, 600);
  EXPECT_EQ(stored.body.find("Anonymous upload"), std::string::npos);
  Reply listed = Fetch(host.Url("Tavrik_FormEmailPage?PageURL=%2FList"),
                       [&](CURL* c) { curl_easy_setopt(c, CURLOPT_COOKIE, cookies.c_str()); });
  EXPECT_NE(listed.body.find("admin@localhost"), std::string::npos) << listed.body.substr(0, 600);
}

TEST(SecurityBrowser, LoginPasswordChangeAndLogoutInABrowser) {
  if (!ChromiumInstalled()) TAVRIK_MISSING() << "chromium is not installed (scripts/setup installs it)";
  HostProcess host;
  std::filesystem::path folder = ServedSample(host, "SecurityBrowser");
  ASSERT_FALSE(host.Url().empty());
  Chromium browser;
  ASSERT_TRUE(browser.Start(folder)) << "chromium did not start";
  ASSERT_TRUE(browser.OpenPage()) << ReadText(folder / "chromium.log");
  const std::string state =
      "document.readyState + '|' + location.pathname + '|' + document.title + '|' +"
      "((document.getElementById('who') || {}).textContent || '') + '|' +"
      "((document.getElementById('error') || {}).textContent || '')";

  browser.Call("Page.navigate", "{\"url\":" + JsonString(host.Url("Tavrik_FormLogin")) + "}");
  std::string form = browser.WaitFor(state, "complete|/Tavrik_FormLogin|Log in||");
  ASSERT_NE(form.find("complete|/Tavrik_FormLogin|Log in||"), std::string::npos) << form;

  // A wrong password: the form again, with the error.
  EXPECT_EQ(Submit(browser, {{"username", "demo"}, {"password", "wrong"}}), "sent");
  const std::string wrong = "complete|/Tavrik_Login|Log in||The user name or the password is wrong.";
  std::string refused = browser.WaitFor(state, wrong);
  EXPECT_NE(refused.find(wrong), std::string::npos) << refused;

  // The right one: the list page, and a session cookie scripts cannot read.
  EXPECT_EQ(Submit(browser, {{"username", "demo"}, {"password", "demo"}}), "sent");
  std::string listed = browser.WaitFor(state, "complete|/Tavrik_Login|Tavrik sample");
  EXPECT_NE(listed.find("complete|/Tavrik_Login|Tavrik sample"), std::string::npos) << listed;
  std::string cookies = browser.Call("Network.getCookies", "{}");
  EXPECT_NE(cookies.find("\"name\":\"Tavrik_Session\""), std::string::npos) << cookies.substr(0, 500);
  EXPECT_NE(cookies.find("\"httpOnly\":true"), std::string::npos) << cookies.substr(0, 500);
  EXPECT_NE(cookies.find("\"sameSite\":\"Strict\""), std::string::npos) << cookies.substr(0, 500);
  EXPECT_EQ(browser.Evaluate("document.cookie.indexOf('Tavrik_Session') < 0 ? 'hidden' : 'seen'"), "hidden");

  browser.Call("Page.navigate", "{\"url\":" + JsonString(host.Url("Tavrik_FormLogin")) + "}");
  std::string who = browser.WaitFor(state, "complete|/Tavrik_FormLogin|Log in|Logged in as demo.|");
  EXPECT_NE(who.find("complete|/Tavrik_FormLogin|Log in|Logged in as demo.|"), std::string::npos) << who;
  Screenshot(browser, folder / "logged-in.png");

  // The profile page shows the user's values from the master profile.
  browser.Call("Page.navigate", "{\"url\":" + JsonString(host.Url("Tavrik_FormProfile")) + "}");
  std::string theme = browser.WaitFor(
      "document.readyState + '|' + ((document.getElementById('Theme') || {}).value || '')", "complete|light");
  EXPECT_EQ(theme, "complete|light");
  EXPECT_EQ(Submit(browser, {{"Theme", "dark"}}), "sent");
  theme = browser.WaitFor(
      "document.readyState + '|' + location.pathname + '|' + ((document.getElementById('Theme') || {}).value || '')",
      "complete|/Tavrik_UpdateProfile|dark");
  EXPECT_EQ(theme, "complete|/Tavrik_UpdateProfile|dark");
  Screenshot(browser, folder / "profile.png");

  // A new password: the login form follows (the new session stands).
  browser.Call("Page.navigate", "{\"url\":" + JsonString(host.Url("Tavrik_FormChangePwd")) + "}");
  std::string change = browser.WaitFor(state, "complete|/Tavrik_FormChangePwd|Change password");
  ASSERT_NE(change.find("complete|/Tavrik_FormChangePwd|Change password"), std::string::npos) << change;
  EXPECT_EQ(browser.Evaluate("document.getElementById('username').value"), "demo");
  EXPECT_EQ(Submit(browser, {{"current", "demo"}, {"password", "s3cond"}, {"confirm", "s3cond"}}), "sent");
  std::string changed = browser.WaitFor(state, "complete|/Tavrik_ChangePwd|Log in");
  EXPECT_NE(changed.find("complete|/Tavrik_ChangePwd|Log in|Logged in as demo.|"), std::string::npos) << changed;

  // Logged out: the form, nobody logged in.
  browser.Call("Page.navigate", "{\"url\":" + JsonString(host.Url("Tavrik_Logout")) + "}");
  std::string out = browser.WaitFor(state, "complete|/Tavrik_Logout|Log in");
  EXPECT_NE(out.find("complete|/Tavrik_Logout|Log in||"), std::string::npos) << out;

  // The old password no longer works; the new one does.
  EXPECT_EQ(Submit(browser, {{"username", "demo"}, {"password", "demo"}}), "sent");
  refused = browser.WaitFor(state, wrong);
  EXPECT_NE(refused.find(wrong), std::string::npos) << refused;
  EXPECT_EQ(Submit(browser, {{"username", "demo"}, {"password", "s3cond"}}), "sent");
  listed = browser.WaitFor(state, "complete|/Tavrik_Login|Tavrik sample");
  EXPECT_NE(listed.find("complete|/Tavrik_Login|Tavrik sample"), std::string::npos) << listed;
  Screenshot(browser, folder / "logged-in-again.png");
}

// A return page that reads as another server's once the browser drops a
// leading blank: after the login the browser stays on this server, on the
// default page, and the other server sees no visit.
TEST(SecurityBrowser, TheLoginReturnsOnlyToAPageOfThisServer) {
  if (!ChromiumInstalled()) TAVRIK_MISSING() << "chromium is not installed (scripts/setup installs it)";
  HostProcess host;
  std::filesystem::path folder = ServedSample(host, "SecurityBrowserReturnPage");
  ASSERT_FALSE(host.Url().empty());
  TLoopbackHttpPeer foreign([](const THttpExchange&) {
    TLoopbackHttpPeer::TAnswer answer;
    answer.ContentType = "text/html";
    answer.Body = "<!DOCTYPE html><html><head><title>Phished</title></head><body></body></html>";
    return answer;
  });
  const std::string foreignHost = foreign.Base().substr(7);  // after "http://"
  const std::string ownHost = host.Url().substr(7, host.Url().find('/', 7) - 7);
  Chromium browser;
  ASSERT_TRUE(browser.Start(folder)) << "chromium did not start";
  ASSERT_TRUE(browser.OpenPage()) << ReadText(folder / "chromium.log");
  const std::string state =
      "document.readyState + '|' + location.host + '|' + location.pathname + '|' + document.title";
  // The form keeps the page to return to (a blank, escaped twice, before a
  // protocol-relative address), and the login posts it back.
  for (const std::string& target : {"%2520//" + foreignHost + "/phish", "%2520%2F%5C" + foreignHost + "/phish"}) {
    SCOPED_TRACE(target);
    browser.Call("Page.navigate",
                 "{\"url\":" + JsonString(host.Url("Tavrik_FormLogin?Tavrik_BaseHREF=" + target)) + "}");
    const std::string form = "complete|" + ownHost + "|/Tavrik_FormLogin|Log in";
    ASSERT_EQ(browser.WaitFor(state, form), form);
    EXPECT_EQ(Submit(browser, {{"username", "demo"}, {"password", "demo"}}), "sent");
    const std::string listed = "complete|" + ownHost + "|/Tavrik_Login|Tavrik sample";
    EXPECT_EQ(browser.WaitFor(state, listed), listed);
  }
  EXPECT_TRUE(foreign.Exchanges().empty()) << foreign.Exchanges().size() << " visits to the other server";
}

}  // namespace

namespace {

// Pages of another origin (another loopback port) that act on the server
// with the visitor's cookies: /get navigates to Target, /post sends a form
// to it as soon as it loads.
std::string ForeignPage(const std::string& path, const std::string& target, const std::string& field,
                        const std::string& value) {
  if (path == "/get")
    return "<!DOCTYPE html><html><body><script>location.href = " + JsonString(target) + ";</script></body></html>";
  return "<!DOCTYPE html><html><body><form id=\"f\" method=\"post\" action=" + JsonString(target) +
         "><input type=\"hidden\" name=" + JsonString(field) + " value=" + JsonString(value) +
         "></form><script>document.getElementById('f').submit();</script></body></html>";
}

TEST(SecurityBrowser, APageOfAnotherOriginCannotActWithTheAdministratorsSession) {
  if (!ChromiumInstalled()) TAVRIK_MISSING() << "chromium is not installed (scripts/setup installs it)";
  HostProcess host;
  std::filesystem::path folder = ServedSample(host, "SecurityBrowserCrossSite");
  ASSERT_FALSE(host.Url().empty());
  // Each page of the other origin aims at the action its query names.
  TLoopbackHttpPeer foreign([&](const THttpExchange& x) {
    TLoopbackHttpPeer::TAnswer answer;
    answer.ContentType = "text/html";
    const size_t query = x.Target.find('?');
    const std::string path = x.Target.substr(0, query);
    const std::string action = query == std::string::npos ? std::string() : x.Target.substr(query + 1);
    if (action == "kill")
      answer.Body = ForeignPage(path, host.Url("Tavrik_KillModule?Tavrik_Pool=User&MODULE_INDEX=0"), "", "");
    else answer.Body = ForeignPage(path, host.Url("Tavrik_AddNewModule"), "Tavrik_Pool", "User");
    return answer;
  });
  Chromium browser;
  ASSERT_TRUE(browser.Start(folder)) << "chromium did not start";
  ASSERT_TRUE(browser.OpenPage()) << ReadText(folder / "chromium.log");
  const std::string state =
      "document.readyState + '|' + location.pathname + '|' + document.title + '|' +"
      "((document.getElementById('error') || {}).textContent || '')";

  browser.Call("Page.navigate", "{\"url\":" + JsonString(host.Url("Tavrik_FormLogin")) + "}");
  ASSERT_NE(browser.WaitFor(state, "complete|/Tavrik_FormLogin|Log in|").find("complete|/Tavrik_FormLogin|Log in|"),
            std::string::npos);
  EXPECT_EQ(Submit(browser, {{"username", "admin"}, {"password", "admin"}}), "sent");
  std::string listed = browser.WaitFor(state, "complete|/Tavrik_Login|Tavrik sample");
  ASSERT_NE(listed.find("complete|/Tavrik_Login|Tavrik sample"), std::string::npos) << listed;

  const std::string users = "document.readyState + '|' + document.querySelectorAll('#pool-User tr.collection').length";
  auto collections = [&](const std::string& wanted) {
    browser.Call("Page.navigate", "{\"url\":" + JsonString(host.Url("Tavrik_Dashboard")) + "}");
    return browser.WaitFor(users, wanted);
  };
  ASSERT_EQ(collections("complete|8"), "complete|8");

  const std::string ownHost = host.Url().substr(7, host.Url().find('/', 7) - 7);  // after "http://"
  // The foreign pages: a navigation to a removal and a posted addition, each
  // ends on the server's refusal, and the pool keeps its collections.
  for (const char* page : {"/get?kill", "/post?kill", "/get?add", "/post?add"}) {
    SCOPED_TRACE(page);
    const std::string url = foreign.Base() + page;
    browser.Call("Page.navigate", "{\"url\":" + JsonString(url) + "}");
    // The refusal's text may show while the page still loads: the wait
    // ends on the loaded page that holds it.
    const std::string refused = browser.WaitFor(
        "(document.readyState == 'complete' && document.body &&"
        " document.body.innerText.includes('Tavrik_AUTHENTICATION_REQUIRED') ? 'refused|' : 'waiting|') +"
        "location.host + '|' + (document.body ? document.body.innerText : '')",
        "refused|");
    EXPECT_EQ(refused.rfind("refused|" + ownHost + "|", 0), 0u) << refused.substr(0, 300);
    EXPECT_NE(refused.find("Tavrik_AUTHENTICATION_REQUIRED"), std::string::npos) << refused.substr(0, 300);
    EXPECT_EQ(collections("complete|8"), "complete|8");
  }
  EXPECT_GE(foreign.Exchanges().size(), 4u);

  // The same actions from the dashboard itself still work.
  EXPECT_EQ(browser.Evaluate("document.querySelector('#pool-User form[action=\"Tavrik_AddNewModule\"] "
                             "input[type=submit]').click(); 'sent'"),
            "sent");
  EXPECT_EQ(browser.WaitFor(users, "complete|9"), "complete|9");
  EXPECT_EQ(browser.Evaluate("document.querySelector('#pool-User form[action=\"Tavrik_KillModule\"] "
                             "input[type=submit]').click(); 'sent'"),
            "sent");
  EXPECT_EQ(browser.WaitFor(users, "complete|8"), "complete|8");
  Screenshot(browser, folder / "after-foreign-pages.png");
}

}  // namespace
