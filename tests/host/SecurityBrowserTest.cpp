// The sample's login, password and profile pages in headless Chromium
// through the program: log in, see the session cookie kept from scripts,
// change the password, log out, and log in with the new password.
// Screenshots go into the test's output folder.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/common/Missing.h"
#include "tests/host/Chromium.h"
#include "tests/host/HttpClient.h"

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
  std::filesystem::create_directories(app / "data");
  std::filesystem::copy_file(app / "Security.xml", app / "data" / "Security.xml");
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
            std::vector<std::string>{"Tavrik_Session=*; Max-Age=0; HttpOnly; SameSite=Lax"})
      << refused.headers;
  EXPECT_NE(refused.headers.find("Cache-control: no-cache=\"set-cookie\"\r\n"), std::string::npos) << refused.headers;

  Reply login = Post(host.Url("Tavrik_Login"), "UserName=demo&Password=demo", form);
  const std::vector<std::string> cookies = SetCookies(login.headers);
  ASSERT_EQ(cookies.size(), 3u) << login.headers;
  EXPECT_EQ(cookies[0].rfind("Tavrik_Session=", 0), 0u);
  EXPECT_EQ(cookies[1].rfind("Tavrik_UserID=U1; expires=", 0), 0u);
  EXPECT_EQ(cookies[2].rfind("Tavrik_UserName=demo; expires=", 0), 0u);
  for (const std::string& cookie : cookies)
    EXPECT_NE(cookie.find("; HttpOnly; SameSite=Lax"), std::string::npos) << cookie;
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
  EXPECT_NE(cookies.find("\"sameSite\":\"Lax\""), std::string::npos) << cookies.substr(0, 500);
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

}  // namespace
