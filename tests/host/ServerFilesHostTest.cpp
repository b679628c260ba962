// What a client reaches of the server's own files, on the sample served by
// the real tavrik-host program: the file-sending action sends only the
// files of its own folder, and the security file keeps no session id a
// copy of it could log in with.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "tests/host/HostProcess.h"
#include "tests/host/HttpClient.h"

namespace {

using namespace hosttest;

// The sample with its test users and the file-sending action switched on;
// Params: more init parameters ("<Param>...</Param>").
class ServerFilesHost {
 public:
  bool Start(const std::string& name, const std::string& params = {}) {
    folder_ = OutputFolder(name);
    app_ = CopySample(folder_);
    CopyTestUsers(app_);
    EditFile(app_ / "XMLServer.xml", "</InitParams>",
             "<Param><Name>Tavrik_AllowSendFile</Name><Value>1</Value></Param>" + params + "</InitParams>");
    const std::filesystem::path files = Data() / "Files";
    std::filesystem::create_directories(files / "sub");
    WriteText(files / "report.txt", "the report");
    WriteText(files / "sub" / "note.txt", "a note");
    std::filesystem::create_symlink(Data() / "Security.xml", files / "link.xml");
    std::filesystem::create_directory_symlink(Data() / "log", files / "logs");
    return host_.Start(app_ / "XMLServer.xml", folder_);
  }
  std::filesystem::path Data() const { return app_ / "data"; }
  std::string Url(const std::string& path) const { return host_.Url(path); }
  std::string Errors() const { return host_.Errors(); }

  Reply Send(const std::string& name) const { return Fetch(Url("Tavrik_SendFile?Tavrik_FileName=" + Escaped(name))); }

  // The cookies of a login ("Tavrik_Session=...; Tavrik_UserName=..."); empty when it failed.
  std::string LogIn(const std::string& user, const std::string& password) const {
    Reply login = Post(Url("Tavrik_Login"), "UserName=" + user + "&Password=" + password,
                       {"Content-Type: application/x-www-form-urlencoded"});
    const size_t at = login.headers.find("Set-Cookie: Tavrik_Session=");
    if (at == std::string::npos || login.headers.find("Tavrik_Session=*") != std::string::npos) return {};
    return login.headers.substr(at + 12, login.headers.find(';', at) - at - 12) + "; Tavrik_UserName=" + user;
  }

