// The utility module on a running application: its actions dispatched as
// local requests on collections the application builds, with the
// module's shipped grams.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app_server/XMLApp.h"
#include "foundation/DateParse.h"
#include "foundation/MD5.h"
#include "foundation/XMLContext.h"
#include "foundation/XMLCursor.h"
#include "modules/XMLUtilsWM.h"
#include "script_engine/TavrikGenID.h"
#include "tests/app_server/AppServerTestSupport.h"

namespace {

// What the Note action of the stand-in module saw, in order.
std::mutex notesLock;
// Shared by the whole process, so notes from one test would reach the next unless cleared. The
// Note handler may append from the application's asynchronous thread while a test reads, so access
// goes through notesLock.
std::vector<WideString> notes;

// A module whose action Note books the context value "Note"; its action
// Broken fails.
class TNotesWM : public TXMLModule {
 public:
  using TXMLModule::TXMLModule;
  WideString ClassName() const override { return u"TNotesWM"; }

 protected:
  // The components are built in code here, so these two actions exist without a form or gram file.
  // The names set on them are what the tests pass to the dispatch.
  bool ReadStoredForm() override {
    auto* note = new TXMLComponent(this);
    note->SetName(u"Note");
    note->BeforeXMLService = [this](TObject*, IXMLService*, bool& Handled) {
      std::lock_guard<std::mutex> hold(notesLock);
      // The value is read through the module's context, which finds it whether the test set it as
      // a server-side value, as in the queued request, or as a client value, as in the recorded
      // ones.
      notes.push_back(GetContext()->GetValue(u"Note"));
      Handled = true;
    };
    auto* broken = new TXMLComponent(this);
    broken->SetName(u"Broken");
    // The exception fails the request in the middle of a recorded session, which lets a test check
    // that the requests after it are not run.
    broken->BeforeXMLService = [](TObject*, IXMLService*, bool&) { throw Exception(u"broken on purpose"); };
    return true;
  }
};

// The administration module as far as this module meets it: an action of
// the same name, without a handler.
class TAdminStandIn : public TXMLModule {
 public:
  using TXMLModule::TXMLModule;
  WideString ClassName() const override { return u"TdmdXMLAdm"; }

 protected:
  bool ReadStoredForm() override {
    auto* action = new TXMLComponent(this);
    // The name is the same as an action of TXMLUtilsWM. Without a handler this one does no access
    // check and changes nothing, so a test can tell from the result which of the two modules
    // answered.
    action->SetName(u"Tavrik_SetNeedToInitialize");
    return true;
  }
};

// In the order of the program's registry: administration first.
void RegisterClasses() {
  // The order matters to the test of two modules in one pool: its expected message names the
  // administration module as the one that defined the component first. The class names start with
  // T, the module names in the modules document do not.
  AddModuleClass<TAdminStandIn>(u"TdmdXMLAdm");
  AddModuleClass<TXMLUtilsWM>(u"TXMLUtilsWM");
  // Neither modules document mentions this module. A module without an XMLModule element is
  // created in every pool, which is how Note comes to be answered in pool User.
  AddModuleClass<TNotesWM>(u"TNotesWM");
}

// The source folder is a path of the host system, while the application works with Windows paths,
// hence the conversion. The closing backslash marks it as a folder.
WideString SampleFolder() {
  return win::UnmapPath(std::string(TAVRIK_SOURCE_DIR) + "/examples/sample/XMLUtils") + u"\\";
}

// Gives each test an application of its own in a scratch folder, with settings and modules
// document in place but no pool. The tests build the pools themselves, because the number of
// collections and the order of the pools are part of what some of them check.
class XMLUtilsWMTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Runs before each test of the process, so the same class names are registered again and
    // again. Registration has to come before the first collection is built.
    RegisterClasses();
    {
      std::lock_guard<std::mutex> hold(notesLock);
      notes.clear();
    }
    // Installs the member app as the current application. TearDown installs null again, so the
    // installed pointer does not outlive the object.
    TXMLApplication::Install(&app);
    app.RootDir = dir.Path();
    app.ServerFolder = dir.Path();
    // Kept with its closing backslash, since the tests append file and folder names to it
    // directly.
    data = dir(u"data\\");
    win::ForceDirectories(data);
    app.InitParams->SetValue(u"Tavrik_LogDir", u"Log");
    app.InitParams->SetValue(u"Tavrik_DefaultDataDir", data);
    TComPtr<TXMLCursor> modules = MakeCom<TXMLCursor>();
    modules->LoadXML(ModulesXML());
    // Has to be set before a test calls Pool, because the collections built there take from this
    // document which modules their pool holds.
    app.ModulesConfig = modules.get();
  }
  void TearDown() override {
    // The thread is stopped while the application is still installed, so a queued request cannot
    // run after its application is gone. This is also called in tests that never started the
    // thread.
    app.StopAsyncThread();
    TXMLApplication::Install(nullptr);
  }

  // Virtual so that a derived fixture can place the modules differently. SetUp calls it, not the
  // constructor, so the override takes effect.
  virtual WideString ModulesXML() const {
    return u"<XMLModules><XMLModule><Name>dmdXMLAdm</Name><Pools><Pool><Name>TavrikAdm</Name></Pool></Pools>"
           u"</XMLModule><XMLModule><Name>XMLUtilsWM</Name><XMLPath>" +
           SampleFolder() +
           u"</XMLPath><Pools><Pool><Name>User</Name></Pool><Pool><Name>Second</Name></Pool></Pools></XMLModule>"
           u"</XMLModules>";
  }

  // Adds the given number of collections to the pool, creating the pool at the first call. A
  // second call with the same name adds further collections and does not replace the earlier ones.
  TXMLCollectionPool* Pool(const WideString& name, int collections = 1) {
    TXMLCollectionPool* pool = app.FindPool(name);
    // The name is compared as well, so that a pool of another name returned by the search is not
    // taken for the wanted one.
    if (!pool || pool->Name != name) pool = app.AddPool(name);
    // The tests play the administrator without logging in.
    for (int i = 0; i < collections; ++i) {
      TXMLCollection* collection = app.CreateNewXMLCollection(nullptr, name, pool);
      // Done before the collection joins the pool, so that no request can meet it with these
      // actions still closed.
      OpenKeptActions(collection);
      app.AddXMLCollection(pool, collection);
    }
    return pool;
  }

  // The two lists are kept apart because the actions tell them apart: values are set by the server
  // side, clientValues are what a client sent. Tavrik_Supervisor, for example, grants access from
  // the first list and is refused from the second.
  TComPtr<TXMLRequest> Request(const std::vector<std::pair<WideString, WideString>>& values = {},
                               const std::vector<std::pair<WideString, WideString>>& clientValues = {}) {
    TComPtr<TXMLRequest> r = MakeRequest();
    r->SetMaxWaitingTime(20000);
    for (const auto& [name, value] : values) r->GetContext()->SetValue(name, value);
    for (const auto& [name, value] : clientValues) r->ContextObject().SetClientValue(name, value);
    return r;
  }
  // Dispatches on the calling thread and returns the finished request, so its error code, context
  // values, content and log can be read at once. A pool holding the action must exist before. The
  // tests that expect a refusal pass Tavrik_RaiseException and then read the code from the
  // request.
  TComPtr<TXMLRequest> Run(const WideString& action, const std::vector<std::pair<WideString, WideString>>& values = {},
                           const std::vector<std::pair<WideString, WideString>>& clientValues = {}) {
    TComPtr<TXMLRequest> r = Request(values, clientValues);
    app.DispatchLocalRequest(R2(r), action);
    return r;
  }
  static WideString Value(const TComPtr<TXMLRequest>& r, const WideString& name) {
    return r->GetContext()->GetValue(name);
  }
  // Parses the answer, so it suits actions whose content is XML. The calendar and hash tests ask
  // for that with Tavrik_OutputFormat.
  static TComPtr<TXMLCursor> Document(const TComPtr<TXMLRequest>& r) {
    TComPtr<TXMLCursor> doc = MakeCom<TXMLCursor>();
    doc->LoadXML(r->GetContent());
    return doc;
  }
  // A request without a log gives an empty text, so this can be used in a failure message without
  // a check.
  static WideString LogOf(const TComPtr<TXMLRequest>& r) {
    TWideStrings* log = r->GetLogErrors();
    return log ? log->GetText() : WideString();
  }
  // Returns a copy made under the lock, so the caller can compare it while another thread goes on
  // adding notes.
  static std::vector<WideString> Notes() {
    std::lock_guard<std::mutex> hold(notesLock);
    return notes;
  }

  // Declared before app and therefore destroyed after it: the folder is still there while the
  // application shuts down.
  ScratchFolder dir;
  TXMLApplication app;
  WideString data;
};

