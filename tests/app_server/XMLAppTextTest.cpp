// Variables, messages, the request log line and the utility lists.
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "app_server/XMLApp.h"
#include "app_server/XMLInitParams.h"
#include "app_server/XMLVariables.h"
#include "foundation/Files.h"
#include "foundation/XMLContext.h"
#include "foundation/XMLCursor.h"
#include "foundation/XSLProc.h"
#include "tests/app_server/AppServerTestSupport.h"

namespace {

// Installs its own application as the global one before a test and takes it away afterwards, so
// code that looks the application up globally meets this instance. The members are built afresh
// for each test, so init parameters and context values do not carry over.
class XMLAppTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TXMLApplication::Install(&app);
    context = MakeCom<TXMLContext>();
  }
  void TearDown() override { TXMLApplication::Install(nullptr); }
  // A second call overwrites the same file and leaves MessagesFile as it was, which is how the
  // reload part of the messages test changes the catalogue under the application.
  void Catalogue(const std::string& xml) {
    WriteText(dir(u"Messages.xml"), xml);
    app.MessagesFile = dir(u"Messages.xml");
  }
  TXMLApplication app;
  TComPtr<TXMLContext> context;
  ScratchFolder dir;
};

// The three sources hold different names: x is only in the context, Portal only in the init
// parameters and the path only in the standard parameters. A case that expands therefore shows
// which source answered.
TEST_F(XMLAppTextTest, VariablesComeFromTheContextThenTheInitParamsThenTheStandardParams) {
  context->SetValue(u"x", u"1");
  app.InitParams->SetValue(u"Portal", u"shop");
  TComPtr<TXMLCursor> standard = MakeCom<TXMLCursor>();
  standard->LoadXML(u"<Aliases><Images>/img</Images></Aliases>");
  app.StandardParams = standard.get();
  const std::vector<std::pair<WideString, WideString>> cases = {
      {u"a{$x}b{$y", u"a1b{$y"},         // an unterminated reference stays as it is
      {u"{$X}", u"1"},                   // names are case-insensitive
      {u"/{$Portal}/", u"/shop/"},       // the init parameters
      {u"{$/Aliases/Images}", u"/img"},  // a path in the standard parameters
      {u"[{$((}]", u"[]"},               // a path that does not evaluate: empty
      {u"none", u"none"},
  };
  for (const auto& [text, expanded] : cases) EXPECT_EQ(ExpandVariables(text, context.get()), expanded) << U8(text);
  // A value is never expanded again.
  context->SetValue(u"z", u"{$x}");
  EXPECT_EQ(ExpandVariables(u"{$z}", context.get()), u"{$x}");
}

// The mark set by SetClientValue decides, not the text: name and own hold the same characters, yet
// name is refused by these five sinks and own passes. A marked value such as 42 passes because it
// is a plain token that cannot change the meaning of a query or path.
TEST_F(XMLAppTextTest, AClientValueReachesASinkOnlyAsAPlainToken) {
  context->SetClientValue(u"id", u"42");
  context->SetClientValue(u"name", u"x' OR '1'='1");
  context->SetValue(u"own", u"x' OR '1'='1");  // set by the server: not marked
  bool client = false;
  for (TExpandSink sink :
       {TExpandSink::SQL, TExpandSink::XPath, TExpandSink::Condition, TExpandSink::Path, TExpandSink::URL}) {
    EXPECT_EQ(ExpandVariablesFor(u"id={$id}", context.get(), sink, &client), u"id=42");
    EXPECT_TRUE(client);
    EXPECT_TRUE(Contains(MessageOf([&] { ExpandVariablesFor(u"n={$name}", context.get(), sink); }),
                         u"The value of {$name} comes from the client"));
    // client is still true from the first expansion of this round, as the refused call was not
    // given the flag. The false expected below therefore shows that the function also clears it.
    EXPECT_EQ(ExpandVariablesFor(u"{$own}", context.get(), sink, &client), u"x' OR '1'='1");
    EXPECT_FALSE(client);
  }
  // Plain text takes any value, and says it came from the client.
  EXPECT_EQ(ExpandVariablesFor(u"{$name}", context.get(), TExpandSink::Text, &client), u"x' OR '1'='1");
  EXPECT_TRUE(client);
}

