// User profiles: the per-user files under Tavrik_ProfileDir with their
// cache, and the profile defaults of the profiles files.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app_server/XMLAppSecurity.h"
#include "tests/app_server/AppFixture.h"

namespace {

class XMLAppProfileTest : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    // The folder comes from the init parameters, variables and all.
    app.InitParams->SetValue(u"Where", dir.Path());
    app.InitParams->SetValue(u"Tavrik_ProfileDir", u"{$Where}Profiles");
    app.ProfilesFile = dir(u"Profiles.xml");
    app.ProfileDefaultsFile = dir(u"ProfileDefaults.xml");
    app.Context->SetValue(u"Tavrik_ProfileName", u"Std");
    WriteText(dir(u"ProfileDefaults.xml"),
              "<Profiles><Tavrik_Profile><Tavrik_ProfileName>Other</Tavrik_ProfileName><A>9</A></Tavrik_Profile>"
              "<Tavrik_Profile><Tavrik_ProfileName>Std</Tavrik_ProfileName><A>1</A><B>2</B></Tavrik_Profile>"
              "</Profiles>");
    WriteText(dir(u"Profiles.xml"),
              "<Profiles><Tavrik_Profile><Tavrik_ProfileName>Std</Tavrik_ProfileName><B>3</B><C>4</C>"
              "</Tavrik_Profile></Profiles>");
    Profile(u"u-alice", "<Tavrik_Profile><Tavrik_Language>FRENCH</Tavrik_Language><Color>blue</Color></Tavrik_Profile>",
            1700000000);
  }
  void Profile(const WideString& user, const std::string& xml, time_t seconds) {
    const WideString file = dir(u"Profiles\\" + user + u".xml");
    WriteText(file, xml);
    SetFileTime(file, seconds);
  }
  // A request whose user id the server set (or the client sent).
  TComPtr<TXMLRequest> For(const WideString& name, const WideString& id, bool client = false) {
    TComPtr<TXMLRequest> r = MakeRequest();
    if (client) r->ContextObject().SetClientValue(name, id);
    else r->GetContext()->SetValue(name, id);
    app.LoadProfile(R2(r));
    return r;
  }
  static TComPtr<IXMLContext2> MapOf(const TComPtr<TXMLRequest>& r) { return r->ContextObject().GetProfile(); }
  static WideString DocValue(const TComPtr<TXMLRequest>& r, const WideString& name) {
    return r->GetProfileDoc()->GetValue(name);
  }
};

TEST_F(XMLAppProfileTest, TheUsersFileBecomesTheRequestsProfile) {
  TComPtr<TXMLRequest> r = For(u"Tavrik_UserID", u"u-alice");
  EXPECT_EQ(Value(r, u"Color"), u"blue");  // a name absent from the context: the profile's
  EXPECT_EQ(DocValue(r, u"Tavrik_Language"), u"FRENCH");
  EXPECT_TRUE(SameTextW(Value(r, u"Tavrik_USER_PROFILE_PATH"), dir(u"Profiles\\u-alice\\")))
      << WideToUtf8(Value(r, u"Tavrik_USER_PROFILE_PATH"));
}

// A folder that names a value of the request: each request reads the file
// of its own folder, the one the profile module writes for it.
TEST_F(XMLAppProfileTest, TheFolderIsExpandedAgainstTheRequest) {
  app.InitParams->SetValue(u"Tavrik_ProfileDir", u"{$Where}Profiles\\{$Site}");
  Profile(u"east\\u-alice", "<Tavrik_Profile><Color>red</Color></Tavrik_Profile>", 1700000000);
  Profile(u"west\\u-alice", "<Tavrik_Profile><Color>green</Color></Tavrik_Profile>", 1700000000);
  for (const auto& [site, color] :
       {std::pair{u"east", u"red"}, std::pair{u"west", u"green"}, std::pair{u"east", u"red"}}) {
    TComPtr<TXMLRequest> r = MakeRequest();
    r->GetContext()->SetValue(u"Site", site);
    r->GetContext()->SetValue(u"Tavrik_UserID", u"u-alice");
    EXPECT_TRUE(SameTextW(app.ProfileFolder(r->GetContext().get()), dir(u"Profiles\\") + site));
    app.LoadProfile(R2(r));
    EXPECT_EQ(Value(r, u"Color"), color) << WideToUtf8(site);
  }
}

TEST_F(XMLAppProfileTest, ABlankFolderLeavesTheRequestAlone) {
  app.InitParams->SetValue(u"Tavrik_ProfileDir", u"");
  TComPtr<TXMLRequest> r = For(u"Tavrik_UserID", u"u-alice");
  EXPECT_FALSE(MapOf(r));
  EXPECT_EQ(r->GetContext()->IndexOf(u"Tavrik_USER_PROFILE_PATH"), -1);
}

TEST_F(XMLAppProfileTest, LoginsReuseTheCachedProfileUntilTheFileChanges) {
  TComPtr<TXMLRequest> first = For(u"Tavrik_UserID", u"u-alice");
  TComPtr<TXMLRequest> second = For(u"Tavrik_UserID", u"U-ALICE");
  EXPECT_EQ(MapOf(first).get(), MapOf(second).get());
  // Each request has its own copy of the document: what one writes there
  // (Assign to PROFILE) reaches neither the other nor the cache.
  first->GetProfileDoc()->SetValue(u"Color", u"red");
  EXPECT_EQ(DocValue(second, u"Color"), u"blue");
  EXPECT_EQ(DocValue(For(u"Tavrik_UserID", u"u-alice"), u"Color"), u"blue");

  Profile(u"u-alice", "<Tavrik_Profile><Color>green</Color></Tavrik_Profile>", 1700000100);
  TComPtr<TXMLRequest> third = For(u"Tavrik_UserID", u"u-alice");
  EXPECT_NE(MapOf(third).get(), MapOf(first).get());
  EXPECT_EQ(Value(third, u"Color"), u"green");
  EXPECT_EQ(Value(first, u"Color"), u"blue");  // the map a request holds never changes
}