// ---- calendars --------------------------------------------------------------------------------

TEST_F(XMLUtilsWMTest, TheCalendarHoldsTheTwelveMonthsOfTheYearInWholeWeeks) {
  Pool(u"User");
  TComPtr<TXMLRequest> r = Run(u"Tavrik_Calendar", {{u"Tavrik_OutputFormat", u"XML"},
                                                    {u"Tavrik_DateValue", DateToStr(EncodeDate(2024, 3, 15))}});
  ASSERT_EQ(r->GetErrorCode(), u"") << U8(LogOf(r));
  TComPtr<TXMLCursor> doc = Document(r);
  TComPtr<IXMLCursor> months = doc->Select(u"//Calendars/Calendar");
  ASSERT_EQ(months->GetCount(), 12);
  // The loop also pins the order: the calendars come as January to December, with @Name the
  // month's number without a leading zero.
  for (int m = 1; !months->GetEOF(); months->Next(), ++m) {
    EXPECT_EQ(months->GetValue(u"@Name"), IntToStrW(m));
    EXPECT_EQ(months->GetValue(u"@Year"), u"2024");
  }
  // March 2024 begins on a Friday and ends on a Sunday: four days of
  // February before it, none after.
  TComPtr<IXMLCursor> march = doc->Select(u"//Calendars/Calendar[@Name='3']/Cell");
  // 4 days of February and 31 of March make 35 cells, five full weeks.
  EXPECT_EQ(march->GetCount(), 35);
  EXPECT_EQ(doc->Select(u"//Calendars/Calendar[@Name='3']/Cell[@IsInSelectedMonth='1']")->GetCount(), 31);
  // The cursor still stands on the first cell, Monday 26 February. Weeks begin on Monday, numbered
  // 1. The year's first of January was a Monday too, so the 57th day of the year falls in week 9.
  EXPECT_EQ(march->GetValue(u"Day"), u"26");
  EXPECT_EQ(march->GetValue(u"DayOfWeek"), u"1");
  EXPECT_EQ(march->GetValue(u"WeekOfYear"), u"9");
  // The steps move from the first of January.
  EXPECT_EQ(WideStrToTimeDef(doc->Select(u"//Calendars/DateSteps")->GetValue(u"PrevYear"), 0), EncodeDate(2023, 1, 1));
  // One month after 1 January, not after the requested 15 March: the action for the whole year
  // takes the year from the date and steps from its beginning.
  EXPECT_EQ(WideStrToTimeDef(doc->Select(u"//Calendars/DateSteps")->GetValue(u"NextMonth"), 0), EncodeDate(2024, 2, 1));
}

TEST_F(XMLUtilsWMTest, ThePopupCalendarHoldsItsParametersOneMonthAndItsSteps) {
  Pool(u"User");
  // Here the date comes from the client, while the calendar of the year got it as a server-side
  // value.
  TComPtr<TXMLRequest> r = Run(u"Tavrik_PopupCalendar", {{u"Tavrik_OutputFormat", u"XML"}},
                               {{u"Tavrik_DateValue", DateToStr(EncodeDate(2023, 2, 10))},
                                {u"Tavrik_FieldName", u"Start"},
                                {u"Tavrik_CallbackFunction", u"picked"}});
  ASSERT_EQ(r->GetErrorCode(), u"") << U8(LogOf(r));
  TComPtr<TXMLCursor> doc = Document(r);
  TComPtr<IXMLCursor> params = doc->Select(u"//PARAMS/*");
  std::vector<WideString> names;
  for (; !params->GetEOF(); params->Next()) names.push_back(params->GetName());
  // The parameters appear in this fixed order, including the ones this request did not send, such
  // as Tavrik_HTMLForm and Tavrik_PopID.
  EXPECT_EQ(names, (std::vector<WideString>{u"Tavrik_HTMLForm", u"Tavrik_CallbackFunction", u"Tavrik_FieldName",
                                            u"Tavrik_EndFieldName", u"Tavrik_PopID", u"Tavrik_AutoResize"}));
  EXPECT_EQ(doc->Select(u"//PARAMS")->GetValue(u"Tavrik_FieldName"), u"Start");
  ASSERT_EQ(doc->Select(u"//Calendar")->GetCount(), 1);
  // February 2023 has 28 days. In this document the month is looked up by @Month, with two digits.
  EXPECT_EQ(doc->Select(u"//Calendar[@Month='02']/Cell[@IsInSelectedMonth='1']")->GetCount(), 28);
  // The popup's steps start from the requested date itself and keep its day: 10 February goes back
  // to 10 January.
  EXPECT_EQ(WideStrToTimeDef(doc->Select(u"//DateSteps")->GetValue(u"PrevMonth"), 0), EncodeDate(2023, 1, 10));
}

// ---- hash and identifiers ----------------------------------------------------------------------

TEST_F(XMLUtilsWMTest, HashStringDigestsTheChallengesDigestFollowedByTheString) {
  Pool(u"User");
  // The inner digest is joined to the string as hexadecimal text, so its case is part of what the
  // outer digest covers. Lower-case letters in the inner digest would give another result, not
  // merely another spelling.
  struct Case {
    const char16_t* challenge;
    WideString expected;
  } cases[] = {
      {u"", UpperW(MD5Hex(u"secret"))},
      {u"nonce", UpperW(MD5Hex(UpperW(MD5Hex(u"nonce")) + u"secret"))},
  };
  for (const Case& c : cases) {
    TComPtr<TXMLRequest> r = Run(u"Tavrik_HashString", {{u"Tavrik_OutputFormat", u"XML"}},
                                 {{u"Tavrik_String", u"secret"}, {u"Tavrik_Challenge", c.challenge}});
    // The digest is given twice, as a context value for server-side use and in the answered
    // document.
    EXPECT_EQ(Value(r, u"Tavrik_HashedString"), c.expected) << U8(c.challenge);
    EXPECT_EQ(Document(r)->Select(u"//Tavrik_HashedString")->GetValue(u"."), c.expected);
  }
}