TEST_F(XMLAppTextTest, MessagesComeFromTheRequestLanguageElseEnglish) {
  // The literal is split after \xA9 because a hex escape swallows all hex digits that follow it,
  // and the next letter is an e. The two bytes are the UTF-8 form of the accented letter.
  Catalogue(
      "<Messages><ENGLISH><SAVED>Order {$No} saved</SAVED><LOW_STOCK>Low stock</LOW_STOCK></ENGLISH>"
      "<FRENCH><SAVED>Commande {$No} enregistr\xC3\xA9"
      "e</SAVED></FRENCH></Messages>");
  context->SetValue(u"No", u"42");
  EXPECT_EQ(app.GetMessage(u"SAVED", nullptr, context.get()), u"Order 42 saved");
  context->SetValue(u"Tavrik_Language", u"french");
  EXPECT_EQ(app.GetMessage(u"SAVED", nullptr, context.get()), u"Commande 42 enregistr\u00E9e");
  // The French section has no LOW_STOCK, so the fallback to English works per message and not per
  // catalogue.
  EXPECT_EQ(app.GetMessage(u"LOW_STOCK", nullptr, context.get()), u"Low stock");
  // A code without a message comes back unchanged. This also holds for codes that cannot be
  // element names, and for the empty one.
  for (const WideString& code : {WideString(u"UNKNOWN"), WideString(u"with space"), WideString(u"a.b"), WideString()})
    EXPECT_EQ(app.GetMessage(code, nullptr, context.get()), code);
  // A language that is not a plain name reads as the default.
  context->SetValue(u"Tavrik_Language", u"*|//x");
  EXPECT_EQ(app.GetMessage(u"SAVED", nullptr, context.get()), u"Order 42 saved");
  // A changed catalogue is read again.
  const bool saved = CheckFileAge.load();
  CheckFileAge = true;
  Catalogue("<Messages><ENGLISH><SAVED>Done</SAVED></ENGLISH></Messages>");
  // The time is moved ahead because both writes can fall within one tick of the file system's
  // clock, and the change would then not show in the file's age.
  std::filesystem::last_write_time(win::MapPath(dir(u"Messages.xml")),
                                   std::filesystem::file_time_type::clock::now() + std::chrono::seconds(5));
  EXPECT_EQ(app.GetMessage(u"SAVED", nullptr, context.get()), u"Done");
  CheckFileAge = saved;
}

TEST_F(XMLAppTextTest, TheRequestLogLineListsTwentyOneParamsAndMasksHiddenOnes) {
  TraceCapture trace;
  // The level is global, so it is raised only around the call to LogRequest.
  LogLevelInfo = true;
  app.InitParams->SetValue(u"Tavrik_LogRequest", u"1");
  app.InitParams->SetValue(u"Tavrik_LogRequestParams", u"1");
  // CardNumber is masked because it is listed here. Tavrik_Password is masked without being added
  // to the list by the test.
  app.HiddenParams.Add(u"CardNumber");
  TComPtr<TXMLRequest> r = MakeRequest();
  r->SetRemoteHost(u"client.example");
  TWideStrings* fields = r->GetHTTPFields();
  fields->Add(u"InputDoc=<doc/>");
  fields->Add(u"CardNumber=4111");
  fields->Add(u"Tavrik_Password=hunter2");
  fields->Add(u"Long=" + WideString(200, u'x'));
  // Four fields are in the list already, so the names run from P4 to P24 and each number equals
  // the field's position. P20 is thus the twenty-first field and the last one logged.
  for (int i = fields->Count(); i < 25; ++i) fields->Add(u"P" + IntToStrW(i) + u"=v" + IntToStrW(i));
  app.LogRequest(R2(r), u"RequestStart");
  LogLevelInfo = false;
  // With exactly one matching line, the loop below cannot pick up a different one.
  ASSERT_EQ(trace.Count(u"RequestStart"), 1);
  WideString line;
  for (const WideString& l : trace.Lines)
    if (Contains(l, u"RequestStart")) line = l;
  EXPECT_TRUE(Contains(line, u"client.example InputDoc=... CardNumber=******** Tavrik_Password=********")) << U8(line);
  EXPECT_TRUE(Contains(line, u"Long=" + WideString(128, u'x') + u"... "));
  EXPECT_TRUE(Contains(line, u"P20=v20 Params[20+] not logged."));
  EXPECT_FALSE(Contains(line, u"P21="));
  EXPECT_FALSE(Contains(line, u"4111"));
  EXPECT_FALSE(Contains(line, u"hunter2"));
}

