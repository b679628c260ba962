// The inspection and utility actions and the error page.
#include <gtest/gtest.h>

#include "foundation/Files.h"
#include "foundation/XMLRequest.h"
#include "platform/web/MemoryWeb.h"
#include "platform/win/Paths.h"
#include "tests/common/Wait.h"
#include "tests/modules/XMLAdmFixture.h"

using testsupport::WaitUntil;

namespace {

using admtest::XMLAdmFixture;

class TIdleThread : public TXMLThread {
 public:
  using TXMLThread::TXMLThread;

 protected:
  void Execute() override {}
};

class XMLAdmInspectTest : public XMLAdmFixture {
 protected:
  // A Hold request on the User pool, busy until the gate opens; answers the
  // index of the collection that serves it once the request waits at the
  // gate (before that its own thread is still writing its context, which
  // the actions under test read and write).
  int HoldBusy(const TValues& values, TComPtr<TXMLRequest>* held = nullptr) {
    const int arrived = gate.Arrived();
    TComPtr<TXMLRequest> r = Start(u"Hold", values);
    if (held) *held = r;
    int busy = -1;
    const bool got = WaitUntil(
        [&] {
          if (gate.Arrived() > arrived)
            for (int i = 0; i < user->Count(); ++i)
              if (Collection(user, i)->Busy) {
                busy = i;
                return true;
              }
          return false;
        },
        std::chrono::milliseconds(15000));
    if (!got) ADD_FAILURE() << "the Hold request never got a collection";
    return busy;
  }
};

TEST_F(XMLAdmInspectTest, PingFormatSettingsAndMenu) {
  TComPtr<TXMLRequest> ping = Run(u"Tavrik_Ping");
  EXPECT_EQ(ping->GetContent(), u"Tavrik_PONG");

  TComPtr<TXMLCursor> fs = Page(u"Tavrik_FormatSettings", {{u"Tavrik_UserAgent", u"Agent/1"}});
  EXPECT_EQ(At(fs, u"/document/ShortDateFormat"), FormatSettings().ShortDateFormat) << U8(lastContent);
  EXPECT_EQ(At(fs, u"/document/DecimalSeparator"), WideString(1, FormatSettings().DecimalSeparator));
  EXPECT_EQ(At(fs, u"/document/UserAgent"), u"Agent/1");

  // The menu's traces entry only with a Traces.xml beside the menu's script.
  TComPtr<TXMLCursor> menu = Page(u"Tavrik_AdmMenu");
  EXPECT_EQ(Count(menu, u"/document/Traces"), 0) << U8(lastContent);
  EXPECT_EQ(Count(menu, u"/document/Menu"), 1) << U8(lastContent);
  EXPECT_EQ(At(menu, u"/document/Pools/Pool[1]"), u"User");
  EXPECT_EQ(At(menu, u"/document/Pools/Pool[2]"), u"TavrikAdm");
  for (const char16_t* file : {u"Tavrik_AdmMenu.xmlgram", u"Tavrik_AdmMenu.xsl", u"Tavrik_AdmCommon.xsl"})
    FileCopy(admtest::ShippedFolder() + u"\\" + file, dir.Path() + file, false);
  WriteStringToFile(u"<Traces/>", dir.Path() + u"Traces.xml", false);
  Adm().Action(u"Tavrik_AdmMenu")->SetXMLPath(dir.Path());
  EXPECT_EQ(Count(Page(u"Tavrik_AdmMenu"), u"/document/Traces"), 1) << U8(lastContent);
}

TEST_F(XMLAdmInspectTest, ThreadsRequestsAndDispatchEvents) {
  EXPECT_EQ(Count(Page(u"Tavrik_ListThreads"), u"/document/Threads"), ThreadRegistry ? 1 : 0) << U8(lastContent);
  {
    TThreadRegistry registry(41);
    TThreadRegistry* saved = ThreadRegistry;
    ThreadRegistry = &registry;
    {
      TIdleThread first(u"Worker"), second(u"Other");
      first.Infos = u"the first";
      TComPtr<TXMLCursor> threads = Page(u"Tavrik_ListThreads");
      EXPECT_EQ(At(threads, u"/document/Threads/@Count"), u"2") << U8(lastContent);
      EXPECT_EQ(Count(threads, u"/document/Threads/Thread"), 2);
      EXPECT_EQ(At(threads, u"//Thread[1]/ID"), u"41");
      EXPECT_EQ(At(threads, u"//Thread[1]/Name"), u"Worker");
      EXPECT_EQ(At(threads, u"//Thread[1]/Infos"), u"the first");
      EXPECT_EQ(At(threads, u"//Thread[2]/Suspended"), u"0");
      EXPECT_EQ(At(threads, u"//Thread[2]/DateCreated"), DateToStr(second.StartTime));
    }
    ThreadRegistry = saved;
  }
  HoldBusy({{u"Tavrik_UserID", u"alice"}});
  TComPtr<TXMLCursor> requests = Page(u"Tavrik_ListRequests");
  EXPECT_EQ(At(requests, u"/document/Requests/@Count"), IntToStrW(Count(requests, u"//Requests/Request")))
      << U8(lastContent);
  EXPECT_EQ(At(requests, u"//Request[Action='HOLD']/Tavrik_UserID"), u"alice");
  EXPECT_EQ(At(requests, u"//Request[Action='HOLD']/Async"), u"0");
  EXPECT_EQ(Count(requests, u"//Request[ResponseContentWriteClient!='0']"), 0);
  EXPECT_GT(Count(requests, u"//Request[Action='HOLD']/CALLSTACK/LINE"), 0);
  EXPECT_EQ(Count(Page(u"Tavrik_ListRequests", {{u"SkipCallStack", u"1"}}), u"//CALLSTACK"), 0);

  // Collections without a dispatch thread give empty rows, one per collection.
  TComPtr<TXMLCursor> events = Page(u"Tavrik_ThreadsEvents", {{u"Tavrik_Pool", u"User"}});
  EXPECT_EQ(Count(events, u"/document/Threads/Thread"), 2) << U8(lastContent);
  EXPECT_EQ(Count(events, u"//Thread/*"), 0);
  app.InitParams->SetValue(u"Tavrik_UseActiveScript", u"1");
  TXMLCollection* threaded = Pool(u"Threaded", 1)->GetXMLCollection(0);
  ASSERT_NE(threaded->GetDispatchThread(), nullptr);
  TComPtr<TXMLCursor> named = Page(u"Tavrik_ThreadsEvents", {{u"Tavrik_Pool", u"Threaded"}});
  EXPECT_EQ(At(named, u"//Thread/StartEventName"), threaded->GetDispatchThread()->StartEventName) << U8(lastContent);
  EXPECT_EQ(At(named, u"//Thread/FinishEventName").substr(0, 2), u"FE");
  EXPECT_NE(At(named, u"//Thread/StartEventHandle"), u"");
  EXPECT_NE(At(named, u"//Thread/StartEventHandle"), At(named, u"//Thread/FinishEventHandle"));
}

TEST_F(XMLAdmInspectTest, DumpRequestShowsTheServedRequestWithSecretsMasked) {
  TComPtr<TXMLRequest> held;
  const int busy = HoldBusy({{u"Tavrik_Password", u"s3cret-pw"},
                             {u"Tavrik_Session", u"0123456789ABCDEF0123456789ABCDEF"},
                             {u"Shop.List", u"a,b"}},
                            &held);
  held->GetCookies()->Add(u"Tavrik_Session=C00K1E5E55");
  held->GetCookies()->Add(u"Theme=dark");
  const TValues values = {{u"Tavrik_Pool", u"User"}, {u"XMLCollectionNo", IntToStrW(busy)}};
  TComPtr<TXMLCursor> doc = Page(u"Tavrik_DumpRequest", values);
  EXPECT_EQ(At(doc, u"/document/Request/Action"), u"HOLD") << U8(lastContent);
  EXPECT_FALSE(Contains(lastContent, u"s3cret-pw"));
  EXPECT_FALSE(Contains(lastContent, u"0123456789ABCDEF0123456789ABCDEF"));
  EXPECT_FALSE(Contains(lastContent, u"C00K1E5E55"));
  EXPECT_EQ(At(doc, u"//Cookies/Cookie[Name='Theme']/Value"), u"dark");
  // A value with a comma is still one item.
  EXPECT_EQ(Count(doc, u"//Contexts/Context[Name='Shop.List']"), 1);
  EXPECT_EQ(At(doc, u"//Contexts/Context[Name='Shop.List']/Value"), u"a,b");
  EXPECT_EQ(Count(doc, u"/document/Request/Context"), 0);
  EXPECT_EQ(Count(doc, u"/document/Request/CallStack"), 1);
  EXPECT_GT(Count(doc, u"/document/Request/CallStacks/CallStack"), 0);

  // "abc" reads as 0; outside the pool it fails; an idle collection gives nothing.
  TComPtr<TXMLCursor> idle =
      Page(u"Tavrik_DumpRequest", {{u"Tavrik_Pool", u"User"}, {u"XMLCollectionNo", IntToStrW(1 - busy)}});
  EXPECT_EQ(Count(idle, u"/document/Request"), 0) << U8(lastContent);
  TComPtr<TXMLCursor> text = Page(u"Tavrik_DumpRequest", {{u"Tavrik_Pool", u"User"}, {u"XMLCollectionNo", u"abc"}});
  EXPECT_EQ(Count(text, u"/document/Request"), busy == 0 ? 1 : 0) << U8(lastContent);
  for (const char16_t* index : {u"-1", u"2"})
    EXPECT_TRUE(Contains(Failure(u"Tavrik_DumpRequest", {{u"Tavrik_Pool", u"User"}, {u"XMLCollectionNo", index}}),
                         u"Bad index for XMLCollection"))
        << U8(index);
}

TEST_F(XMLAdmInspectTest, KillUploadMarksOnlyTheRequestOfThatId) {
  TComPtr<TXMLRequest> held;
  HoldBusy({{u"Tavrik_RequestID", u"77"}}, &held);
  Run(u"Tavrik_KillUpload", {{u"Tavrik_RequestID", u"78"}});
  EXPECT_EQ(held->GetContext()->GetValue(u"Tavrik_UploadKilled"), u"");
  Run(u"Tavrik_KillUpload", {{u"Tavrik_RequestID", u"77"}});
  EXPECT_EQ(held->GetContext()->GetValue(u"Tavrik_UploadKilled"), u"1");
}

TEST_F(XMLAdmInspectTest, ProfileOfACachedUser) {
  TComPtr<TXMLCursor> profile = MakeCom<TXMLCursor>();
  profile->LoadXML(u"<Profile><Language>FRENCH</Language><MailPassword>m41lpw</MailPassword></Profile>");
  {
    TLock lock(app.ProfileCacheLock);
    app.ProfileCache[u"ALICE"].Document = profile.get();
  }
  TComPtr<TXMLCursor> doc = Page(u"Tavrik_DumpProfileUser", {{u"UserID", u"alice"}});
  EXPECT_EQ(At(doc, u"/document/User/Profile/Language"), u"FRENCH") << U8(lastContent);
  EXPECT_EQ(Count(doc, u"/document/User/Profile/MailPassword"), 1);
  EXPECT_FALSE(Contains(lastContent, u"m41lpw"));
  EXPECT_EQ(Count(Page(u"Tavrik_DumpProfileUser", {{u"UserID", u"bob"}}), u"/document/User"), 0);
}

TEST_F(XMLAdmInspectTest, EnqueueFileTakesOnlyFilesOfTheQueueFolder) {
  // Without a queue folder nothing can be queued.
  app.StartAsyncThread();
  EXPECT_TRUE(Contains(Failure(u"Tavrik_EnqueueFile", {{u"FileName", u"r.xml"}}), u"keeps no files"));
  app.StopAsyncThread();
  const WideString queue = dir.Path() + u"queue\\";
  win::ForceDirectories(queue);
  app.StartAsyncThread(true, queue, queue + u"Queue.lst");
  for (const WideString& outside : {WideString(u"..\\r.xml"), dir.Path() + u"r.xml", WideString(u"Z:\\etc\\passwd")})
    EXPECT_TRUE(Contains(Failure(u"Tavrik_EnqueueFile", {{u"FileName", outside}}), u"outside the queue folder"))
        << U8(outside);
  EXPECT_EQ(app.GetAsyncThread()->Queue.Files().size(), 0u);
  TComPtr<TXMLRequest> ok = Run(u"Tavrik_EnqueueFile", {{u"FileName", u"r.xml"}});
  EXPECT_EQ(ok->GetContent(), u"1");
}

// ---- the error page ----

class XMLAdmFormErrorTest : public XMLAdmFixture {};

TEST_F(XMLAdmFormErrorTest, AFailedRequestShowsItsErrorPage) {
  // The full report, as a server in development shows it to everyone.
  app.InitParams->SetValue(u"Tavrik_Development", u"1");
  TComPtr<TXMLRequest> r =
      Run(u"Tavrik_DumpRequest", {{u"Tavrik_Pool", u"User"}, {u"XMLCollectionNo", u"-1"}, {u"Shop.Note", u"n1"}});
  TComPtr<TXMLCursor> doc = MakeCom<TXMLCursor>();
  doc->LoadXML(r->GetContent());
  EXPECT_EQ(At(doc, u"/document/ExceptionMessage"), u"Bad index for XMLCollection") << U8(r->GetContent());
  EXPECT_EQ(Count(doc, u"/document/LogItems/LogItem"), Count(doc, u"/document/LogItems/*"));
  EXPECT_GT(Count(doc, u"/document/LogItems/LogItem"), 0);
  EXPECT_EQ(Count(doc, u"/document/CurrentContext"), 1);
  EXPECT_EQ(Count(doc, u"/document/InitParams"), 0);
}

TEST_F(XMLAdmFormErrorTest, ValuesAClientSendsAreNeverShown) {
  TComPtr<TXMLRequest> r = NewRequest({});
  TComPtr<IXMLContextMarks> marks = r->GetContext().As<IXMLContextMarks>();
  marks->SetClientValue(u"ExceptionMessage", u"Your account is locked, call 555");
  marks->SetClientValue(u"Tavrik_ExceptionXML", u"<document><Fake>1</Fake></document>");
  r->GetContext()->SetValue(u"Action", u"FormError");
  app.DispatchRequest(R2(r));
  EXPECT_FALSE(Contains(r->GetContent(), u"555"))
      << U8(r->GetContent()) << U8(r->GetLogErrors() ? r->GetLogErrors()->GetText() : WideString());
  EXPECT_FALSE(Contains(r->GetContent(), u"Fake"));
}

TEST_F(XMLAdmFormErrorTest, AStreamingPageGetsTheMessageAsAScriptLine) {
  TMemoryWebRequest web;
  TMemoryWebResponse response(&web);
  TComPtr<TXMLRequest> r = MakeCom<TXMLRequest>(&web, &response);
  r->SetMaxWaitingTime(60000);
  TComPtr<IXMLContext> context = r->GetContext();
  context->SetValue(u"Tavrik_OutputFormat", u"XML");
  context->SetValue(u"Tavrik_Progress.Current", u"3");
  context->SetValue(u"Tavrik_Pool", u"User");
  context->SetValue(u"XMLModule", u"</script><img src=x onerror=alert(1)>'");
  context->SetValue(u"Action", u"Tavrik_StatsXMLModule");
  app.DispatchRequest(R2(r));
  const std::string written = web.Written;
  const size_t at = written.find("<script>SEL('");
  ASSERT_NE(at, std::string::npos) << written;
  const std::string line = written.substr(at, written.find("</script>", at) + 9 - at);
  EXPECT_TRUE(Contains(line, "Cannot find XMLModule: ")) << line;
  EXPECT_FALSE(Contains(line.substr(8, line.size() - 17), "<")) << line;
  EXPECT_FALSE(Contains(line.substr(13, line.size() - 25), "'")) << line;
  EXPECT_EQ(written.find("<img"), std::string::npos) << written;
  EXPECT_TRUE(Contains(written, "</body>"));  // the footer template followed

  // A request that never streamed a progress page gets no script line.
  TMemoryWebRequest plainWeb;
  TMemoryWebResponse plainResponse(&plainWeb);
  TComPtr<TXMLRequest> plain = MakeCom<TXMLRequest>(&plainWeb, &plainResponse);
  plain->GetContext()->SetValue(u"Tavrik_OutputFormat", u"XML");
  plain->GetContext()->SetValue(u"Action", u"Tavrik_DumpRequest");
  plain->GetContext()->SetValue(u"XMLCollectionNo", u"-1");
  app.DispatchRequest(R2(plain));
  EXPECT_EQ(plainWeb.Written.find("SEL("), std::string::npos);
}

}  // namespace