TEST_F(XMLUtilsWMTest, GetNewIDAnswersTheNextValueAndRefusesAStepBelowOneOrAboveTheCeiling) {
  // Current is the last value handed out, not the next one: GENERAL at 41 answers 42.
  WriteText(dir(u"Generators.xml"),
            "<Generators><Generator><Name>GENERAL</Name><Current>41</Current></Generator>"
            "<Generator><Name>ORDER</Name><Current>7</Current></Generator></Generators>");
  app.Generator = MakeCom<TTavrikGenerator>();
  app.Generator->LoadGeneratorFile(dir(u"Generators.xml"));
  Pool(u"User");
  TComPtr<TXMLRequest> plain = Run(u"Tavrik_GetNewID");
  EXPECT_EQ(plain->GetContent(), u"42");
  // The defaults the action used are written back to the context, so the caller can see which
  // generator and step produced the number.
  EXPECT_EQ(Value(plain, u"Tavrik_GeneratorName"), u"GENERAL");
  EXPECT_EQ(Value(plain, u"Tavrik_GeneratorStep"), u"1");
  // The step is added to the generator's current value and the sum is answered: 7 + 5 = 12. This
  // moves ORDER alone and leaves GENERAL at 42.
  EXPECT_EQ(Run(u"Tavrik_GetNewID", {}, {{u"GeneratorName", u"ORDER"}, {u"Step", u"5"}})->GetContent(), u"12");

  // Text that is not a number is refused with the same code as a step below one, and does not fall
  // back to the default step of 1.
  for (const char16_t* step : {u"0", u"-1", u"x"}) {
    TComPtr<TXMLRequest> r = Run(u"Tavrik_GetNewID", {{u"Tavrik_RaiseException", u"1"}}, {{u"Step", step}});
    EXPECT_EQ(r->GetErrorCode(), u"ERR_INVALID_GENERATOR_STEP") << U8(step);
  }
  // Above the generator's ceiling (1000 unless set).
  app.Generator->MaxStep = 20;
  // 21 is the first step above the ceiling of 20. A refused step leaves the generator where it
  // was, so after the four refusals in this test GENERAL goes from 42 to 43.
  TComPtr<TXMLRequest> above = Run(u"Tavrik_GetNewID", {{u"Tavrik_RaiseException", u"1"}}, {{u"Step", u"21"}});
  EXPECT_EQ(above->GetErrorCode(), u"ERR_GENERATOR_STEP_TOO_LARGE");
  // No value was handed out meanwhile.
  EXPECT_EQ(Run(u"Tavrik_GetNewID")->GetContent(), u"43");
}

// ---- sending files -----------------------------------------------------------------------------

TEST_F(XMLUtilsWMTest, SendFileSendsOnlyFilesOfItsFolder) {
  // The default folder for sending, below the data folder. The test sets no Tavrik_SendFileFolder
  // until its last part.
  const WideString files = data + u"Files\\";
  WriteText(files + u"docs\\report.txt", "report");
  WriteText(data + u"secret.txt", "secret");
  WriteText(data + u"ReplaySessions\\1\\1.xml", "<Request/>");
  // The link lies inside the folder but its target does not, so a check of the name alone would
  // let it pass. Links are made by the host system, hence the mapped paths.
  std::filesystem::create_symlink(win::MapPath(data + u"secret.txt"), win::MapPath(files + u"link.txt"));
  Pool(u"User");
  auto send = [&](const WideString& name) {
    return Run(u"Tavrik_SendFile", {{u"Tavrik_RaiseException", u"1"}}, {{u"Tavrik_FileName", name}});
  };
  // The permission is not set yet, so even an existing file of the right folder is refused.
  EXPECT_EQ(send(u"docs\\report.txt")->GetErrorCode(), u"ERR_SEND_FILE_NOT_ALLOWED");

  app.InitParams->SetValue(u"Tavrik_AllowSendFile", u"1");
  TComPtr<TXMLRequest> inside = send(u"docs\\report.txt");
  EXPECT_EQ(inside->GetErrorCode(), u"") << U8(LogOf(inside));
  // The action itself only notes the full path on the request, and that is what the test checks.
  EXPECT_EQ(inside->GetFileToSend(), files + u"docs\\report.txt");
  // The file exists in the data folder, but the name is looked up below Files, where there is
  // none. That is an ordinary missing file, not a refused path.
  EXPECT_EQ(send(u"secret.txt")->GetErrorCode(), u"There is no file to be streamed for this attachment/URL.");

  // The second and third names would lead back to a file that may be sent. They are refused all
  // the same, since a step upwards in the name is enough, with either kind of slash.
  for (const char16_t* name : {u"..\\secret.txt", u"docs\\..\\docs\\report.txt", u"docs/../docs/report.txt",
                               u"link.txt", u"Z:\\etc\\passwd", u"..\\ReplaySessions\\1\\1.xml"}) {
    TComPtr<TXMLRequest> r = send(name);
    EXPECT_EQ(r->GetErrorCode(), u"ERR_RELATIVE_PATH_NOT_ALLOWED") << U8(name);
    // A refusal must also leave no path behind, because the path noted on the request is what
    // would be sent.
    EXPECT_EQ(r->GetFileToSend(), u"") << U8(name);
    EXPECT_TRUE(Contains(LogOf(r), u"TXMLUtilsWM.Tavrik_SendFile"));
  }
  // A folder of the server's own files sends nothing.
  for (const char16_t* folder : {u".", u"..", u"ReplaySessions", u"Upload\\x"}) {
    // The setting is read relative to the data folder. The same name is asked for in the four
    // cases and exists only below ReplaySessions, yet the code is the same each time: the folder
    // is judged before the file is looked for.
    app.InitParams->SetValue(u"Tavrik_SendFileFolder", folder);
    TComPtr<TXMLRequest> r = send(u"1\\1.xml");
    EXPECT_EQ(r->GetErrorCode(), u"ERR_SEND_FOLDER_NOT_ALLOWED") << U8(folder);
    EXPECT_EQ(r->GetFileToSend(), u"") << U8(folder);
  }
}

// ---- uploads -------------------------------------------------------------------------------------

class XMLUtilsWMUploadTest : public XMLUtilsWMTest {
 protected:
  void SetUp() override {
    XMLUtilsWMTest::SetUp();
    app.InitParams->SetValue(u"Tavrik_AllowFileUpload", u"1");
    Pool(u"User");
  }
  // A request with the uploads (field, client's name, content) as the host gives them.
  TComPtr<TXMLRequest> Upload(const std::vector<std::tuple<WideString, WideString, std::string>>& files,
                              const std::vector<std::pair<WideString, WideString>>& values = {}) {
    std::vector<std::pair<WideString, WideString>> all = values;
    // Added for each upload, so that a refusal can be read from the request's error code.
    all.emplace_back(u"Tavrik_RaiseException", u"1");
    TComPtr<TXMLRequest> r = Request(all);
    for (const auto& [field, client, content] : files) {
      // The counter gives each temporary file a name of its own, also over several uploads in one
      // test.
      const WideString temp = dir(u"incoming\\upload-" + IntToStrW(++count));
      WriteText(temp, content);
      // An upload arrives in two halves joined by the field name: the file list says where the
      // content lies on the server, the client value of the same name says what the client called
      // the file.
      r->GetFiles()->Add(field + u"=" + temp);
      r->ContextObject().SetClientValue(field, client);
    }
    app.DispatchLocalRequest(R2(r), u"Tavrik_UploadFile");
    return r;
  }
  // Counts the files uploaded in the current test. It numbers the temporary files, and one test
  // also builds client names from it.
  int count = 0;
};

TEST_F(XMLUtilsWMUploadTest, TwoFilesAreStoredAndASecondUploadStopsAtTheFirstExistingName) {
  TComPtr<TXMLRequest> first = Upload({{u"File1", u"a.txt", "first a"}, {u"File2", u"b.txt", "first b"}});
  ASSERT_EQ(first->GetErrorCode(), u"") << U8(LogOf(first));
  const WideString folder = data + u"Upload\\";
  // The stored paths are listed in the order of the uploads, separated by a comma and a blank.
  EXPECT_EQ(Value(first, u"Tavrik_UploadedFileName"), folder + u"a.txt, " + folder + u"b.txt");
  EXPECT_EQ(ReadText(folder + u"a.txt"), "first a");
  EXPECT_EQ(ReadText(folder + u"b.txt"), "first b");

  // The files are stored one after the other and nothing is taken back on failure: c.txt is
  // written, then a.txt meets the stored file and ends the action.
  TComPtr<TXMLRequest> again = Upload({{u"File1", u"c.txt", "c"}, {u"File2", u"a.txt", "second a"}});
  EXPECT_EQ(again->GetErrorCode(), u"ERR_UPLOADED_FILE_ALREADY_EXISTS");
  EXPECT_TRUE(Contains(LogOf(again), u"TXMLUtilsWM.Tavrik_UploadFile - FileName[" + folder + u"a.txt]"));
  EXPECT_EQ(ReadText(folder + u"c.txt"), "c");  // the upload before it stays
  EXPECT_EQ(ReadText(folder + u"a.txt"), "first a");
}