TEST_F(XMLAppTextTest, InitParamsReadTheirDefaultsWhenAbsent) {
  EXPECT_EQ(app.InitParam(u"Tavrik_ForceCommit"), u"1");
  EXPECT_EQ(app.InitParam(u"Tavrik_SaveEventLog"), u"1");
  EXPECT_FALSE(app.InitParamOn(u"Tavrik_PoolRedirect"));
  EXPECT_EQ(app.InitParam(u"Tavrik_UseActiveScript"), u"");
  // The name is written in lower case on purpose: the value must still replace the default of
  // Tavrik_ForceCommit.
  app.InitParams->SetValue(u"tavrik_forcecommit", u"0");
  EXPECT_EQ(app.InitParam(u"Tavrik_ForceCommit"), u"0");
  EXPECT_EQ(app.InitParam(u"Other"), u"");
  EXPECT_EQ(app.InitParam(u"Tavrik_FileUploadDir"), u"Upload");
  // A data source's Params are named again by each middleware.
  for (const TSettingInfo& info : SettingsTable())
    if (info.Place != TSettingPlace::DataSourceParam) EXPECT_EQ(FindSetting(UpperW(info.Name), info.Place), &info);
}

// XPath 1.0 has no escape for a quote inside a literal. A text with an apostrophe is put in double
// quotes, and one with both kinds is cut at the apostrophe and joined by concat: a'b"c becomes
// 'a', "'" and 'b"c'.
TEST_F(XMLAppTextTest, NamesGoIntoXPathsAsStringLiterals) {
  const std::vector<std::pair<WideString, WideString>> cases = {
      {u"User", u"'User'"}, {u"O'Neil", u"\"O'Neil\""}, {u"a'b\"c", u"concat('a',\"'\",'b\"c')"}};
  for (const auto& [text, literal] : cases) EXPECT_EQ(XPathStringLiteral(text), literal);
  // A quoted name finds its element and nothing else.
  TComPtr<TXMLCursor> doc = MakeCom<TXMLCursor>();
  doc->LoadXML(u"<r><Pool><Name>a'b\"c</Name></Pool><Pool><Name>x</Name></Pool></r>");
  EXPECT_EQ(doc->Select(u"/r/Pool[Name=" + XPathStringLiteral(u"a'b\"c") + u"]")->GetCount(), 1);
  // Pasted in between plain quotes, this text would make the condition true for both pools. As a
  // literal it is only a name that no pool has.
  EXPECT_EQ(doc->Select(u"/r/Pool[Name=" + XPathStringLiteral(u"x' or '1'='1") + u"]")->GetCount(), 0);
}

// The first call trims the name, and the third finds host already listed. The empty value and the
// blank name are ignored, which leaves one entry with host,other. The last argument true replaces
// the list instead of adding to it.
TEST_F(XMLAppTextTest, AddToCommaListAddsEachValueOnce) {
  AddToCommaList(context.get(), u" 10.0.0.1 ", u"host", false);
  AddToCommaList(context.get(), u"10.0.0.1", u"other", false);
  AddToCommaList(context.get(), u"10.0.0.1", u"host", false);
  AddToCommaList(context.get(), u"10.0.0.1", u"", false);
  AddToCommaList(context.get(), u"  ", u"x", false);
  EXPECT_EQ(context->GetValue(u"10.0.0.1"), u"host,other");
  EXPECT_EQ(context->GetCount(), 1);
  AddToCommaList(context.get(), u"10.0.0.1", u"new", true);
  EXPECT_EQ(context->GetValue(u"10.0.0.1"), u"new");
}

