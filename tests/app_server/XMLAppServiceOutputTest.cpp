// The parts of a service's output that the application supplies, through
// the real application: translated messages, the aliases document, output
// parameter names, group flags, the stylesheet cache and output files.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "foundation/Files.h"
#include "foundation/Stats.h"
#include "foundation/XSLProc.h"
#include "platform/web/MemoryWeb.h"
#include "tests/app_server/AppFixture.h"

namespace {

// The fixture gives every test in the file one real page, Page, together with the messages,
// aliases, init parameter, output name and security group the application feeds into its output.
// SetUp fills the application and writes page.xsl into the test directory. A test then calls
// Page(), which dispatches one request and leaves the web request, the response and the service
// request in members for Content() and the checks to read. Stylesheet() changes page.xsl so that
// the application's file checks notice it. File checking is governed by global state, which is
// saved, switched on and put back around each test.
class XMLAppServiceOutputTest : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    // CheckFileAge is global, so the old value is kept for TearDown; without checking on, an
    // edited stylesheet would not be noticed.
    savedCheckFileAge = CheckFileAge.load();
    CheckFileAge = true;
    // LOW_STOCK exists only in ENGLISH, so a FRENCH request has to fall back for it. The French
    // text is split after its UTF-8 bytes because the e that follows is a hex digit and would
    // otherwise be read as part of the escape.
    WriteText(dir(u"Messages.xml"),
              "<Messages><ENGLISH><SAVED>Order {$No} saved</SAVED><LOW_STOCK>Low stock</LOW_STOCK></ENGLISH>"
              "<FRENCH><SAVED>Commande {$No} enregistr\xC3\xA9"
              "e</SAVED></FRENCH></Messages>");
    app.MessagesFile = dir(u"Messages.xml");
    TComPtr<TXMLCursor> aliases = MakeCom<TXMLCursor>();
    aliases->LoadXML(u"<Aliases><Images>/img</Images></Aliases>");
    app.StandardParams = aliases.get();
    app.OutputParamNames = {u"Tavrik_Currency"};
    app.SecurityGroupNames = {u"Managers"};
    app.XSLCacheActive = true;
    app.InitParams->SetValue(u"Tavrik_Currency", u"EUR");
    user = Pool(u"User", 1);
    collection = user->GetXMLCollection(0);
    page = dynamic_cast<TXMLComponent*>(collection->LookupComponent(u"Page"));
    // A failed lookup or cast gives null, and the assertion leaves SetUp before page is
    // dereferenced. The test body is then skipped, but TearDown still runs and restores the
    // global.
    ASSERT_TRUE(page);
    page->SetXMLPath(dir.Path());
    page->SetXSL(u"page.xsl");
    Stylesheet("first");
  }
  void TearDown() override {
    CheckFileAge = savedCheckFileAge;
    AppFixture::TearDown();
  }
  // Rewrites page.xsl so that the page shows the given word. The file time is set ahead of the
  // clock by a step that grows with each call, 1 second for the first and 2 for the second, so two
  // versions written within one clock tick still differ in age.
  void Stylesheet(const std::string& word) {
    WriteText(dir(u"page.xsl"),
              "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
              "<xsl:output method=\"html\"/><xsl:template match=\"/\"><p>" +
                  word + "</p></xsl:template></xsl:stylesheet>");
    // A new age the cache can notice.
    std::filesystem::last_write_time(win::MapPath(dir(u"page.xsl")),
                                     std::filesystem::file_time_type::clock::now() + std::chrono::seconds(++ageStep));
    ForgetFileAges();  // the next check sees the edit at once
  }
  // Dispatches Page for a web client and answers the response.
  TMemoryWebResponse& Page(const std::function<void(IXMLContext*)>& setUp = nullptr) {
    // Each call replaces the three objects of the call before, so a reference returned earlier, or
    // a pointer taken from the old request, must not be used after the next Page().
    web = std::make_unique<TMemoryWebRequest>();
    response = std::make_unique<TMemoryWebResponse>(web.get());
    request = MakeCom<TXMLRequest>(web.get(), response.get());
    request->GetContext()->SetValue(u"Action", u"Page");
    request->SetMaxWaitingTime(60000);
    // Runs after Action is set and before the dispatch, so the callback can add request values or
    // replace the default ones.
    if (setUp) setUp(request->GetContext().get());
    app.DispatchRequest(R2(request));
    return *response;
  }
  // Reads the response of the latest Page() call; before the first call there is no response to
  // read.
  WideString Content() const { return AnsiToWide(response->Content); }
  TComPtr<IXMLContext2> Cache() { return collection->GetXSLCache().As<IXMLContext2>(); }
  // The key under which the cache holds the prepared stylesheet: the path expanded against the
  // page's directory, not the bare name given to SetXSL.
  WideString CachePath() { return ExpandPath(u"page.xsl", dir.Path()); }

  bool savedCheckFileAge = false;
  int ageStep = 0;
  TXMLCollectionPool* user = nullptr;
  TXMLCollection* collection = nullptr;
  TXMLComponent* page = nullptr;
  // The order of these three matters: members are destroyed from last to first, so the request
  // goes before the response and the response before the web request it was built on.
  std::unique_ptr<TMemoryWebRequest> web;
  std::unique_ptr<TMemoryWebResponse> response;
  TComPtr<TXMLRequest> request;
};