TEST_F(XMLUtilsWMUploadTest, AnyNameAlreadyTakenIsRefusedAlsoALinkToNothing) {
  const WideString folder = data + u"Upload\\";
  win::ForceDirectories(folder);
  // The link points to a file that does not exist. A test for existence that follows links would
  // call the name free, and writing to it would create elsewhere.txt outside the upload folder.
  std::filesystem::create_symlink(win::MapPath(dir(u"elsewhere.txt")), win::MapPath(folder + u"taken.txt"));
  TComPtr<TXMLRequest> r = Upload({{u"File1", u"taken.txt", "content"}});
  EXPECT_EQ(r->GetErrorCode(), u"ERR_UPLOADED_FILE_ALREADY_EXISTS");
  EXPECT_TRUE(std::filesystem::is_symlink(win::MapPath(folder + u"taken.txt")));
  EXPECT_FALSE(win::FileExists(dir(u"elsewhere.txt")));
}

TEST_F(XMLUtilsWMUploadTest, NamesAndFoldersThatLeaveTheUploadFolderAreRefused) {
  // From data\Upload both of the first two names lead to data\escaped.txt, the file looked for
  // after the loop. The third does the same with forward slashes, the fourth is an absolute path.
  for (const char16_t* name : {u"..\\escaped.txt", u"sub\\..\\..\\escaped.txt", u"../escaped.txt", u"Z:\\tmp\\x.txt"}) {
    TComPtr<TXMLRequest> r = Upload({{u"File1", name, "x"}});
    EXPECT_EQ(r->GetErrorCode(), u"ERR_RELATIVE_PATH_NOT_ALLOWED") << U8(name);
  }
  EXPECT_FALSE(win::FileExists(data + u"escaped.txt"));

  struct Case {
    const char16_t* dataDir;  // blank: the test's data folder
    // Taken relative to the data folder of the case, so the same setting can be allowed with one
    // data folder and refused with another.
    const char16_t* uploadDir;
    const char16_t* code;
  } cases[] = {
      {u"", u"..\\XML", u"ERR_RELATIVE_PATH_NOT_ALLOWED"},
      {u"", u"Z:\\tmp", u"ERR_RELATIVE_PATH_NOT_ALLOWED"},
      // A data folder that is the root: neither the root itself nor its
      // folder of templates takes uploads, a folder of its own does.
      {u"root", u".", u"ERR_UPLOAD_FOLDER_NOT_ALLOWED"},
      {u"root", u"XML", u"ERR_UPLOAD_FOLDER_NOT_ALLOWED"},
      {u"root", u"Files", u""},
      // Nor do the recorded sessions, whose requests a replay runs.
      {u"", u"ReplaySessions", u"ERR_UPLOAD_FOLDER_NOT_ALLOWED"},
      {u"", u"ReplaySessions\\1", u"ERR_UPLOAD_FOLDER_NOT_ALLOWED"},
  };
  for (const Case& c : cases) {
    // Both settings are written in each round, since the application keeps them from one case to
    // the next. The word root stands for the application's root folder, which is not known when
    // the table is built.
    app.InitParams->SetValue(u"Tavrik_DefaultDataDir", WideString(c.dataDir) == u"root" ? app.RootDir : data);
    app.InitParams->SetValue(u"Tavrik_FileUploadDir", c.uploadDir);
    // The name is built before Upload raises the counter, so each case gets a fresh one: the four
    // uploads above make the first one n4.txt, the next n5.txt. A repeated name could end in the
    // code for an existing file instead of the expected one.
    TComPtr<TXMLRequest> r = Upload({{u"File1", u"n" + IntToStrW(count) + u".txt", "x"}});
    EXPECT_EQ(r->GetErrorCode(), c.code) << U8(c.uploadDir) << " " << U8(LogOf(r));
  }
}

TEST_F(XMLUtilsWMUploadTest, TheUserFolderIsTheSignedInUsersAndStaysInTheUploadFolder) {
  app.InitParams->SetValue(u"Tavrik_FileUploadCreateUserDir", u"1");
  EXPECT_EQ(Upload({{u"File1", u"a.txt", "x"}})->GetErrorCode(), u"ERR_NOT_LOGGED_IN");
  // A user id the client sent is no signed-in user.
  {
    // Built by hand because Upload puts its extra values on the server side, and here the user id
    // has to come from the client.
    TComPtr<TXMLRequest> r = Request({{u"Tavrik_RaiseException", u"1"}}, {{u"Tavrik_UserID", u"alice"}});
    WriteText(dir(u"incoming\\c"), "x");
    r->GetFiles()->Add(u"File1=" + dir(u"incoming\\c"));
    app.DispatchLocalRequest(R2(r), u"Tavrik_UploadFile");
    EXPECT_EQ(r->GetErrorCode(), u"ERR_NOT_LOGGED_IN");
  }
  // The last name would stay inside the upload folder but is refused too: a user id has to be a
  // single folder name. These ids are set on the server side, so they pass the login check and
  // fail on the path.
  for (const char16_t* user : {u"..", u"..\\bob", u"a\\b"})
    EXPECT_EQ(Upload({{u"File1", u"a.txt", "x"}}, {{u"Tavrik_UserID", user}})->GetErrorCode(),
              u"ERR_RELATIVE_PATH_NOT_ALLOWED")
        << U8(user);
  // A refused user id must not fall back to storing the file in the common upload folder.
  EXPECT_FALSE(win::FileExists(data + u"Upload\\a.txt"));
  EXPECT_FALSE(win::FileExists(data + u"bob\\a.txt"));
  TComPtr<TXMLRequest> alice = Upload({{u"File1", u"a.txt", "alice's"}}, {{u"Tavrik_UserID", u"alice"}});
  EXPECT_EQ(alice->GetErrorCode(), u"") << U8(LogOf(alice));
  EXPECT_EQ(ReadText(data + u"Upload\\alice\\a.txt"), "alice's");
}

TEST_F(XMLUtilsWMUploadTest, WithoutPermissionOrWithoutFilesNothingIsStored) {
  // A request without files is no error, and the upload folder is not created for it.
  TComPtr<TXMLRequest> none = Upload({});
  EXPECT_EQ(none->GetErrorCode(), u"");
  EXPECT_FALSE(win::DirectoryExists(data + u"Upload"));
  app.InitParams->SetValue(u"Tavrik_AllowFileUpload", u"0");
  EXPECT_EQ(Upload({{u"File1", u"a.txt", "x"}})->GetErrorCode(), u"ERR_FILE_UPLOAD_NOT_ALLOWED");
  EXPECT_FALSE(win::FileExists(data + u"Upload\\a.txt"));
}

// ---- the upload's progress page --------------------------------------------------------------

