// Statistics snapshots: saved, compared and deleted.
#include <gtest/gtest.h>

#include "foundation/Files.h"
#include "foundation/HostName.h"
#include "platform/win/Paths.h"
#include "tests/modules/XMLAdmFixture.h"

namespace {

using admtest::XMLAdmFixture;

class XMLAdmSnapshotsTest : public XMLAdmFixture {
 protected:
  void SetUp() override {
    XMLAdmFixture::SetUp();
    root = dir.Path() + u"stats";
    app.InitParams->SetValue(u"Tavrik_StatsDir", root);
  }
  std::vector<WideString> Snapshots() {
    std::vector<WideString> list;
    if (win::DirectoryExists(root)) ListDirectory(root, u"*.*", list, true);
    std::sort(list.begin(), list.end());
    return list;
  }
  bool Exists(const WideString& relative) { return win::FileExists(root + u"\\" + relative); }
  WideString root;
};

TEST_F(XMLAdmSnapshotsTest, TwoSnapshotsSavedAndCompared) {
  Run(u"A");
  TComPtr<TXMLCursor> after = Page(u"Tavrik_SaveStats");
  // The application page follows, in the format the request asked for.
  EXPECT_EQ(Count(after, u"/document/XMLApplicationStats"), 1) << U8(lastContent);
  for (int i = 0; i < 3; ++i) Run(u"A");
  Run(u"Tavrik_SaveStats", {{u"Format", u"html"}});

  const std::vector<WideString> snapshots = Snapshots();
  ASSERT_EQ(snapshots.size(), 2u);
  const WideString first = snapshots[0], second = snapshots[1];
  for (const WideString& s : snapshots) {
    EXPECT_TRUE(Exists(s + u"\\Tavrik_Dashboard.xml")) << U8(s);
    EXPECT_TRUE(Exists(s + u"\\Tavrik_Stats.xml"));
    EXPECT_TRUE(Exists(s + u"\\User\\Tavrik_PoolStats.xml"));
    EXPECT_TRUE(Exists(s + u"\\TavrikAdm\\Tavrik_PoolStats.xml"));
    EXPECT_TRUE(Exists(s + u"\\User\\Tavrik_StatsXMLModule.Shop.xml"));
    EXPECT_TRUE(Exists(s + u"\\User\\Shop\\Tavrik_StatsXMLService.A.xml"));
    EXPECT_TRUE(Exists(s + u"\\TavrikAdm\\dmdXMLAdm\\Tavrik_StatsXMLService.Tavrik_Stats.xml"));
  }
  EXPECT_FALSE(Exists(first + u"\\Tavrik_Stats.html"));
  EXPECT_TRUE(Exists(second + u"\\Tavrik_Stats.html"));
  EXPECT_TRUE(Exists(second + u"\\User\\Shop\\Tavrik_StatsXMLService.A.html"));
  // The saved XML has no standard parameters.
  WideString saved;
  ReadStringFromFile(saved, root + u"\\" + first + u"\\Tavrik_Stats.xml");
  EXPECT_FALSE(Contains(saved, u"Tavrik_Params")) << U8(saved);

  TComPtr<TXMLCursor> stats = Page(u"Tavrik_CompareStats");
  ASSERT_EQ(Count(stats, u"/document/XMLApplicationStats"), 2) << U8(lastContent);
  EXPECT_EQ(At(stats, u"/document/XMLApplicationStats[StatsDir='" + first + u"']/StatsDate"),
            first.substr(0, 4) + u"/" + first.substr(4, 2) + u"/" + first.substr(6, 2));
  EXPECT_EQ(At(stats, u"/document/XMLApplicationStats[StatsDir='" + second + u"']/StatsTime"),
            second.substr(9, 2) + u":" + second.substr(11, 2) + u":" + second.substr(13, 2));

  const TValues module = {{u"Tavrik_Pool", u"User"}, {u"XMLModule", u"Shop"}, {u"XMLService", u"A"}};
  TComPtr<TXMLCursor> services = Page(u"Tavrik_CompareStatsXMLModule", module);
  EXPECT_EQ(At(services, u"/document/XMLModule"), u"Shop") << U8(lastContent);
  EXPECT_EQ(At(services, u"//XMLServices[StatsDir='" + first + u"']/XMLService[Name='A']/RequestCount"), u"1");
  EXPECT_EQ(At(services, u"//XMLServices[StatsDir='" + second + u"']/XMLService[Name='A']/RequestCount"), u"4");
  TComPtr<TXMLCursor> service = Page(u"Tavrik_CompareStatsXMLService", module);
  EXPECT_EQ(Count(service, u"/document/XMLServiceStats"), 2) << U8(lastContent);
  EXPECT_EQ(At(service, u"//XMLServiceStats[StatsDir='" + second + u"']/RequestCount"), u"4");
}

// A host that is one of several names its snapshots after itself too, and
// the comparison tells the host of each.
TEST_F(XMLAdmSnapshotsTest, AHostOfSeveralNamesItsSnapshots) {
  struct TAloneAfter {
    ~TAloneAfter() { SetHostName(WideString(), false); }
  } alone;
  SetHostName(u"web-1", true);
  Run(u"Tavrik_SaveStats");
  const std::vector<WideString> snapshots = Snapshots();
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_EQ(snapshots[0].size(), 25u) << U8(snapshots[0]);
  EXPECT_EQ(snapshots[0].substr(19), u".web-1");
  TComPtr<TXMLCursor> stats = Page(u"Tavrik_CompareStats");
  EXPECT_EQ(At(stats, u"/document/XMLApplicationStats[StatsDir='" + snapshots[0] + u"']/StatsHost"), u"web-1")
      << U8(lastContent);
  EXPECT_EQ(At(stats, u"/document/XMLApplicationStats[StatsDir='" + snapshots[0] + u"']/HostName"), u"web-1");
}

TEST_F(XMLAdmSnapshotsTest, APoolWithoutCollectionsIsReportedAndTheOthersAreSaved) {
  Pool(u"Empty", 0);
  Pool(u"Later", 1);
  const WideString failure = Failure(u"Tavrik_SaveStats");
  EXPECT_TRUE(Contains(failure, u"lacks the pools without collections: Empty")) << U8(failure);
  const std::vector<WideString> snapshots = Snapshots();
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_TRUE(Exists(snapshots[0] + u"\\Later\\Tavrik_PoolStats.xml"));
  EXPECT_FALSE(win::DirectoryExists(root + u"\\" + snapshots[0] + u"\\Empty"));
}

TEST_F(XMLAdmSnapshotsTest, DeleteRemovesOnlyASnapshotFolder) {
  Run(u"Tavrik_SaveStats");
  ASSERT_EQ(Snapshots().size(), 1u);
  const WideString snapshot = Snapshots()[0];
  WriteStringToFile(u"keep", root + u"\\keep.txt", false);
  WriteStringToFile(u"keep", dir.Path() + u"outside.txt", false);
  win::ForceDirectories(root + u"\\Other");
  struct Case {
    const char16_t* name;
    const char16_t* refusal;
  } cases[] = {
      {u"..", u"Path cannot have \"..\""},
      {u"..\\x", u"Path cannot have \"..\""},
      {u"a\\..\\b", u"Path cannot have \"..\""},
      {u".", u"Not a statistics snapshot: \".\""},
      {u"\\", u"Not a statistics snapshot: \"\""},
      {u"Other", u"Not a statistics snapshot: \"Other\""},
      {u"20261217.132545.123\\..", u"Path cannot have \"..\""},
      {u"", nullptr},
  };
  for (const Case& c : cases) {
    const WideString failure = Failure(u"Tavrik_DeleteStats", {{u"StatsDir", c.name}});
    if (c.refusal) {
      EXPECT_TRUE(Contains(failure, c.refusal)) << U8(c.name) << U8(failure);
    }
    EXPECT_TRUE(win::DirectoryExists(root + u"\\" + snapshot)) << U8(c.name);
    EXPECT_TRUE(win::FileExists(root + u"\\keep.txt")) << U8(c.name);
    EXPECT_TRUE(win::DirectoryExists(root + u"\\Other")) << U8(c.name);
    EXPECT_TRUE(win::FileExists(dir.Path() + u"outside.txt")) << U8(c.name);
  }
  Run(u"Tavrik_DeleteStats", {{u"StatsDir", snapshot}});
  EXPECT_FALSE(win::DirectoryExists(root + u"\\" + snapshot));
  EXPECT_TRUE(win::FileExists(root + u"\\keep.txt"));

  // Without a snapshot root nothing is deleted, whatever the name.
  app.InitParams->SetValue(u"Tavrik_StatsDir", u"");
  EXPECT_TRUE(Contains(Failure(u"Tavrik_DeleteStats", {{u"StatsDir", u"20261217.132545.123"}}), u"Tavrik_StatsDir"));
  EXPECT_TRUE(Contains(Failure(u"Tavrik_SaveStats"), u"Tavrik_StatsDir"));
}

TEST_F(XMLAdmSnapshotsTest, CompareReadsOnlyInsideEachSnapshot) {
  Run(u"Tavrik_SaveStats");
  // A file a crafted name would reach outside the snapshot.
  WriteStringToFile(u"<document><XMLModule><XMLServices><Leak/></XMLServices></XMLModule></document>",
                    root + u"\\Tavrik_StatsXMLModule.x.xml", false);
  struct Case {
    TValues values;
    bool moduleToo;  // the module page is refused as well
  } cases[] = {
      // would reach <root>\\Tavrik_StatsXMLModule.x.xml from the pool folder of a snapshot
      {{{u"XMLModule", u"\\..\\..\\..\\Tavrik_StatsXMLModule.x"}}, true},
      {{{u"XMLModule", u"..\\x"}}, true},
      {{{u"XMLModule", u"Shop"}, {u"XMLService", u"..\\..\\..\\x"}}, false},
      {{{u"XMLModule", u"Shop"}, {u"XMLService", u"a\\b"}}, false},
  };
  for (const Case& c : cases) {
    for (const char16_t* action : {u"Tavrik_CompareStatsXMLModule", u"Tavrik_CompareStatsXMLService"}) {
      const bool refused = c.moduleToo || action == std::u16string_view(u"Tavrik_CompareStatsXMLService");
      const WideString failure = Failure(action, c.values);
      EXPECT_FALSE(Contains(failure, u"Leak")) << U8(failure);
      if (refused) {
        EXPECT_TRUE(Contains(failure, u"Path cannot have") || Contains(failure, u"Bad name")) << U8(failure);
      }
    }
  }
  // Folders that are not snapshots are not read.
  win::ForceDirectories(root + u"\\Other");
  EXPECT_EQ(Count(Page(u"Tavrik_CompareStats"), u"/document/XMLApplicationStats"), 1) << U8(lastContent);
}

}  // namespace