TEST_F(XMLAppServiceOutputTest, TheStandardAdditionsComeFromTheApplication) {
  // SAVED and LOW_STOCK are message codes, while the info text matches none and passes through
  // unchanged. No fills the {$No} placeholder, so SAVED in FRENCH becomes "Commande 42
  // enregistrée". The currency is not sent here; it comes from the init parameters.
  Page([](IXMLContext* c) {
    c->SetValue(u"Tavrik_OutputFormat", u"XML");
    c->SetValue(u"Tavrik_Language", u"FRENCH");
    c->SetValue(u"No", u"42");
    c->SetValue(u"Tavrik_Exception", u"SAVED");
    c->SetValue(u"Tavrik_Warning", u"LOW_STOCK");
    c->SetValue(u"Tavrik_Info", u"Thanks a lot");
    c->SetValue(u"Managers", u"1");
  });
  const WideString xml = Content();
  EXPECT_TRUE(Contains(xml, u"<Tavrik_Exception>Commande 42 enregistr\u00E9e</Tavrik_Exception>")) << U8(xml);
  EXPECT_TRUE(Contains(xml, u"<Tavrik_Warning>Low stock</Tavrik_Warning>"));  // from ENGLISH
  EXPECT_TRUE(Contains(xml, u"<Tavrik_Info>Thanks a lot</Tavrik_Info>"));     // not a code
  EXPECT_TRUE(Contains(xml, u"<Managers>1</Managers>"));
  EXPECT_TRUE(Contains(xml, u"<Tavrik_Currency>EUR</Tavrik_Currency>"));
  EXPECT_TRUE(Contains(xml, u"<Aliases><Images>/img</Images></Aliases>"));
}