class XMLUtilsWMProgressTest : public XMLUtilsWMTest {
 protected:
  void SetUp() override {
    XMLUtilsWMTest::SetUp();
    // The page keeps a collection busy for as long as it follows an upload, so the pool gets a
    // second one.
    Pool(u"User", 2);
  }
  // The page, run on a thread of its own; Done once it returned.
  void StartPage(const WideString& id) {
    page = Request({{u"Tavrik_RaiseException", u"1"}}, {{u"Tavrik_RequestID", id}});
    // The flag is set after the dispatch has returned. The tests read the page's values once they
    // have seen it set, so they do not read while the worker still writes.
    worker = std::thread([this] {
      app.DispatchLocalRequest(R2(page), u"Tavrik_UploadProgress");
      done = true;
    });
  }
  // A failed ASSERT leaves the test while the page may still be waiting. The worker has to be
  // ended and joined before the base class uninstalls the application, and destroying a thread
  // that was not joined would end the whole program.
  void TearDown() override {
    if (worker.joinable()) {
      // Killing the request ends the page's wait, so the join returns without waiting for the
      // upload's time limit.
      if (!done) page->Kill();
      worker.join();
    }
    XMLUtilsWMTest::TearDown();
  }
  TComPtr<TXMLRequest> page;
  std::thread worker;
  std::atomic<bool> done{false};
};

TEST_F(XMLUtilsWMProgressTest, AnUploadThatNeverRegistersIsGivenUpAfterTheWait) {
  // Shortens the wait for an upload to register, so the page gives up well within the time the
  // test allows.
  app.InitParams->SetValue(u"Tavrik_UploadWait", u"300");
  StartPage(u"never");
  ASSERT_TRUE(WaitUntil([&] { return done.load(); }, std::chrono::milliseconds(20000)));
  EXPECT_EQ(page->GetErrorCode(), u"") << U8(LogOf(page));
  // No size was ever reported, so the lengths read 1 and not 0, while the progress stays at 0.
  EXPECT_EQ(Value(page, u"ContentLength"), u"1");
  EXPECT_EQ(Value(page, u"ContentLengthKB"), u"1");
  EXPECT_EQ(Value(page, u"BytesSentKB"), u"1");
  EXPECT_EQ(Value(page, u"Tavrik_Progress.Current"), u"0");
}

TEST_F(XMLUtilsWMProgressTest, ThePageFollowsTheUploadToItsEnd) {
  UploadBegins(u"U1");
  StartPage(u"U1");
  // Attached once the registry holds the page's object.
  ASSERT_TRUE(WaitUntil([&] { return app.FindUpload(u"U1") != nullptr; }, std::chrono::milliseconds(20000)));
  // A report in the middle: 3 of 10 KB, with the last argument false because the upload goes on.
  // The page must still be running after it.
  UploadReceived(u"U1", 3 * 1024, 10 * 1024, false);
  EXPECT_FALSE(done.load());
  UploadReceived(u"U1", 10 * 1024, 10 * 1024, true);
  ASSERT_TRUE(WaitUntil([&] { return done.load(); }, std::chrono::milliseconds(20000)));
  EXPECT_EQ(page->GetErrorCode(), u"") << U8(LogOf(page));
  // 10 * 1024 bytes are shown as 10 KB. The progress counts in the same unit, so it ends at 10 as
  // well.
  EXPECT_EQ(Value(page, u"ContentLengthKB"), u"10");
  EXPECT_EQ(Value(page, u"BytesSentKB"), u"10");
  EXPECT_EQ(Value(page, u"Tavrik_Progress.Current"), u"10");
  EXPECT_EQ(Value(page, u"Tavrik_FirstWrite"), u"0");  // the header went out
  // The page left the registry: later figures reach nobody.
  EXPECT_EQ(app.FindUpload(u"U1"), nullptr);
  // Nobody listens any more, and the call must simply have no effect.
  UploadReceived(u"U1", 1, 1, true);
}

TEST_F(XMLUtilsWMProgressTest, APageThatComesAfterTheUploadEndedShowsItComplete) {
  UploadBegins(u"U4");
  // The upload ends before the page is started. Its last figures are kept for a page that comes
  // late, which would otherwise wait for an end that has already passed.
  UploadReceived(u"U4", 5000, 5000, true);
  StartPage(u"U4");
  ASSERT_TRUE(WaitUntil([&] { return done.load(); }, std::chrono::milliseconds(20000)));
  EXPECT_EQ(page->GetErrorCode(), u"") << U8(LogOf(page));
  // 5000 bytes are a little under 4.9 KB and are shown as 5, not cut off to 4.
  EXPECT_EQ(Value(page, u"ContentLengthKB"), u"5");
  EXPECT_EQ(Value(page, u"Tavrik_Progress.Current"), u"5");
}

TEST_F(XMLUtilsWMProgressTest, APageGivesUpAnUploadWhoseEndNeverComesAfterItsTimeLimit) {
  // The limit applies to a page already following its upload. It is separate from
  // Tavrik_UploadWait, which covers the time before the upload registers.
  app.InitParams->SetValue(u"Tavrik_UploadProgressTimeout", u"300");
  UploadBegins(u"U2");
  StartPage(u"U2");
  ASSERT_TRUE(WaitUntil([&] { return app.FindUpload(u"U2") != nullptr; }, std::chrono::milliseconds(20000)));
  // 1 of 4 KB, and no report follows. The page has to end by its own limit and take itself out of
  // the registry.
  UploadReceived(u"U2", 1024, 4096, false);
  EXPECT_TRUE(WaitUntil([&] { return done.load(); }, std::chrono::milliseconds(10000)));
  EXPECT_EQ(app.FindUpload(u"U2"), nullptr);
}

TEST_F(XMLUtilsWMProgressTest, AKilledPageEndsWithRequestKilled) {
  UploadBegins(u"U3");
  StartPage(u"U3");
  // Waits until the page is attached, so that the kill reaches it while it follows the upload and
  // not before it has begun.
  ASSERT_TRUE(WaitUntil([&] { return app.FindUpload(u"U3") != nullptr; }, std::chrono::milliseconds(20000)));
  page->Kill();
  ASSERT_TRUE(WaitUntil([&] { return done.load(); }, std::chrono::milliseconds(20000)));
  EXPECT_EQ(page->GetErrorCode(), u"REQUEST_KILLED");
  // A killed page leaves the registry too, so later reports do not reach a request that has ended.
  EXPECT_EQ(app.FindUpload(u"U3"), nullptr);
}

TEST_F(XMLUtilsWMTest, UploadProgressNeedsARequestID) {
  Pool(u"User");
  TComPtr<TXMLRequest> r = Run(u"Tavrik_UploadProgress", {{u"Tavrik_RaiseException", u"1"}});
  EXPECT_EQ(r->GetErrorCode(), u"Blank Tavrik_RequestID");
  EXPECT_TRUE(Contains(LogOf(r), u"TXMLUtilsWM.Tavrik_UploadProgressBeforeXMLGram"));
}

// ---- user agent and session ------------------------------------------------------------------

TEST_F(XMLUtilsWMTest, ResetSessionEmptiesTheSessionDocumentAndIgnoresItsAbsence) {
  Pool(u"User");
  // Built without Run because the session document has to be attached before the dispatch.
  TComPtr<TXMLRequest> r = Request();
  TComPtr<TXMLCursor> session = MakeCom<TXMLCursor>();
  session->LoadXML(u"<Tavrik_RequestSession><Cart>3</Cart></Tavrik_RequestSession>");
  r->SetSessionDoc(session.get());
  app.DispatchLocalRequest(R2(r), u"Tavrik_ResetSession");
  EXPECT_EQ(r->GetErrorCode(), u"");
  // The content is removed from the attached document itself, and its root element stays, so the
  // session can be filled again.
  EXPECT_EQ(session->Select(u"//Cart")->GetCount(), 0);
  EXPECT_EQ(session->Select(u"/Tavrik_RequestSession")->GetCount(), 1);
  EXPECT_EQ(Run(u"Tavrik_ResetSession")->GetErrorCode(), u"");
}

TEST_F(XMLUtilsWMTest, GetUserAgentAnswersTheAgentAsThewholeContent) {
  Pool(u"User");
  // The agent contains markup on purpose: it has to come back as it was sent, neither escaped nor
  // wrapped in a document.
  TComPtr<TXMLRequest> r = Run(u"Tavrik_GetUserAgent", {{u"Tavrik_UserAgent", u"<b>Agent</b> 1.0"}});
  EXPECT_EQ(r->GetContent(), u"<b>Agent</b> 1.0");
}

