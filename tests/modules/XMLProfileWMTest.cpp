// The profile module through the dispatch: the catalogue and its groups,
// master profiles, the user's own file, and the refusals it adds.
#include <gtest/gtest.h>

#include "modules/XMLProfileWM.h"
#include "tests/modules/ModuleFixture.h"

namespace {

using namespace sectest;

const char* kCatalogue =
    "<ProfileItems><Groups>"
    "<Group><Name>Display</Name></Group><Group><Name>Admin</Name></Group><Group><Name>Old</Name></Group>"
    "<Group><Name>Empty</Name></Group></Groups>"
    "<ProfileItem><Name>Theme</Name><Permissions>Public</Permissions>"
    "<Groups><Group><Name>Display</Name><Kind>Tool</Kind></Group></Groups></ProfileItem>"
    "<ProfileItem><Name>PageSize</Name><Permissions>Public</Permissions>"
    "<Groups><Group><Name>Display</Name><Kind>Tool</Kind></Group></Groups></ProfileItem>"
    "<ProfileItem><Name>Quota</Name><Permissions></Permissions>"
    "<Groups><Group><Name>Display</Name><Kind>Form</Kind></Group><Group><Name>Admin</Name><Kind>Tool</Kind></Group>"
    "</Groups></ProfileItem>"
    "<ProfileItem><Name>Legacy</Name><Permissions>Deprecated</Permissions>"
    "<Groups><Group><Name>Old</Name><Kind>Tool</Kind></Group></Groups></ProfileItem>"
    "</ProfileItems>";

const char* kMasters =
    "<Profiles>"
    "<Tavrik_Profile><Tavrik_ProfileName>Standard</Tavrik_ProfileName><Theme>light</Theme><PageSize>20</PageSize>"
    "</Tavrik_Profile>"
    "<Tavrik_Profile><Tavrik_ProfileName>Dense</Tavrik_ProfileName><Theme>dark</Theme><PageSize>100</PageSize>"
    "</Tavrik_Profile></Profiles>";

class XMLProfileWMTest : public ModuleFixture {
 protected:
  void SetUp() override {
    ModuleFixture::SetUp();
    WriteText(dir(u"ProfileItems.xml"), kCatalogue);
    WriteText(dir(u"Profiles.xml"), kMasters);
    app.Context->SetValue(u"Tavrik_ProfileName", u"Standard");
    WriteText(dir(u"Profile\\Tavrik_FormProfile.xmlgram"), "<XMLGram/>");
    WriteText(dir(u"Profile\\Tavrik_FormProfile.xsl"),
              "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
              "<xsl:template match=\"/\"><p><xsl:value-of select=\"//Tavrik_Profile/Theme\"/></p></xsl:template>"
              "</xsl:stylesheet>");
    // Dave's session is open.
    cookies = {{u"Tavrik_UserName", u"dave"}, {u"Tavrik_Session", u"DA5E0000000000000000000000000001"}};
  }
  WideString DaveFile() { return dir(u"profiles\\u-dave.xml"); }
  std::string DaveProfile() { return ReadText(DaveFile()); }
};

TEST_F(XMLProfileWMTest, GroupsAreCountedByPermissionAndShownToTheirAudience) {
  TAnswer a = Call(u"Tavrik_FormProfile");
  ASSERT_EQ(a.Request->GetErrorCode(), u"");
  TComPtr<TXMLCursor> catalogue = MakeCom<TXMLCursor>();
  catalogue->LoadXML(AnsiToWide(ReadText(dir(u"ProfileItems.xml"))));
  // The module's copy, as the form's output shows it.
  auto* module = dynamic_cast<TXMLProfileWM*>(
      dynamic_cast<TComponent*>(app.FindPool(u"User")->GetXMLCollection(0)->LookupComponent(u"Tavrik_FormProfile"))
          ->GetOwner());
  ASSERT_NE(module, nullptr);
  IXMLCursor* items = module->ProfileItemsFile.get();
  struct TRow {
    const char16_t* Group;
    const char16_t *Public, *System, *Deprecated, *Display;
  };
  for (const TRow& row :
       {TRow{u"Display", u"2", u"1", u"0", u"Everyone"}, TRow{u"Admin", u"0", u"1", u"0", u"Administrators"},
        TRow{u"Old", u"0", u"0", u"1", u"Supervisors"}, TRow{u"Empty", u"0", u"0", u"0", u"None"}}) {
    SCOPED_TRACE(U8(row.Group));
    TComPtr<IXMLCursor> group = items->Select(u"Groups/Group[Name='" + WideString(row.Group) + u"']");
    ASSERT_FALSE(group->GetEOF());
    EXPECT_EQ(group->GetValue(u"Public"), row.Public);
    EXPECT_EQ(group->GetValue(u"System"), row.System);
    EXPECT_EQ(group->GetValue(u"Deprecated"), row.Deprecated);
    EXPECT_EQ(group->GetValue(u"Display"), row.Display);
  }
}

TEST_F(XMLProfileWMTest, TheFormMakesAMissingProfileFromTheMasterProfile) {
  TAnswer a = Call(u"Tavrik_FormProfile");
  ASSERT_EQ(a.Request->GetErrorCode(), u"") << U8(a.Content());
  EXPECT_EQ(a.Value(u"ProfileFile"), DaveFile());
  const std::string file = DaveProfile();
  EXPECT_TRUE(Contains(file, "<Theme>light</Theme>")) << file;
  EXPECT_TRUE(Contains(file, "<Tavrik_ProfileName>Standard</Tavrik_ProfileName>")) << file;
}

TEST_F(XMLProfileWMTest, AnUpdateWritesThePrefixedPublicItemsAndTheLanguage) {
  TAnswer a = Call(u"Tavrik_UpdateProfile",
                   {{u"Profile.Theme", u"dark"}, {u"PageSize", u"7"}, {u"Tavrik_Language", u"FRENCH"}});
  ASSERT_EQ(a.Request->GetErrorCode(), u"") << U8(a.Content());
  EXPECT_EQ(a.Path(), u"TAVRIK_UPDATEPROFILE,Tavrik_FormProfile");
  EXPECT_TRUE(Contains(a.Content(), u"<p>dark</p>")) << U8(a.Content());  // the form shows the new value
  const std::string file = DaveProfile();
  EXPECT_TRUE(Contains(file, "<Theme>dark</Theme>")) << file;
  EXPECT_TRUE(Contains(file, "<PageSize>20</PageSize>")) << file;  // no prefix: not written
  EXPECT_TRUE(Contains(file, "<Tavrik_Language>FRENCH</Tavrik_Language>")) << file;
}

TEST_F(XMLProfileWMTest, AnUpdateOfAFrameworkOrNonPublicItemIsRefused) {
  Call(u"Tavrik_FormProfile");
  const std::string before = DaveProfile();
  for (const char16_t* item : {u"Profile.Tavrik_Supervisor", u"Profile.tavrik_Design", u"Profile.Quota",
                               u"Profile.Legacy", u"Profile.Unknown"}) {
    SCOPED_TRACE(U8(item));
    TAnswer a = Call(u"Tavrik_UpdateProfile", {{u"Profile.Theme", u"dark"}, {item, u"1"}});
    EXPECT_EQ(a.Request->GetErrorCode(), u"ERR_PROFILE_ITEM_REFUSED");
    EXPECT_EQ(DaveProfile(), before);
  }
  // The set-value action keeps to the same items.
  TAnswer value = Call(u"Tavrik_UpdateProfileValue", {{u"ProfileName", u"Tavrik_Supervisor"}, {u"ProfileValue", u"1"}});
  EXPECT_EQ(value.Request->GetErrorCode(), u"ERR_PROFILE_ITEM_REFUSED");
  EXPECT_EQ(DaveProfile(), before);
}

TEST_F(XMLProfileWMTest, RestoreTakesANamedMasterProfileOrRefusesAnUnknownOne) {
  Call(u"Tavrik_UpdateProfile", {{u"Profile.Theme", u"pink"}});
  TAnswer dense = Call(u"Tavrik_RestoreProfile", {}, {{u"Tavrik_ProfileName", u"Dense"}});
  ASSERT_EQ(dense.Request->GetErrorCode(), u"");
  EXPECT_TRUE(Contains(DaveProfile(), "<Theme>dark</Theme>"));
  const std::string before = DaveProfile();
  TAnswer unknown = Call(u"Tavrik_RestoreProfile", {}, {{u"Tavrik_ProfileName", u"Nope"}});
  EXPECT_EQ(unknown.Request->GetErrorCode(), u"Tavrik_PROFILE_NOT_FOUND");
  EXPECT_EQ(DaveProfile(), before);
  // A name from the client does not choose the master profile.
  TAnswer client = Call(u"Tavrik_RestoreProfile", {{u"Tavrik_ProfileName", u"Dense"}});
  ASSERT_EQ(client.Request->GetErrorCode(), u"");
  EXPECT_TRUE(Contains(DaveProfile(), "<Theme>light</Theme>"));
}

TEST_F(XMLProfileWMTest, SetValueChangesAnExistingFileOnly) {
  TAnswer none = Call(u"Tavrik_UpdateProfileValue", {{u"ProfileName", u"Theme"}, {u"ProfileValue", u"dark"}});
  EXPECT_EQ(none.Request->GetErrorCode(), u"");
  EXPECT_FALSE(win::FileExists(DaveFile()));
  Call(u"Tavrik_FormProfile");
  Call(u"Tavrik_UpdateProfileValue", {{u"ProfileName", u"Theme"}, {u"ProfileValue", u"dark"}});
  EXPECT_TRUE(Contains(DaveProfile(), "<Theme>dark</Theme>"));
}

TEST_F(XMLProfileWMTest, EveryPerUserActionNeedsTheAuthenticatedUser) {
  cookies.clear();
  for (const char16_t* action : {u"Tavrik_FormProfile", u"Tavrik_UpdateProfile", u"Tavrik_RestoreProfile"}) {
    SCOPED_TRACE(U8(action));
    // A user id the client names is nobody's.
    TAnswer a = Call(action, {{u"Tavrik_UserID", u"u-dave"}, {u"USER_PSN", u"u-dave"}});
    EXPECT_EQ(a.Request->GetErrorCode(), u"Tavrik_AUTHENTIFICATION_REQUIRED");
  }
  EXPECT_EQ(
      Call(u"Tavrik_UpdateProfileValue", {{u"ProfileName", u"Theme"}, {u"ProfileValue", u"x"}}).Request->GetErrorCode(),
      u"Tavrik_AUTHENTIFICATION_REQUIRED");
  EXPECT_FALSE(win::FileExists(DaveFile()));
}

TEST_F(XMLProfileWMTest, GenerateProfilesIsTheSupervisorsAndUsesTheSecurityFilesIDs) {
  TAnswer refused = Call(u"Tavrik_GenerateProfiles", {{u"Tavrik_Language", u"GERMAN"}});
  EXPECT_EQ(refused.Request->GetErrorCode(), u"Tavrik_ADM_AUTHENTIFICATION_REQUIRED");
  EXPECT_FALSE(win::FileExists(DaveFile()));
  TAnswer a = Call(u"Tavrik_GenerateProfiles", {{u"Tavrik_Language", u"GERMAN"},
                                                {u"Tavrik_SupervisorEmail", u"root@example.org"},
                                                {u"Tavrik_SupervisorPassword", u"root-secret"}});
  ASSERT_EQ(a.Request->GetErrorCode(), u"") << U8(a.Content());
  for (const char16_t* id : {u"u-alice", u"u-bob", u"u-carol", u"u-dave"}) {
    const std::string file = ReadText(dir(u"profiles\\" + WideString(id) + u".xml"));
    EXPECT_TRUE(Contains(file, "<Tavrik_Language>GERMAN</Tavrik_Language>")) << U8(id) << file;
    EXPECT_TRUE(Contains(file, "<Theme>light</Theme>")) << U8(id);
  }
  // The request's own identity is left as it was.
  EXPECT_EQ(a.Value(u"Tavrik_UserID"), u"u-dave");
}

TEST_F(XMLProfileWMTest, AProfileIsReplacedWholeAndALinkInItsPlaceIsNotWrittenThrough) {
  const std::string other = "<Tavrik_Profile><Theme>kept</Theme></Tavrik_Profile>";
  WriteText(dir(u"profiles\\u-other.xml"), other);
  std::filesystem::create_symlink(win::MapPath(dir(u"profiles\\u-other.xml")), win::MapPath(DaveFile()));
  TAnswer a = Call(u"Tavrik_UpdateProfile", {{u"Profile.Theme", u"dark"}});
  ASSERT_EQ(a.Request->GetErrorCode(), u"") << U8(a.Content());
  EXPECT_EQ(ReadText(dir(u"profiles\\u-other.xml")), other);
  EXPECT_FALSE(std::filesystem::is_symlink(win::MapPath(DaveFile())));
  EXPECT_TRUE(Contains(DaveProfile(), "<Theme>dark</Theme>"));
  // A link that leads out of the profile folder names no profile at all.
  WriteText(dir(u"elsewhere.xml"), other);
  std::filesystem::remove(win::MapPath(DaveFile()));
  std::filesystem::create_symlink(win::MapPath(dir(u"elsewhere.xml")), win::MapPath(DaveFile()));
  EXPECT_EQ(Call(u"Tavrik_UpdateProfile", {{u"Profile.Theme", u"dark"}}).Request->GetErrorCode(),
            u"Tavrik_AUTHENTIFICATION_REQUIRED");
  EXPECT_EQ(ReadText(dir(u"elsewhere.xml")), other);
}

TEST_F(XMLProfileWMTest, TheCatalogueIsReadAgainWhenItChanges) {
  EXPECT_EQ(Call(u"Tavrik_UpdateProfile", {{u"Profile.Color", u"red"}}).Request->GetErrorCode(),
            u"ERR_PROFILE_ITEM_REFUSED");
  std::string catalogue = kCatalogue;
  catalogue.insert(catalogue.find("</ProfileItems>"),
                   "<ProfileItem><Name>Color</Name><Permissions>Public</Permissions><Groups/></ProfileItem>");
  WriteText(dir(u"ProfileItems.xml"), catalogue);
  const auto file = std::filesystem::path(win::MapPath(dir(u"ProfileItems.xml")));
  std::filesystem::last_write_time(file, std::filesystem::last_write_time(file) + std::chrono::seconds(5));
  TAnswer a = Call(u"Tavrik_UpdateProfile", {{u"Profile.Color", u"red"}});
  EXPECT_EQ(a.Request->GetErrorCode(), u"");
  EXPECT_TRUE(Contains(DaveProfile(), "<Color>red</Color>"));
}

TEST(ProfileReferences, NamesAfterThePrefixEndAtTheirDelimiters) {
  std::vector<WideString> names;
  CollectProfileReferences(names,
                           u"<xsl:value-of select=\"//Tavrik_Profile/Theme\"/>"
                           u"<xsl:if test=\"contains(Tavrik_Profile/PageSize)\"/>{Tavrik_Profile/Color}"
                           u"Tavrik_Profile/Font-Size Tavrik_Profile/Theme,Tavrik_Profile/Last",
                           u"Tavrik_Profile/");
  EXPECT_EQ(names, (std::vector<WideString>{u"Theme", u"PageSize", u"Color", u"Font", u"Last"}));
}

TEST_F(XMLProfileWMTest, TheItemsOfAServiceAreThoseItsStylesheetsRead) {
  WriteText(dir(u"Profile\\Tavrik_FormProfileXMLService.xmlgram"), "<XMLGram/>");
  WriteText(dir(u"Profile\\Tavrik_FormProfileXMLService.xsl"),
            "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
            "<xsl:output method=\"xml\"/><xsl:template match=\"/\"><xsl:copy-of select=\"/*/XMLServiceItems\"/>"
            "<xsl:copy-of select=\"/*/Groups\"/></xsl:template></xsl:stylesheet>");
  // The form's own stylesheet reads Theme, Quota and an unknown item.
  WriteText(dir(u"Profile\\Tavrik_FormProfile.xsl"),
            "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\"><xsl:template "
            "match=\"/\"><xsl:value-of select=\"//Tavrik_Profile/Theme\"/><xsl:value-of "
            "select=\"//Tavrik_Profile/Quota\"/><xsl:value-of select=\"//Tavrik_Profile/Nothing\"/></xsl:template>"
            "</xsl:stylesheet>");
  TAnswer a = Call(u"Tavrik_FormProfileXMLService", {{u"XMLService", u"Tavrik_FormProfile"}});
  ASSERT_EQ(a.Request->GetErrorCode(), u"") << U8(a.Content());
  // Each item under its group of the kind asked for (Tool by default).
  EXPECT_TRUE(Contains(a.Content(),
                       u"<XMLServiceItems><XMLServiceItem>Theme</XMLServiceItem>"
                       u"<XMLServiceItem>Quota</XMLServiceItem></XMLServiceItems>"))
      << U8(a.Content());
  EXPECT_TRUE(Contains(a.Content(), u"<Groups><Group>Display</Group><Group>Admin</Group></Groups>")) << U8(a.Content());
  TAnswer form =
      Call(u"Tavrik_FormProfileXMLService", {{u"XMLService", u"Tavrik_FormProfile"}, {u"GroupKind", u"Form"}});
  EXPECT_TRUE(Contains(form.Content(),
                       u"<XMLServiceItems><XMLServiceItem>Quota</XMLServiceItem></XMLServiceItems>"
                       u"<Groups><Group>Display</Group></Groups>"))
      << U8(form.Content());
  EXPECT_EQ(Call(u"Tavrik_FormProfileXMLService", {{u"XMLService", u"Nothing"}}).Request->GetErrorCode(),
            u"COMPONENT_NOT_FOUND");
}

}  // namespace