TEST_F(XMLAppTextTest, TraceToFileWritesOnlyIntoAnExistingFile) {
  // An empty text stands for a variable that was not set, so the end of the test removes it again
  // instead of setting it to nothing.
  const std::string saved = std::getenv("TEMP") ? std::getenv("TEMP") : "";
  ::setenv("TEMP", win::MapPath(dir.Path()).c_str(), 1);
  TraceToFile(u"Auth", u"dans CheckAuthentication -> User");
  // The file itself is the switch: as long as it is absent the call writes nothing and does not
  // create it.
  EXPECT_FALSE(win::FileExists(dir(u"TraceAuth.log")));
  WriteText(dir(u"TraceAuth.log"), "");
  TraceToFile(u"Auth", u"dans CheckAuthentication -> User Tavrik_Password=hunter2");
  const std::string text = ReadText(dir(u"TraceAuth.log"));
  EXPECT_TRUE(Contains(text, " - dans CheckAuthentication -> User Tavrik_Password=********\r\n")) << text;
  if (saved.empty()) ::unsetenv("TEMP");
  else ::setenv("TEMP", saved.c_str(), 1);
}

// The absence of the switch file is remembered only while its folder is
// unchanged: a file created after many requests found none is written to.
TEST_F(XMLAppTextTest, TraceToFileSeesASwitchFileCreatedLater) {
  const std::string saved = std::getenv("TEMP") ? std::getenv("TEMP") : "";
  const std::string folder = win::MapPath(dir.Path());
  ::setenv("TEMP", folder.c_str(), 1);
  const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};  // long ago
  // With the folder's time this far back, creating the file below is sure to change it, even if
  // everything runs within one clock tick.
  ASSERT_EQ(::utimensat(AT_FDCWD, folder.c_str(), old, 0), 0);
  // The first call finds no file, and the repeats let the remembered absence come into play.
  for (int i = 0; i < 3; ++i) TraceToFile(u"Later", u"none yet");
  WriteText(dir(u"TraceLater.log"), "");
  TraceToFile(u"Later", u"now on");
  EXPECT_TRUE(Contains(ReadText(dir(u"TraceLater.log")), " - now on\r\n"));
  if (saved.empty()) ::unsetenv("TEMP");
  else ::setenv("TEMP", saved.c_str(), 1);
}

// A switch file written in another case in a folder that keeps changing is
// found within a moment, and written to under its own name.
TEST_F(XMLAppTextTest, TraceToFileFindsASwitchFileInAnotherCase) {
  const std::string saved = std::getenv("TEMP") ? std::getenv("TEMP") : "";
  const std::string folder = win::MapPath(dir.Path());
  ::setenv("TEMP", folder.c_str(), 1);
  // This miss comes before the file exists, so the search has an absence to forget.
  TraceToFile(u"Busy", u"none yet");
  WriteText(dir(u"TRACEBUSY.LOG"), "");
  int i = 0;
  // The exact name does not exist on a case-sensitive file system, so the file is found only by a
  // search of the folder. The test polls, since the find may come a moment late, and gives up
  // after five seconds.
  ASSERT_TRUE(WaitUntil(
      [&] {
        // A new name in each round changes the folder's time again, so an unchanged folder cannot
        // be what makes the search succeed.
        WriteText(dir(u"other" + IntToStrW(i++) + u".tmp"), "");  // the folder keeps changing
        TraceToFile(u"Busy", u"found");
        return Contains(ReadText(dir(u"TRACEBUSY.LOG")), " - found\r\n");
      },
      std::chrono::milliseconds(5000), std::chrono::milliseconds(10)));
  // once found, every line goes into it
  TraceToFile(u"Busy", u"second");
  TraceToFile(u"Busy", u"third");
  const std::string text = ReadText(dir(u"TRACEBUSY.LOG"));
  EXPECT_TRUE(Contains(text, " - second\r\n") && Contains(text, " - third\r\n")) << text;
  if (saved.empty()) ::unsetenv("TEMP");
  else ::setenv("TEMP", saved.c_str(), 1);
}

}  // namespace