// ---- recorded sessions -----------------------------------------------------------------------

class XMLUtilsWMReplayTest : public XMLUtilsWMTest {
 protected:
  void SetUp() override {
    XMLUtilsWMTest::SetUp();
    // The replaying request occupies one collection while the requests it replays are run, so
    // there is a second one for them.
    Pool(u"User", 2);
    sessions = data + u"ReplaySessions\\";
  }
  // The session cookie of the client that records.
  static constexpr char16_t kOwner[] = u"0A1B2C3D4E5F60718293A4B5C6D7E8F9";
  // Starts a recording from the client with these cookies; its ID.
  WideString Start(const std::vector<std::pair<WideString, WideString>>& cookies = {{u"Tavrik_Session", kOwner}}) {
    // The cookies are passed as client values. They decide which session owns the recording, and
    // the action leaves the ID in the context.
    return Value(Run(u"Tavrik_StartReplaySession", {}, cookies), u"Tavrik_ReplaySessionID");
  }
  // A request as the host records it: the client's cookies, then the dispatch.
  void Recorded(const WideString& recording, const WideString& action, const WideString& note,
                std::vector<std::pair<WideString, WideString>> cookies = {{u"Tavrik_Session", kOwner}}) {
    // The list is taken by value, so adding the recording and the note does not change the
    // caller's cookies.
    cookies.insert(cookies.end(), {{u"Tavrik_ReplaySessionID", recording}, {u"Note", note}});
    TComPtr<TXMLRequest> r = Request({}, cookies);
    // Recorded before it is dispatched, so a request that fails, such as Broken, is in the
    // recording as well. The dispatch follows whether or not the recording took the request.
    RecordSessionRequest(R2(r), action);
    app.DispatchLocalRequest(R2(r), action);
  }
  // The text of every request file of a recording, in order.
  std::string RecordedText(const WideString& recording) {
    std::string text;
    // The files of a recording are numbered from 1 without gaps, so the first missing number is
    // the end.
    for (int n = 1; win::FileExists(sessions + recording + u"\\" + IntToStrW(n) + u".xml"); ++n)
      text += ReadText(sessions + recording + u"\\" + IntToStrW(n) + u".xml");
    return text;
  }
  WideString sessions;
};

TEST_F(XMLUtilsWMReplayTest, StartingWithoutANameNumbersTheSessionsAndANameMustBePlain) {
  // Recording has to be switched on by a setting. Without it the action is refused before it
  // creates a folder.
  EXPECT_EQ(Run(u"Tavrik_StartReplaySession", {{u"Tavrik_RaiseException", u"1"}})->GetErrorCode(),
            u"ERR_CANNNOT_RECORD_REPLAY_SESSION_WITHOUT_Tavrik_DEBUG");
  EXPECT_FALSE(win::DirectoryExists(sessions));
  app.InitParams->SetValue(u"Tavrik_AllowReplaySession", u"1");
  EXPECT_EQ(Value(Run(u"Tavrik_StartReplaySession"), u"Tavrik_ReplaySessionID"), u"1");
  EXPECT_EQ(Value(Run(u"Tavrik_StartReplaySession"), u"Tavrik_ReplaySessionID"), u"2");
  EXPECT_TRUE(win::DirectoryExists(sessions + u"2"));

  // Left over from an earlier recording of that name. Starting under the name again empties the
  // folder, so old requests do not mix with new ones.
  WriteText(sessions + u"demo\\old.xml", "old");
  EXPECT_EQ(
      Value(Run(u"Tavrik_StartReplaySession", {{u"Tavrik_ReplaySessionName", u"demo"}}), u"Tavrik_ReplaySessionID"),
      u"demo");
  EXPECT_TRUE(win::DirectoryExists(sessions + u"demo"));
  EXPECT_FALSE(win::FileExists(sessions + u"demo\\old.xml"));
  for (const char16_t* name : {u"..", u"..\\data2", u"a\\b"})
    EXPECT_EQ(Run(u"Tavrik_StartReplaySession", {{u"Tavrik_RaiseException", u"1"}, {u"Tavrik_ReplaySessionName", name}})
                  ->GetErrorCode(),
              u"ERR_RELATIVE_PATH_NOT_ALLOWED")
        << U8(name);

  TComPtr<TXMLRequest> stop = Run(u"Tavrik_StopReplaySession", {{u"Tavrik_ReplaySessionID", u"2"}});
  EXPECT_EQ(stop->GetErrorCode(), u"");
  EXPECT_EQ(Value(stop, u"Tavrik_ReplaySessionID"), u"");
}

TEST_F(XMLUtilsWMReplayTest, ARecordedSessionIsReplayedInOrderBySupervisorsOnly) {
  app.InitParams->SetValue(u"Tavrik_AllowReplaySession", u"1");
  ASSERT_EQ(Start(), u"1");
  Recorded(u"1", u"Note", u"first");
  Recorded(u"1", u"Note", u"second");
  // The first of these two requests names no recording, the second a path out of the sessions
  // folder. Neither is written, but both are run, which is why there are four notes and two files.
  Recorded(u"", u"Note", u"not recorded");
  Recorded(u"..\\..", u"Note", u"not recorded either");
  EXPECT_TRUE(win::FileExists(sessions + u"1\\1.xml"));
  EXPECT_TRUE(win::FileExists(sessions + u"1\\2.xml"));
  EXPECT_FALSE(win::FileExists(sessions + u"1\\3.xml"));
  ASSERT_EQ(Notes().size(), 4u);

  // A client's own supervisor mark does not count.
  TComPtr<TXMLRequest> refused = Run(u"Tavrik_ReplaySession", {{u"Tavrik_RaiseException", u"1"}},
                                     {{u"ReplaySessionID", u"1"}, {u"Tavrik_Supervisor", u"1"}});
  EXPECT_EQ(refused->GetErrorCode(), u"Tavrik_ACCESS_DENIED");
  EXPECT_EQ(Notes().size(), 4u);
  // While a recording runs, no replay.
  EXPECT_EQ(Run(u"Tavrik_ReplaySession",
                {{u"Tavrik_RaiseException", u"1"}, {u"Tavrik_Supervisor", u"1"}, {u"Tavrik_ReplaySessionID", u"1"}},
                {{u"ReplaySessionID", u"1"}})
                ->GetErrorCode(),
            u"ERR_MUST_STOP_REPLAY_SESSION_BEFORE_REPLAYING");

  TComPtr<TXMLRequest> replay =
      Run(u"Tavrik_ReplaySession", {{u"Tavrik_Supervisor", u"1"}}, {{u"ReplaySessionID", u"1"}});
  ASSERT_EQ(replay->GetErrorCode(), u"") << U8(LogOf(replay));
  EXPECT_EQ(Value(replay, u"HTTPSessionRequestCount"), u"2");
  // The context keeps the action of the request replayed last.
  EXPECT_EQ(Value(replay, u"HTTPSessionAction"), u"Note");
  EXPECT_EQ(Value(replay, u"Tavrik_Progress.Current"), u"2");  // one progress step per request
  // The four notes of the recording phase come first, then the two recorded requests in their
  // recorded order.
  EXPECT_EQ(Notes(), (std::vector<WideString>{u"first", u"second", u"not recorded", u"not recorded either", u"first",
                                              u"second"}));
  // The replayed requests were not recorded again.
  EXPECT_FALSE(win::FileExists(sessions + u"1\\3.xml"));
}