TEST_F(XMLAppServiceOutputTest, PreparedStylesheetsAreCachedUntilTheirFileChanges) {
  EXPECT_TRUE(Contains(AnsiToWide(Page().Content), u"<p>first</p>")) << response->Content;
  // Holding a reference keeps the first object alive, so a later one cannot take over its address
  // and the pointer comparisons below stay meaningful.
  TComPtr<IUnknown> first = Cache()->GetObject(CachePath());
  ASSERT_TRUE(first);
  EXPECT_TRUE(Contains(AnsiToWide(Page().Content), u"<p>first</p>"));
  EXPECT_EQ(Cache()->GetObject(CachePath()).get(), first.get());  // a hit

  Stylesheet("second");
  EXPECT_TRUE(Contains(AnsiToWide(Page().Content), u"<p>second</p>"));
  TComPtr<IUnknown> second = Cache()->GetObject(CachePath());
  EXPECT_NE(second.get(), first.get());  // the stale one was dropped

  // Puts an object of the wrong kind under the stylesheet's key. The file has not changed since,
  // so the next request takes the entry as a hit and fails on its type; the error is read from
  // that request's log.
  TComPtr<TXMLContext> stranger = MakeCom<TXMLContext>();
  Cache()->SetObject(CachePath(), static_cast<IXMLContext*>(stranger.get()));
  Page([](IXMLContext* c) { c->SetValue(u"Tavrik_FormError", u"0"); });
  // Raised as "... Cached item is not an IXSLProc."; the automation call it
  // crosses drops the final full stop.
  EXPECT_TRUE(Contains(request->GetLogErrors()->GetText(), u"TXMLService.GetXSLProc - Cached item is not an IXSLProc"))
      << U8(request->GetLogErrors()->GetText());
}

TEST_F(XMLAppServiceOutputTest, AnOutputFileNameSetsTheTypeAndTheDisposition) {
  // The extension decides the content type even though the format is XML, and the name appears in
  // upper case in the header.
  Page([](IXMLContext* c) {
    c->SetValue(u"Tavrik_OutputFormat", u"XML");
    c->SetValue(u"Tavrik_OutputFileName", u"report.csv");
  });
  EXPECT_EQ(response->ContentType, "application/CSV");
  EXPECT_EQ(response->GetCustomHeader("Content-Disposition"), "inline; filename=REPORT.CSV;");
  // The same file name with an explicit content type: the explicit one wins over the one derived
  // from .csv.
  Page([](IXMLContext* c) {
    c->SetValue(u"Tavrik_OutputFormat", u"XML");
    c->SetValue(u"Tavrik_OutputFileName", u"report.csv");
    c->SetValue(u"Tavrik_OutputContentType", u"text/csv");
  });
  EXPECT_EQ(response->ContentType, "text/csv");
}

}  // namespace

namespace {

// The file operations booked while it lives, with the interval of checked
// file ages set to Interval milliseconds and every age forgotten.
class BookedFileReads {
 public:
  // The globals are saved in the initializer list, before the body overwrites them. Forgetting the
  // ages gives each instance the same start: the first check of a file inside it is a real read.
  explicit BookedFileReads(int64_t interval)
      : savedStats_(FileStats), savedActive_(StatsActive), savedInterval_(FileAgeInterval.load()) {
    FileStats = &stats_;
    StatsActive = true;
    FileAgeInterval = interval;
    ForgetFileAges();
  }
  // FileStats must stop pointing at stats_ before that member is destroyed. The ages are forgotten
  // again so that none read under this interval is carried into later checks.
  ~BookedFileReads() {
    FileStats = savedStats_;
    StatsActive = savedActive_;
    FileAgeInterval = savedInterval_;
    ForgetFileAges();
  }
  int32_t Count() const { return stats_.Count.load(); }

 private:
  TStats stats_;
  TStats* savedStats_;
  bool savedActive_;
  int64_t savedInterval_;
};

}  // namespace

// The stylesheet, the script and the services files are checked for changes
// on every request; within the interval the requests read each once.
TEST_F(XMLAppServiceOutputTest, RequestsWithinTheIntervalReadEachFileAgeOnce) {
  // Loads the page before counting starts, so that the first load's own file operations do not
  // enter the baseline.
  EXPECT_TRUE(Contains(AnsiToWide(Page().Content), u"<p>first</p>")) << response->Content;  // everything loaded
  int32_t one = 0;
  {
    // An interval of an hour cannot run out during the test. The inner scope ends this count and
    // forgets the ages, so the second count starts from the same state.
    BookedFileReads reads(3600000);
    Page();
    one = reads.Count();
  }
  // Without this, two counts of zero would agree and the test would prove nothing.
  EXPECT_GT(one, 0);
  BookedFileReads reads(3600000);
  for (int i = 0; i < 20; ++i) {
    Page();
    ASSERT_TRUE(Contains(Content(), u"<p>first</p>")) << response->Content;
  }
  // Twenty requests cost as many reads as one; if each request checked the files again, the count
  // would be twenty times the baseline.
  EXPECT_EQ(reads.Count(), one);
}