TEST_F(XMLAppProfileTest, AUserWithoutAFileGetsTheMergedDefaults) {
  TComPtr<TXMLRequest> r = For(u"Tavrik_UserID", u"u-bob");
  EXPECT_EQ(Value(r, u"A"), u"1");  // the defaults' profile named Tavrik_ProfileName
  EXPECT_EQ(Value(r, u"B"), u"3");  // the profiles file's value wins
  EXPECT_EQ(Value(r, u"C"), u"4");
  EXPECT_EQ(DocValue(r, u"B"), u"3");
  EXPECT_EQ(DocValue(r, u"C"), u"4");
  EXPECT_TRUE(SameTextW(Value(r, u"Tavrik_USER_PROFILE_PATH"), dir(u"Profiles\\u-bob\\")));

  // Without that name, the first profile of each file.
  app.Context->SetValue(u"Tavrik_ProfileName", u"Missing");
  ReplaceFile(dir(u"Profiles.xml"), "<Profiles><Tavrik_Profile><D>5</D></Tavrik_Profile></Profiles>", 1700000200);
  TComPtr<TXMLRequest> other = For(u"Tavrik_UserID", u"u-bob");
  EXPECT_EQ(Value(other, u"A"), u"9");
  EXPECT_EQ(Value(other, u"D"), u"5");
  EXPECT_EQ(Value(r, u"B"), u"3");  // the earlier request keeps the map it attached
}

TEST_F(XMLAppProfileTest, UserPSNStandsForABlankUserID) {
  Profile(u"psn7", "<Tavrik_Profile><Color>teal</Color></Tavrik_Profile>", 1700000000);
  EXPECT_EQ(Value(For(u"USER_PSN", u"psn7"), u"Color"), u"teal");
}

// Mended: only a user id the server set names a profile file, and it must
// be a plain file name; the folder's variables come from the init
// parameters only.
TEST_F(XMLAppProfileTest, OnlyAPlainUserIDTheServerSetNamesAFile) {
  struct TCase {
    const char* Name;
    WideString Item, ID;
    bool Client;
  } cases[] = {
      {"a client's Tavrik_UserID", u"Tavrik_UserID", u"u-alice", true},
      {"a client's USER_PSN", u"USER_PSN", u"u-alice", true},
      {"a parent folder", u"Tavrik_UserID", u"..", false},
      {"a path", u"Tavrik_UserID", u"x\\..\\u-alice", false},
      {"a drive", u"Tavrik_UserID", u"c:u-alice", false},
      {"a slash", u"Tavrik_UserID", u"../u-alice", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TComPtr<TXMLRequest> r = For(c.Item, c.ID, c.Client);
    EXPECT_EQ(Value(r, u"Color"), u"");  // the defaults, not the file
    EXPECT_EQ(Value(r, u"A"), u"1");
    EXPECT_EQ(r->GetContext()->IndexOf(u"Tavrik_USER_PROFILE_PATH"), -1);
  }
  // A client value of the folder's variable changes nothing.
  TComPtr<TXMLRequest> r = MakeRequest();
  r->ContextObject().SetClientValue(u"Where", u"Z:\\etc\\");
  r->GetContext()->SetValue(u"Tavrik_UserID", u"u-alice");
  app.LoadProfile(R2(r));
  EXPECT_EQ(Value(r, u"Color"), u"blue");
}

TEST_F(XMLAppProfileTest, ADamagedFileFailsAndTheCacheKeepsThePreviousProfile) {
  TComPtr<TXMLRequest> good = For(u"Tavrik_UserID", u"u-alice");
  Profile(u"u-alice", "<Tavrik_Profile><Color>", 1700000100);
  TComPtr<TXMLRequest> r = MakeRequest();
  r->GetContext()->SetValue(u"Tavrik_UserID", u"u-alice");
  EXPECT_NE(MessageOf([&] { app.LoadProfile(R2(r)); }), u"<no exception>");
  EXPECT_TRUE(Contains(r->GetLogErrors()->GetText(), u"TXMLApplication.LoadProfile"));
  Profile(u"u-alice", "<Tavrik_Profile><Color>blue</Color></Tavrik_Profile>", 1700000000);
  EXPECT_EQ(MapOf(For(u"Tavrik_UserID", u"u-alice")).get(), MapOf(good).get());
}

// Sixteen threads load one user's profile while its file is replaced: each
// request's map and document come from the same version.
TEST_F(XMLAppProfileTest, ConcurrentLoadsSeeOneVersion) {
  constexpr int kThreads = 16;
  std::atomic<bool> stop{false};
  std::atomic<int> mismatches{0}, loads{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      while (!stop) {
        TComPtr<TXMLRequest> r = MakeRequest();
        r->GetContext()->SetValue(u"Tavrik_UserID", u"u-carl");
        try {
          app.LoadProfile(R2(r));
        } catch (...) {
          ++mismatches;
          continue;
        }
        if (Value(r, u"Version") != DocValue(r, u"Version")) ++mismatches;
        ++loads;
      }
    });
  for (int v = 0; v < 20; ++v) {
    ReplaceFile(dir(u"Profiles\\u-carl.xml"),
                "<Tavrik_Profile><Version>" + std::to_string(v) + "</Version></Tavrik_Profile>", 1700000000 + v);
    const int before = loads;
    ASSERT_TRUE(WaitUntil([&] { return loads > before + kThreads; }, std::chrono::milliseconds(20000)));
  }
  stop = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