// The cookie that names a recording is the client's to send: a request
// goes into a recording only when its own session started that recording.
TEST_F(XMLUtilsWMReplayTest, ARecordingTakesOnlyTheRequestsOfTheSessionThatStartedIt) {
  app.InitParams->SetValue(u"Tavrik_AllowReplaySession", u"1");
  // A guest is known by user id and guest mark together, without a session cookie. The same user
  // id without the mark does not count as this owner, as one of the cases below shows.
  const std::vector<std::pair<WideString, WideString>> guest = {{u"Tavrik_UserID", u"U7"}, {u"Tavrik_Guest", u"1"}};
  ASSERT_EQ(Start(), u"1");
  ASSERT_EQ(Start(guest), u"2");
  struct Case {
    const char16_t* recording;
    std::vector<std::pair<WideString, WideString>> cookies;
    const char* note;
    const char16_t* into;  // the recording that takes it, or none
  };
  // Each case has a note of its own, since the note is what is searched for in the files. Besides
  // both owners the cases cover no session, another session, a logged-out one and each owner with
  // the other's recording.
  const std::vector<Case> cases = {
      {u"1", {{u"Tavrik_Session", kOwner}}, "owner-in-1", u"1"},
      {u"1", {}, "anonymous-in-1", nullptr},
      {u"1", {{u"Tavrik_Session", u"FFEEDDCCBBAA99887766554433221100"}}, "other-session-in-1", nullptr},
      {u"1", {{u"Tavrik_Session", u"*"}}, "logged-out-in-1", nullptr},
      {u"1", guest, "guest-in-1", nullptr},
      {u"1", {{u"Tavrik_UserID", u"U7"}}, "guest-id-only-in-1", nullptr},
      {u"2", guest, "guest-in-2", u"2"},
      {u"2", {{u"Tavrik_Session", kOwner}}, "owner-in-2", nullptr},
      {u"2", {}, "anonymous-in-2", nullptr},
  };
  // The requests are all sent before the files are read, so a note that went into the wrong
  // recording is found too.
  for (const Case& c : cases) Recorded(c.recording, u"Note", Utf8ToWide(c.note), c.cookies);
  const std::string first = RecordedText(u"1"), second = RecordedText(u"2");
  for (const Case& c : cases) {
    // Each note is looked for in both recordings: it must be in the expected one and absent from
    // the other. With nullptr it must be in neither.
    EXPECT_EQ(Contains(first, c.note), c.into && WideString(c.into) == u"1") << c.note;
    EXPECT_EQ(Contains(second, c.note), c.into && WideString(c.into) == u"2") << c.note;
  }
  // Every request ran all the same.
  EXPECT_EQ(Notes().size(), cases.size());

  // Once its session stops it, the recording takes nothing more, not even
  // from that session.
  EXPECT_EQ(Run(u"Tavrik_StopReplaySession", {}, {{u"Tavrik_Session", kOwner}, {u"Tavrik_ReplaySessionID", u"1"}})
                ->GetErrorCode(),
            u"");
  Recorded(u"1", u"Note", u"after-stop");
  EXPECT_FALSE(Contains(RecordedText(u"1"), "after-stop"));
  // A recording started again under its name belongs to the session that
  // started it last.
  ASSERT_EQ(Start({{u"Tavrik_Session", kOwner}, {u"Tavrik_ReplaySessionName", u"demo"}}), u"demo");
  Recorded(u"demo", u"Note", u"before-restart");
  // The guest starts the recording that the first session began under the same name. From here on
  // ownership is the guest's, and the former owner's requests are run but no longer written.
  ASSERT_EQ(Start({{u"Tavrik_UserID", u"U7"}, {u"Tavrik_Guest", u"1"}, {u"Tavrik_ReplaySessionName", u"demo"}}),
            u"demo");
  Recorded(u"demo", u"Note", u"old-owner-after-restart");
  Recorded(u"demo", u"Note", u"new-owner-after-restart", guest);
  const std::string demo = RecordedText(u"demo");
  EXPECT_FALSE(Contains(demo, "old-owner-after-restart")) << demo;
  EXPECT_TRUE(Contains(demo, "new-owner-after-restart")) << demo;
}

// A recorded login keeps no password and no session in the clear.
TEST_F(XMLUtilsWMReplayTest, ARecordedRequestKeepsNoSecret) {
  app.InitParams->SetValue(u"Tavrik_AllowReplaySession", u"1");
  ASSERT_EQ(Start({{u"Tavrik_Session", u"5E55105E55105E55105E55105E551050"}}), u"1");
  TComPtr<TXMLRequest> r = Request({}, {{u"Tavrik_ReplaySessionID", u"1"},
                                        {u"UserName", u"demo"},
                                        {u"Password", u"pass-w0rd-in-clear"},
                                        {u"Tavrik_Session", u"5E55105E55105E55105E55105E551050"}});
  // The password and the session are also put into the lists of form fields and cookies, since a
  // recorded file could take them from there as well as from the client values.
  r->GetHTTPFields()->Add(u"Password=pass-w0rd-in-clear");
  r->GetCookies()->Add(u"Tavrik_Session=5E55105E55105E55105E55105E551050");
  // Recorded without being dispatched: this test is about the written file alone.
  RecordSessionRequest(R2(r), u"Note");
  const std::string file = ReadText(sessions + u"1\\1.xml");
  // The user name has to be there, which shows that the request was written and that the secrets
  // are missing from a file with content.
  EXPECT_TRUE(Contains(file, "demo")) << file;
  EXPECT_FALSE(Contains(file, "pass-w0rd-in-clear")) << file;
  EXPECT_FALSE(Contains(file, "5E55105E55105E55105E55105E551050")) << file;
}

TEST_F(XMLUtilsWMReplayTest, AReplayStopsAtAFailingRequestAndFindsOnlySessionsOfItsFolder) {
  app.InitParams->SetValue(u"Tavrik_AllowReplaySession", u"1");
  ASSERT_EQ(Start(), u"1");
  Recorded(u"1", u"Note", u"before");
  Recorded(u"1", u"Broken", u"");
  Recorded(u"1", u"Note", u"after");
  {
    std::lock_guard<std::mutex> hold(notesLock);
    // Recording has already run Note twice. The list is cleared so that what follows comes from
    // the replay alone.
    notes.clear();
  }
  TComPtr<TXMLRequest> replay =
      Run(u"Tavrik_ReplaySession", {{u"Tavrik_RaiseException", u"1"}, {u"Tavrik_Supervisor", u"1"}},
          {{u"ReplaySessionID", u"1"}});
  EXPECT_NE(replay->GetErrorCode(), u"");
  // The log names the recorded action that failed, so the faulty request can be found within the
  // replay.
  EXPECT_TRUE(Contains(LogOf(replay), u"TXMLUtilsWM.ReplayRequest - Action[Broken]")) << U8(LogOf(replay));
  EXPECT_EQ(Notes(), std::vector<WideString>{u"before"});

  // A session log outside the sessions folder is no session.
  WriteText(dir(u"other\\Session.log"), "Note=1.xml\r\n");
  // Three ways to miss the folder: a path given outright, an ID that climbs from
  // data\ReplaySessions to the folder other, where a session log does exist, and an ID that was
  // never recorded. They give the same code.
  for (const auto& [name, value] : std::vector<std::pair<WideString, WideString>>{
           {u"ReplaySessionPath", dir(u"other")}, {u"ReplaySessionID", u"..\\..\\other"}, {u"ReplaySessionID", u"9"}})
    EXPECT_EQ(
        Run(u"Tavrik_ReplaySession", {{u"Tavrik_RaiseException", u"1"}, {u"Tavrik_Supervisor", u"1"}}, {{name, value}})
            ->GetErrorCode(),
        u"ERR_NO_REPLAY_SESSION")
        << U8(value);
}

// ---- re-initialisation -----------------------------------------------------------------------