 private:
  std::filesystem::path folder_, app_;
  HostProcess host_;
};

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// What the security file and the access log hold, which no refused answer may show.
void ExpectNothingOfTheServersFiles(const Reply& reply, const std::string& name) {
  EXPECT_FALSE(Has(reply.body, "pbkdf2")) << name;
  EXPECT_FALSE(Has(reply.body, "<Users>")) << name;
  EXPECT_FALSE(Has(reply.body, "GET /")) << name;
  EXPECT_FALSE(Has(reply.body, "<Generators>")) << name;
}

TEST(ServerFilesOverHttp, TheFileSendingActionSendsOnlyTheFilesOfItsFolder) {
  ServerFilesHost host;
  ASSERT_TRUE(host.Start("ServerFilesSend")) << host.Errors();
  // A request first, so the access log has a line.
  ASSERT_EQ(Fetch(host.Url("List")).status, 200);
  const std::string security = (host.Data() / "Security.xml").string();
  const std::string drive = "Z:" + std::regex_replace(security, std::regex("/"), "\\\\");
  struct TCase {
    std::string Name;
    long Status;
    std::string Body;  // the content of a file sent
  };
  const TCase cases[] = {
      {"report.txt", 200, "the report"},
      {"sub\\note.txt", 200, "a note"},
      {"sub/note.txt", 200, "a note"},
      // The server's own files: not in the send folder, and out of reach.
      {"Security.xml", 404, ""},
      {"..\\Security.xml", 403, ""},
      {"../Security.xml", 403, ""},
      {"sub\\..\\..\\Security.xml", 403, ""},
      {"..\\log\\access.log", 403, ""},
      {"..\\Generators.xml", 403, ""},
      {drive, 403, ""},
      // A path from the root is a path of the folder.
      {security, 404, ""},
      // Links that lead out of the folder.
      {"link.xml", 403, ""},
      {"logs\\access.log", 403, ""},
      {"missing.txt", 404, ""},
      {"", 403, ""},
  };
  for (const TCase& c : cases) {
    const Reply reply = host.Send(c.Name);
    EXPECT_EQ(reply.status, c.Status) << c.Name << "\n" << reply.body.substr(0, 500);
    if (c.Status == 200) {
      EXPECT_EQ(reply.body, c.Body) << c.Name;
    } else {
      ExpectNothingOfTheServersFiles(reply, c.Name);
    }
  }
}

// A send folder that holds the server's own files refuses every file.
TEST(ServerFilesOverHttp, ASendFolderThatHoldsTheServersFilesSendsNothing) {
  struct TCase {
    std::string Folder, File;
  };
  const TCase cases[] = {{".", "Security.xml"},   {"log", "access.log"},   {"..\\data", "Generators.xml"},
                         {"Upload", "Files.txt"}, {"ReplaySessions", "x"}, {"profiles", "x"}};
  int index = 0;
  for (const TCase& c : cases) {
    ServerFilesHost host;
    ASSERT_TRUE(host.Start("ServerFilesFolder" + std::to_string(index++),
                           "<Param><Name>Tavrik_SendFileFolder</Name><Value>" + c.Folder + "</Value></Param>"))
        << host.Errors();
    ASSERT_EQ(Fetch(host.Url("List")).status, 200);
    const std::filesystem::path folder = host.Data() / c.Folder;
    std::filesystem::create_directories(folder);
    if (!std::filesystem::exists(folder / c.File)) WriteText(folder / c.File, "<Generators>");
    const Reply reply = host.Send(c.File);
    EXPECT_EQ(reply.status, 403) << c.Folder << "\n" << reply.body.substr(0, 500);
    EXPECT_TRUE(Has(reply.body, "ERR_SEND_FOLDER_NOT_ALLOWED")) << c.Folder << "\n" << reply.body;
    ExpectNothingOfTheServersFiles(reply, c.Folder);
  }
}

// The <Session> element of the user's entry in the security file.
std::string StoredSession(const std::filesystem::path& file, const std::string& user) {
  const std::string text = ReadText(file);
  const size_t entry = text.find("<Name_>" + user + "</Name_>");
  if (entry == std::string::npos) return {};
  const size_t start = text.find("<Session>", entry), end = text.find("</Session>", entry);
  if (start == std::string::npos || end == std::string::npos || end < start) return {};
  return text.substr(start + 9, end - start - 9);
}

TEST(ServerFilesOverHttp, ACopyOfTheSecurityFileOpensNoSession) {
  ServerFilesHost host;
  ASSERT_TRUE(host.Start("ServerFilesSession")) << host.Errors();
  const std::string cookies = host.LogIn("admin", "admin");
  ASSERT_FALSE(cookies.empty());
  const std::string id = cookies.substr(15, cookies.find(';') - 15);
  ASSERT_EQ(id.size(), 32u) << cookies;
  const std::filesystem::path file = host.Data() / "Security.xml";
  const std::string text = ReadText(file);
  EXPECT_FALSE(Has(text, id)) << text;
  const std::string stored = StoredSession(file, "ADMIN");
  ASSERT_FALSE(stored.empty()) << text;

  auto stats = [&](const std::string& cookie) {
    return Fetch(host.Url("Tavrik_Stats?Tavrik_OutputFormat=XML"),
                 [&](CURL* c) { curl_easy_setopt(c, CURLOPT_COOKIE, cookie.c_str()); });
  };
  // The administration pages are the administrator's: the real cookie opens them.
  EXPECT_EQ(stats(cookies).status, 200);
  for (const std::string& copied : {stored, std::string(id.size(), '0')}) {
    const Reply reply = stats("Tavrik_Session=" + copied + "; Tavrik_UserName=admin");
    EXPECT_EQ(reply.status, 403) << copied << "\n" << reply.body.substr(0, 500);
  }
  // The session still stands after the refusals.
  EXPECT_EQ(stats(cookies).status, 200);
}

}  // namespace