// An edit made without telling anyone is seen by a request within the interval.
TEST_F(XMLAppServiceOutputTest, AnEditedStylesheetIsSeenWithinTheInterval) {
  constexpr int64_t kInterval = 200;
  // Used here for its interval only; the count is not looked at.
  BookedFileReads reads(kInterval);
  EXPECT_TRUE(Contains(AnsiToWide(Page().Content), u"<p>first</p>")) << response->Content;
  const auto first = std::chrono::steady_clock::now();  // after the last reading of the ages
  // Written past WriteText, which would make the next check real.
  std::ofstream(win::MapPath(dir(u"page.xsl")), std::ios::binary | std::ios::trunc)
      << "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
         "<xsl:output method=\"html\"/><xsl:template match=\"/\"><p>edited</p></xsl:template></xsl:stylesheet>";
  // Thirty seconds ahead is clearly later than the one-second step SetUp gave the file, so the
  // edit shows as a different age.
  std::filesystem::last_write_time(win::MapPath(dir(u"page.xsl")),
                                   std::filesystem::file_time_type::clock::now() + std::chrono::seconds(30));
  bool seen = false;
  while (!seen && std::chrono::steady_clock::now() - first < std::chrono::seconds(20)) {
    // Taken before the request is sent, so only a request that began after the interval is obliged
    // to show the edit. One sent at 150 ms may still answer with the old page; one sent at 205 ms
    // may not, and it is the last one tried.
    const bool due = std::chrono::steady_clock::now() - first >= std::chrono::milliseconds(kInterval);
    seen = Contains(AnsiToWide(Page().Content), u"<p>edited</p>");
    EXPECT_TRUE(seen || !due) << "a request after the interval still had the old stylesheet";
    if (due) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(seen);
}

namespace {

// The standard parameters of the page as XML (its Tavrik_Params element
// and its Locales), without the two values that change with every request.
WideString StandardParamsOf(const WideString& xml) {
  const size_t begin = xml.find(u"<Tavrik_Params>");
  const size_t end = xml.find(u"</Tavrik_Params>");
  // Returns the whole page behind a marker, so a failed comparison shows what came back instead.
  if (begin == WideString::npos || end == WideString::npos) return u"(none) " + xml;
  WideString params = xml.substr(begin, end - begin);
  // Only the text between the tags is erased. The empty element stays, so the comparison still
  // notices if it disappears or moves.
  for (std::u16string_view name : {u"Tavrik_Date", u"Tavrik_RequestNo"}) {
    const WideString open = u"<" + WideString(name) + u">", close = u"</" + WideString(name) + u">";
    const size_t from = params.find(open), to = params.find(close);
    if (from != WideString::npos && to != WideString::npos) params.erase(from + open.size(), to - from - open.size());
  }
  const size_t locales = xml.find(u"<Locales>");
  if (locales != WideString::npos) params += xml.substr(locales, xml.find(u"</Locales>") - locales);
  return params;
}

// Replaces the first occurrence only. A missing text yields a marked string that cannot equal the
// real output, so an outdated edit fails and names what it looked for.
WideString Replaced(WideString text, const WideString& from, const WideString& to) {
  const size_t at = text.find(from);
  if (at == WideString::npos) return u"(missing " + from + u") " + text;
  return text.replace(at, from.size(), to);
}

}  // namespace

// What the standard parameters keep between requests follows each of its
// sources: after a change the whole subtree is the one before with only
// that change in it.
TEST_F(XMLAppServiceOutputTest, TheStandardParametersFollowEachChangeOfTheirSources) {
  WriteText(dir(u"page.Locales.xml"),
            "<L><ENGLISH><Hello>Hello</Hello></ENGLISH><FRENCH><Hello>Bonjour</Hello></FRENCH></L>");
  WriteText(dir(u"other.xsl"),
            "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
            "<xsl:template match=\"/\"><p/></xsl:template></xsl:stylesheet>");
  WriteText(dir(u"other.Locales.xml"), "<L><FRENCH><Hello>Salut</Hello></FRENCH></L>");
  ForgetFileAges();
  app.InitParams->SetValue(u"Tavrik_InstanceName", u"First");
  app.InitParams->SetValue(u"Tavrik_Portal", u"/portal/");
  app.InitParams->SetValue(u"Tavrik_PoweredBy", u"Us");
  WideString language = u"french", user = u"anna", xslFile;
  TWideStrings inputs;
  // Every request sends both Colour and Size, but only Colour is declared as an input parameter,
  // so Size stays out of the parameters until a case adds it.
  inputs.Add(u"Colour");
  page->SetInputParams(inputs);
  // Captures by reference, so a case that changes language, user or xslFile affects the next
  // request without further calls.
  auto params = [&] {
    Page([&](IXMLContext* c) {
      c->SetValue(u"Tavrik_OutputFormat", u"XML");
      c->SetValue(u"Tavrik_Language", language);
      c->SetValue(u"Tavrik_UserName", user);
      c->SetValue(u"Tavrik_XSLFile", xslFile);
      c->SetValue(u"Colour", u"red");
      c->SetValue(u"Size", u"L");
    });
    return StandardParamsOf(Content());
  };
  WideString before = params();
  ASSERT_TRUE(Contains(before, u"<Tavrik_InstanceName>First</Tavrik_InstanceName>")) << U8(before);
  ASSERT_TRUE(Contains(before, u"<Locales><Hello>Bonjour</Hello>")) << U8(before);
  EXPECT_EQ(params(), before);  // the second request, from what was kept

  struct TCase {
    const char* what;
    std::function<void()> change;
    std::vector<std::pair<WideString, WideString>> edits;  // from, to
  };
  // The cases build on each other and cannot be reordered freely: each edit is applied to the
  // output the previous case left. The locales case, for example, looks for the English Hello that
  // the language case brought in.
  const std::vector<TCase> cases = {
      {"an init parameter",
       [&] { app.InitParams->SetValue(u"Tavrik_InstanceName", u"Second"); },
       {{u"<Tavrik_InstanceName>First<", u"<Tavrik_InstanceName>Second<"}}},
      {"the portal",
       [&] { app.InitParams->SetValue(u"Tavrik_Portal", u"https://shop.example"); },
       {{u"<Tavrik_AbsolutePortal>0</Tavrik_AbsolutePortal><Tavrik_Portal>/portal/<",
         u"<Tavrik_AbsolutePortal>1</Tavrik_AbsolutePortal><Tavrik_Portal>https://shop.example/<"}}},
      {"a product name",
       [&] { app.InitParams->SetValue(u"Tavrik_PoweredBy", u"Them"); },
       {{u"<Tavrik_PoweredBy>Us<", u"<Tavrik_PoweredBy>Them<"}}},
      {"the security groups",
       [&] {
         // Clerks has no value in the request, so its flag appears as an empty element, as
         // Managers does in this test.
         app.SecurityGroupNames = {u"Managers", u"Clerks"};
       },
       {{u"<Managers/>", u"<Managers/><Clerks/>"}}},
      {"the output parameters",
       [&] {
         app.OutputParamNames = {u"Tavrik_Currency", u"Tavrik_Region"};
       },
       {{u"<Tavrik_Currency>EUR</Tavrik_Currency>", u"<Tavrik_Currency>EUR</Tavrik_Currency><Tavrik_Region/>"}}},
      {"the input parameters",
       [&] {
         inputs.Add(u"Size");
         page->SetInputParams(inputs);
       },
       {{u"<Tavrik_InputParams>Colour=red</Tavrik_InputParams><Tavrik_NavigationParams>Colour=red<",
         u"<Tavrik_InputParams>Colour=red&amp;Size=L</Tavrik_InputParams>"
         u"<Tavrik_NavigationParams>Colour=red&amp;Size=L<"}}},
      {"the language",
       [&] { language = u"english"; },
       {{u"<Tavrik_Language>FRENCH<", u"<Tavrik_Language>ENGLISH<"}, {u"<Hello>Bonjour<", u"<Hello>Hello<"}}},
      {"the user", [&] { user = u"bert"; }, {{u"<Tavrik_UserName>anna<", u"<Tavrik_UserName>bert<"}}},
      {"the locales file",
       [&] {
         // The later file time and the forgotten ages make the next request see the new file. The
         // language is English by now, so the text goes from Hello to Hi.
         WriteText(dir(u"page.Locales.xml"), "<L><ENGLISH><Hello>Hi</Hello></ENGLISH></L>");
         std::filesystem::last_write_time(win::MapPath(dir(u"page.Locales.xml")),
                                          std::filesystem::file_time_type::clock::now() + std::chrono::seconds(60));
         ForgetFileAges();
       },
       {{u"<Hello>Hello<", u"<Hello>Hi<"}}},
      {"the stylesheet",
       [&] {
         // The locales file goes with the stylesheet's name, so other.xsl brings in
         // other.Locales.xml. That file holds FRENCH only, which is why the language changes back
         // in the same step.
         xslFile = u"other.xsl";
         language = u"french";
       },
       {{u"<Tavrik_Language>ENGLISH<", u"<Tavrik_Language>FRENCH<"}, {u"<Hello>Hi<", u"<Hello>Salut<"}}},
  };
  for (const TCase& c : cases) {
    WideString expected = before;
    for (const auto& [from, to] : c.edits) expected = Replaced(expected, from, to);
    c.change();
    // The actual output becomes the base for the next case, so one failure does not make all later
    // cases fail too. The repeated request below checks that the kept copy equals the newly built
    // one.
    before = params();
    EXPECT_EQ(before, expected) << c.what;
    EXPECT_EQ(params(), before) << c.what << ", kept";
  }
}

// A language taken out of the locales file is no longer served from what
// the file held before.
TEST_F(XMLAppServiceOutputTest, ALanguageTakenOutOfTheLocalesFileIsNoLongerServed) {
  WriteText(dir(u"page.Locales.xml"),
            "<L><ENGLISH><Hello>Hello</Hello></ENGLISH><FRENCH><Hello>Bonjour</Hello></FRENCH></L>");
  ForgetFileAges();
  auto params = [&](const WideString& language) {
    Page([&](IXMLContext* c) {
      c->SetValue(u"Tavrik_OutputFormat", u"XML");
      c->SetValue(u"Tavrik_Language", language);
    });
    return StandardParamsOf(Content());
  };
  // Makes the application load the French texts first; otherwise there would be nothing old to
  // serve later.
  ASSERT_TRUE(Contains(params(u"FRENCH"), u"<Hello>Bonjour</Hello>")) << U8(Content());
  WriteText(dir(u"page.Locales.xml"), "<L><ENGLISH><Hello>Hi</Hello></ENGLISH></L>");
  std::filesystem::last_write_time(win::MapPath(dir(u"page.Locales.xml")),
                                   std::filesystem::file_time_type::clock::now() + std::chrono::seconds(60));
  ForgetFileAges();
  // The English request comes first, so the changed file has been read by the time French is asked
  // for again. Only the old text's absence is then checked, not what appears in its place.
  EXPECT_TRUE(Contains(params(u"ENGLISH"), u"<Hello>Hi</Hello>")) << U8(Content());
  const WideString french = params(u"FRENCH");
  EXPECT_FALSE(Contains(french, u"Bonjour")) << U8(french);
}