TEST_F(XMLUtilsWMTest, SetNeedToInitializeNeedsAServerSideSupervisorOrDesignMode) {
  TXMLCollectionPool* user = Pool(u"User");
  TXMLCollectionPool* second = Pool(u"Second");
  // Cleared first, so that the flag found set at the end was set by the action and is not left
  // from building the collection.
  user->GetXMLCollection(0)->SetNeedToInitializeModules(false);
  TComPtr<TXMLRequest> client =
      Run(u"Tavrik_SetNeedToInitialize", {{u"Tavrik_RaiseException", u"1"}}, {{u"Tavrik_Supervisor", u"1"}});
  EXPECT_EQ(client->GetErrorCode(), u"Tavrik_ACCESS_DENIED");
  // The logged text carries the administration class's name although the utility module answered:
  // the pools built here, User and Second, do not hold the administration module.
  EXPECT_TRUE(Contains(LogOf(client), u"TdmdXMLAdm.Tavrik_SetNeedToInitializeBeforeXMLGram"));
  EXPECT_FALSE(app.GetNeedToInitialize());

  TComPtr<TXMLRequest> supervisor =
      Run(u"Tavrik_SetNeedToInitialize", {{u"Tavrik_Supervisor", u"1"}, {u"XMLModule", u"XMLUtilsWM"}},
          {{u"Tavrik_NextAction", u"NONE"}});
  EXPECT_EQ(supervisor->GetErrorCode(), u"") << U8(LogOf(supervisor));
  EXPECT_TRUE(app.GetNeedToInitialize());
  // Every pool that holds the module reads its files again.
  for (TXMLCollectionPool* pool : {user, second}) {
    TXMLCollection* collection = pool->GetXMLCollection(0);
    EXPECT_TRUE(collection->GetNeedToInitializeModules()) << U8(pool->Name);
    // An age of 0 makes the module's stored file time differ from the real one, so the files count
    // as changed and are read again.
    EXPECT_EQ(collection->FindModule(u"XMLUtilsWM")->ServicesFileAge, 0);
  }
  app.SetNeedToInitialize(false);
  ASSERT_FALSE(app.GetNeedToInitialize());
  // Design mode is a setting of the server and takes the place of the supervisor mark, which this
  // request does not carry. The flag was reset above so that this request has to set it anew.
  app.InitParams->SetValue(u"Tavrik_Design", u"1");
  TComPtr<TXMLRequest> design =
      Run(u"Tavrik_SetNeedToInitialize", {{u"XMLModule", u"XMLUtilsWM"}}, {{u"Tavrik_NextAction", u"NONE"}});
  EXPECT_EQ(design->GetErrorCode(), u"") << U8(LogOf(design));
  EXPECT_TRUE(app.GetNeedToInitialize());
}

// The action holds the asynchronous queue only until every collection has
// read its files again: a request queued after it runs.
TEST_F(XMLUtilsWMTest, ARequestQueuedAfterSetNeedToInitializeRunsOnceTheCollectionsHaveReinitialised) {
  TXMLCollectionPool* user = Pool(u"User", 2);
  TXMLCollectionPool* second = Pool(u"Second");
  // Started before the action runs, so the queue is live while re-initialisation is pending.
  // TearDown stops it.
  app.StartAsyncThread();
  TComPtr<TXMLRequest> r =
      Run(u"Tavrik_SetNeedToInitialize", {{u"Tavrik_Supervisor", u"1"}, {u"XMLModule", u"XMLUtilsWM"}},
          {{u"Tavrik_NextAction", u"NONE"}});
  ASSERT_EQ(r->GetErrorCode(), u"") << U8(LogOf(r));
  TComPtr<TXMLRequest> queued = Request({{u"Note", u"after the action"}});
  app.ExecuteAsync(R2(queued), u"Note");
  // The note appears only once the queued request has run. If the queue stayed held, the wait
  // would end without it.
  ASSERT_TRUE(WaitUntil([&] { return Notes().size() == 1; }, std::chrono::milliseconds(20000)));
  EXPECT_EQ(Notes(), (std::vector<WideString>{u"after the action"}));
  EXPECT_FALSE(app.GetNeedToInitialize());
  // Checks the three collections of both pools, including those that neither request ran on: the
  // queue goes on only after they have read their files again.
  for (TXMLCollectionPool* pool : {user, second})
    for (int32_t i = 0; i < pool->Count(); ++i) {
      TXMLCollection* collection = pool->GetXMLCollection(i);
      EXPECT_FALSE(collection->GetNeedToInitialize()) << U8(pool->Name) << i;
      EXPECT_FALSE(collection->GetNeedToInitializeModules()) << U8(pool->Name) << i;
    }
}

// ---- the module order ------------------------------------------------------------------------

// The administration module comes first in the registry and declares
// Tavrik_SetNeedToInitialize too: one collection cannot hold both.
class XMLUtilsWMOnePoolTest : public XMLUtilsWMTest {
 protected:
  WideString ModulesXML() const override {
    return u"<XMLModules><XMLModule><Name>dmdXMLAdm</Name><Pools><Pool><Name>User</Name></Pool></Pools>"
           u"</XMLModule><XMLModule><Name>XMLUtilsWM</Name><Pools><Pool><Name>User</Name></Pool></Pools>"
           u"</XMLModule></XMLModules>";
  }
};

TEST_F(XMLUtilsWMOnePoolTest, AModuleOfTheSameActionNameInTheSamePoolStopsTheCollection) {
  // Uses AddPool directly instead of Pool, because building the collection is the step expected to
  // throw.
  TXMLCollectionPool* pool = app.AddPool(u"User");
  // The message names both modules and the component, and tells the administrator how to place
  // them. Its order follows the class registry, with the administration module first.
  EXPECT_EQ(MessageOf([&] { app.CreateNewXMLCollection(nullptr, u"User", pool); }),
            u"TXMLCollection.AddComponent Component[Tavrik_SetNeedToInitialize] defined in Module[dmdXMLAdm] as "
            u"TXMLComponent and in Module[XMLUtilsWM] as TXMLComponent\r\n"
            u"One collection holds one component of a name: place Module[dmdXMLAdm] and Module[XMLUtilsWM] in "
            u"different pools, each with an XMLModule element whose Pools name its pools, in the modules file (a "
            u"module without an XMLModule element is created in every pool).");
}

TEST_F(XMLUtilsWMTest, InSeparatePoolsEachPoolsModuleAnswersAndTheFirstPoolBuiltOwnsTheName) {
  Pool(u"User");
  Pool(u"TavrikAdm");
  // Both pools hold an action of this name, and the pool built first keeps it. The order of the
  // two Pool calls above is therefore what this test is about.
  EXPECT_EQ(app.GetActionPool(u"Tavrik_SetNeedToInitialize"), u"User");
  TComPtr<TXMLRequest> r = Run(u"Tavrik_SetNeedToInitialize", {{u"Tavrik_RaiseException", u"1"}});
  EXPECT_EQ(r->GetErrorCode(), u"Tavrik_ACCESS_DENIED");  // the utility module's check answered
}

TEST_F(XMLUtilsWMTest, WithTheAdministrationPoolBuiltFirstItsActionOfTheNameAnswers) {
  // The reverse of the order in the test before. With the same request, the building order alone
  // decides whether the supervisor check is made.
  Pool(u"TavrikAdm");
  Pool(u"User");
  EXPECT_EQ(app.GetActionPool(u"Tavrik_SetNeedToInitialize"), u"TavrikAdm");
  TComPtr<TXMLRequest> r = Run(u"Tavrik_SetNeedToInitialize", {{u"Tavrik_RaiseException", u"1"}});
  // No handler there, hence no check: the action runs without a supervisor and changes nothing.
  EXPECT_EQ(r->GetErrorCode(), u"") << U8(LogOf(r));
  EXPECT_FALSE(app.GetNeedToInitialize());
}

}  // namespace
