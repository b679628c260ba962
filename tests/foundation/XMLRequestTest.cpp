/*
 * Exercises a live request: its lifetime, its link to the web objects, its context, log and
 * stacks, and the copies made of it. Requests are created by the fixture, with or without an
 * in-memory web request and response, and most checks then compare state read back through the
 * getters, the trace or the message of a caught exception. Calls go to the class directly, through
 * the dual interface and by name, since the same failure or flag must be seen each way. Ownership
 * runs through many tests: the request deletes its uploaded files when it goes, while its copies
 * hold neither the files nor the client.
 */
#include <algorithm>
#include <thread>

#include "RequestTestSupport.h"
#include "foundation/DateParse.h"
#include "foundation/Threads.h"
#include "foundation/XMLCursor.h"
#include "platform/web/MemoryWeb.h"

namespace {

// Takes the lock because RequestList is shared by all requests. Only addresses are compared and
// the pointer is never followed, so it may be called with a request that has already been
// destroyed.
bool Listed(TXMLRequest* r) {
  TLock lock(RequestListLock);
  return std::find(RequestList.begin(), RequestList.end(), r) != RequestList.end();
}

TEST_F(RequestTest, FreshRequestWithoutWebObjects) {
  int32_t before = RequestCounter.load();
  TComPtr<TXMLRequest> r = NewRequest();
  // Greater than, and not exactly one more, so that the test does not depend on how many numbers
  // were handed out in between.
  EXPECT_GT(r->GetRequestNo(), before);
  EXPECT_TRUE(Listed(r.get()));
  EXPECT_FALSE(r->GetIsHead());
  EXPECT_EQ(r->GetStatusCode(), 0);
  EXPECT_EQ(r->GetReasonString(), u"");
  EXPECT_EQ(r->GetRequestField(u"Host"), u"");
  EXPECT_EQ(r->GetMaxWaitingTime(), 2000);
  EXPECT_TRUE(r->GetContext());
  EXPECT_TRUE(r->GetProfileDoc());
  EXPECT_FALSE(r->GetSessionDoc());
  EXPECT_EQ(r->GetSavedContexts(), nullptr);
  EXPECT_EQ(r->GetLogErrors(), nullptr);
  EXPECT_EQ(r->GetAsyncRequests(), nullptr);
  // Times are in days, so 1.0 / 86400 * 5 is a tolerance of five seconds.
  EXPECT_NEAR(r->GetStartTime(), Now(), 1.0 / 86400 * 5);  // counter time agrees with the clock
  // Response operations have no client to reach.
  r->SetContentType(u"text/xml");
  r->SetCookie(u"a", u"b", u"", u"/", 0);
  r->Redirect(u"http://x/");
  r->WriteToClient(u"x");
  // Without a response object there is nowhere to keep the code, so the getter goes on returning
  // 0.
  r->SetStatusCode(404);
  EXPECT_EQ(r->GetStatusCode(), 0);
  // The address is kept only to look it up in the list after the request is gone; it must not be
  // dereferenced then.
  TXMLRequest* raw = r.get();
  r.reset();
  EXPECT_FALSE(Listed(raw));
}

TEST_F(RequestTest, WebObjectsReachedThroughTheRequest) {
  struct Case {
    const char* method;
    bool head;
  };
  for (Case c : {Case{"HEAD", true}, Case{"head", true}, Case{"GET", false}, Case{"POST", false}}) {
    // The web objects are declared before the request, so they are destroyed after it in each
    // round and the request's pointers to them stay valid for its whole life.
    TMemoryWebRequest web(c.method);
    web.SetField("X-Name", "caf\xE9");
    TMemoryWebResponse response(&web);
    TComPtr<TXMLRequest> r = NewRequest(&web, &response);
    EXPECT_EQ(r->GetIsHead(), c.head) << c.method;
    EXPECT_EQ(r->GetRequestField(u"x-name"), u"caf\u00E9");
    r->SetStatusCode(404);
    r->SetReasonString(u"Not Found");
    EXPECT_EQ(r->GetStatusCode(), 404);
    EXPECT_EQ(r->GetReasonString(), u"Not Found");
    r->WriteToClient(u"\u20AC");
    EXPECT_EQ(web.Written, "\x80");  // 8-bit text of the system code page
    // An asynchronous request keeps its status code but sends nothing.
    r->SetAsync(true);
    r->SetStatusCode(500);
    r->SetContent(u"ignored");
    r->WriteToClient(u"more");
    EXPECT_EQ(response.StatusCode, 500);
    EXPECT_EQ(response.Content, "");
    // Unchanged from before the request was made asynchronous: "more" was dropped, and so was the
    // content above, although status code 500 did reach the response.
    EXPECT_EQ(web.Written, "\x80");
  }
}

TEST_F(RequestTest, CookiesFilesAndTheirFieldNames) {
  TComPtr<TXMLRequest> r = NewRequest();
  r->GetCookies()->Add(u"Session=abc");
  r->GetCookies()->Add(u"Lang=fr");
  EXPECT_EQ(r->GetCookie(u"lang"), u"fr");
  EXPECT_EQ(r->GetCookie(u"none"), u"");
  TWideStrings more;
  more.Add(u"X=1");
  // Despite its name SetCookies adds to the list: the two cookies from before and the new one make
  // three.
  r->SetCookies(&more);
  EXPECT_EQ(r->GetCookies()->GetCount(), 3);  // copied into the request's own list

  WriteStringToFile(u"\u00E9t\u00E9 \u4E2D", F(u"up1.tmp"), true);
  // An entry is the form field's name, an equals sign and the path. GetFileName returns the part
  // before the sign, and GetFileContent reads the file behind it.
  r->GetFiles()->Add(u"upload=" + F(u"up1.tmp"));
  EXPECT_EQ(r->GetFileCount(), 1);
  EXPECT_EQ(r->GetFileName(0), u"upload");
  EXPECT_EQ(r->GetFileContent(0), u"\u00E9t\u00E9 \u4E2D");
  EXPECT_EQ(MessageOf([&] { r->GetFileName(1); }), u"List index out of bounds (1)");
  EXPECT_EQ(MessageOf([&] { r->GetFileContent(-1); }), u"List index out of bounds (-1)");
  // Through the dual interface the same failure is a status.
  TComPtr<IXMLRequest> dual(r.get());
  EXPECT_EQ(MessageOf([&] { dual->GetFileName(5); }), u"List index out of bounds (5)");
}

TEST_F(RequestTest, UploadedFilesLeftBehindAreDeleted) {
  TraceAll();
  // One file for each fate: left in the list, cleared from the list, and moved away by someone
  // else before the request ends.
  WideString kept = F(u"kept.tmp"), cleared = F(u"cleared.tmp"), moved = F(u"moved.tmp");
  for (const WideString& f : {kept, cleared, moved}) WriteStringToFile(u"x", f, false);
  {
    // The inner block ends the request's life, which is when the files are deleted; the checks on
    // disk therefore come after it.
    TComPtr<TXMLRequest> r = NewRequest();
    r->GetFiles()->Add(u"a=" + cleared);
    r->ClearFiles();  // empties the list; the file stays the request's
    EXPECT_EQ(r->GetFileCount(), 0);
    EXPECT_TRUE(win::FileExists(cleared));
    r->GetFiles()->Add(u"b=" + kept);
    r->GetFiles()->Add(u"c=" + moved);
    FileMove(moved, F(u"elsewhere.tmp"), true, true);
  }
  EXPECT_FALSE(win::FileExists(kept));
  EXPECT_FALSE(win::FileExists(cleared));  // forgotten by the list, still deleted
  EXPECT_TRUE(win::FileExists(F(u"elsewhere.tmp")));
  EXPECT_TRUE(Traced(u"Remainging file [" + kept + u"] deleted"));
  EXPECT_TRUE(Traced(u"Remainging file [" + cleared + u"] deleted"));
  // The moved file no longer exists under its old path, so there was nothing to delete and no
  // deletion may be reported.
  EXPECT_FALSE(Traced(u"Remainging file [" + moved + u"]"));
}

TEST_F(RequestTest, ErrorLogAndRaiseError) {
  TraceAll();
  TComPtr<TXMLRequest> r = NewRequest();
  r->LogError(u"first");
  r->AddLogItem(u"top");
  r->LogError(u"last");
  // AddLogItem puts its text at the front while LogError appends, which is why "top" comes before
  // "first" although it was logged later.
  EXPECT_EQ(r->GetLogErrors()->GetCommaText(), u"top,first,last");
  // The exception carries only the code. The readable text goes to the end of the error log, and
  // both appear in the trace.
  EXPECT_EQ(MessageOf([&] { r->RaiseError(u"E1", u"Bad value"); }), u"E1");
  EXPECT_EQ(r->GetErrorCode(), u"E1");
  EXPECT_EQ(r->GetLogErrors()->Get(r->GetLogErrors()->GetCount() - 1), u"Bad value");
  EXPECT_TRUE(Traced(u"RaiseError: E1 Bad value"));
  EXPECT_TRUE(Traced(u"LogError: Bad value"));
  // Through the dual interface the caller sees the code as the message.
  TComPtr<IXMLRequest> dual(r.get());
  EXPECT_EQ(MessageOf<EOleException>([&] { dual->RaiseError(u"E2", u"Other"); }), u"E2");
  r->ClearErrors();
  EXPECT_EQ(r->GetErrorCode(), u"");
  // Clearing empties the list but keeps it, so from here on callers see an empty list and no
  // longer the null of a fresh request.
  ASSERT_NE(r->GetLogErrors(), nullptr);
  EXPECT_EQ(r->GetLogErrors()->GetCount(), 0);
}

TEST_F(RequestTest, SupervisorCheck) {
  struct Case {
    const char16_t *email, *password;              // sent with the request
    const char16_t *globalEmail, *globalPassword;  // configured
    bool passes;
  };
  // The pair must match exactly. "s3cret2" would pass a comparison that stops at the length of the
  // configured password, and "BOSS@x" one that ignores case.
  const Case cases[] = {
      {u"boss@x", u"s3cret", u"boss@x", u"s3cret", true},
      {u"boss@x", u"wrong", u"boss@x", u"s3cret", false},
      {u"boss@x", u"s3cret2", u"boss@x", u"s3cret", false},
      {u"BOSS@x", u"s3cret", u"boss@x", u"s3cret", false},
      {u"", u"", u"", u"", false},  // an empty configured pair refuses everyone
      {u"boss@x", u"", u"boss@x", u"", false},
      {nullptr, nullptr, u"boss@x", u"s3cret", false},  // nothing sent: no fall-back to the configuration
  };
  for (const Case& c : cases) {
    TComPtr<TXMLRequest> r = NewRequest();
    TComPtr<TXMLHashMap> global = MakeCom<TXMLHashMap>();
    global->SetValue(u"Tavrik_SupervisorEmail", c.globalEmail);
    global->SetValue(u"Tavrik_SupervisorPassword", c.globalPassword);
    r->SetGlobalParams(global.get());
    r->ContextObject().SetGlobalParams(global.get());  // the context falls back to them
    // Skipped for the row with null pointers. There an ordinary lookup in the context would find
    // boss@x and s3cret in the parent map and compare the configuration with itself, so the check
    // must look only at what the request itself sent.
    if (c.email) {
      r->GetContext()->SetValue(u"Tavrik_SupervisorEmail", c.email);
      r->GetContext()->SetValue(u"Tavrik_SupervisorPassword", c.password);
    }
    WideString message = MessageOf([&] { r->CheckSupervisor(); });
    if (c.passes) {
      EXPECT_EQ(message, u"<no exception>");
      // A passed check leaves no trace in the log: the list has not even been created.
      EXPECT_EQ(r->GetLogErrors(), nullptr);
    } else {
      EXPECT_EQ(message, u"Tavrik_ADM_AUTHENTIFICATION_REQUIRED") << U8(c.globalEmail);
      EXPECT_EQ(r->GetErrorCode(), u"Tavrik_ADM_AUTHENTIFICATION_REQUIRED");
      EXPECT_EQ(r->GetLogErrors()->GetCommaText(), u"TXMLRequest.CheckSupervisor");
    }
  }
  // No global parameters at all: refused.
  TComPtr<TXMLRequest> r = NewRequest();
  EXPECT_EQ(MessageOf([&] { r->CheckSupervisor(); }), u"Tavrik_ADM_AUTHENTIFICATION_REQUIRED");
}

// A refused check must leave the response's cookies empty, so a guessed password is not sent back
// to be stored by the browser.
TEST_F(RequestTest, SupervisorCheckSetsNoCookie) {
  TMemoryWebRequest web;
  TMemoryWebResponse response(&web);
  TComPtr<TXMLRequest> r = NewRequest(&web, &response);
  r->GetContext()->SetValue(u"Tavrik_SupervisorPassword", u"guess");
  EXPECT_EQ(MessageOf([&] { r->CheckSupervisor(); }), u"Tavrik_ADM_AUTHENTIFICATION_REQUIRED");
  EXPECT_TRUE(response.Cookies.empty());
}

TEST_F(RequestTest, SavedContexts) {
  TComPtr<TXMLRequest> r = NewRequest();
  // The plain pointer is used across all the restores below, so restoring has to refill this same
  // context object and not put another in its place.
  IXMLContext* ctx = r->GetContext().get();
  r->RestoreContext();  // no list yet: nothing
  EXPECT_EQ(r->GetSavedContexts(), nullptr);
  TComPtr<TXMLHashMap> profile = MakeCom<TXMLHashMap>();
  profile->SetValue(u"Lang", u"fr");
  r->ContextObject().SetProfile(profile.get());
  ctx->SetValue(u"A", u"1");
  r->SaveContext();
  // Saving twice stacks two copies of the same state, A=1, so the first restore still leaves one
  // entry for the second.
  r->SaveContext();
  ASSERT_EQ(r->GetSavedContexts()->size(), 2u);
  ctx->SetValue(u"A", u"2");
  ctx->SetValue(u"B", u"x");
  r->RestoreContext();
  EXPECT_EQ(ctx->GetValue(u"A"), u"1");
  // B was added after the save, so restoring has to remove it; merging the saved items into the
  // current ones would leave it behind.
  EXPECT_EQ(ctx->IndexOf(u"B"), -1);
  EXPECT_EQ(ctx->GetValue(u"Lang"), u"fr");  // the parents stay
  r->RestoreContext();
  EXPECT_TRUE(r->GetSavedContexts()->empty());
  // The list exists and is empty now: a failure, logged.
  EXPECT_EQ(MessageOf([&] { r->RestoreContext(); }), u"List index out of bounds (-1)");
  EXPECT_EQ(r->GetLogErrors()->GetCommaText(), u"TXMLRequest.RestoreContext");
}

TEST_F(RequestTest, CallStack) {
  TraceAll();
  TComPtr<TXMLRequest> r = NewRequest();
  r->PopCallStack();  // empty: nothing
  r->PushCallStack(u"TXMLGram.Process");
  r->PushCallStack(u"TXMLService.Execute");
  // Entries are listed from the oldest to the newest, each ended by a line break, the last one
  // included.
  EXPECT_EQ(r->GetCallStackText(), u"TXMLGram.Process\r\nTXMLService.Execute\r\n");
  r->PopCallStack();
  EXPECT_EQ(r->GetCallStackText(), u"TXMLGram.Process\r\n");
  EXPECT_TRUE(Traced(u"Tavrik_Stack"));
  EXPECT_TRUE(Traced(u"Unstack TXMLService.Execute"));
}

// Two records have to be told apart here: the stack of names, which an unstack shortens by its
// last entry, and a count for each name, which decides whether a service may be entered again.
// After an overflow they differ for a while, and the steps below follow both.
TEST_F(RequestTest, XMLServiceStack) {
  TraceAll();
  // With a limit of 1 a service may be on the stack once; the second entry of the same name is the
  // overflow.
  MaxServiceReentry = 1;
  TComPtr<TXMLRequest> r = NewRequest();
  r->StackXMLService(u"A");
  r->StackXMLService(u"B");
  r->UnstackXMLService(u"B");
  r->UnstackXMLService(u"A");
  EXPECT_EQ(r->GetServiceStack()->GetCount(), 0);
  EXPECT_FALSE(Traced(u"not found in stack"));
  r->StackXMLService(u"A");
  r->StackXMLService(u"B");
  // The lower-case name is counted together with A, so names are compared without regard to case.
  // The entry is pushed before the exception is thrown, which is why the stack then reads A,B,a.
  EXPECT_EQ(MessageOf([&] { r->StackXMLService(u"a"); }), u"STACK_OVERFLOW");
  EXPECT_EQ(r->GetLogErrors()->Get(0), u"XMLService Stack overflow: a A,B");
  EXPECT_EQ(r->GetServiceStack()->GetCommaText(), u"A,B,a");  // the caller's unstack removes it
  r->UnstackXMLService(u"a");                                 // the count of A goes from 1 to none
  EXPECT_EQ(r->GetServiceStack()->GetCommaText(), u"A,B");
  r->UnstackXMLService(u"B");
  EXPECT_EQ(r->GetServiceStack()->GetCount(), 1);
  // One A is still on the stack, but its count was used up by the unstack after the overflow, so
  // this entry succeeds and the stack holds A twice. Two unstacks are needed to empty it.
  r->StackXMLService(u"A");  // A is no longer counted: allowed again
  r->UnstackXMLService(u"A");
  r->UnstackXMLService(u"A");
  EXPECT_EQ(r->GetServiceStack()->GetCount(), 0);
  // Never entered: a warning, and still the last stack entry goes.
  r->StackXMLService(u"C");
  r->UnstackXMLService(u"Z");
  EXPECT_TRUE(Traced(u"UnstackXMLService - XMLService not found in stack: Z"));
  EXPECT_EQ(r->GetServiceStack()->GetCount(), 0);
  // C is still counted although its stack entry was removed by the call for Z, so this call finds
  // the name with the stack already empty.
  r->UnstackXMLService(u"C");

  // With a limit of 2 the same name goes in twice and the third entry fails.
  MaxServiceReentry = 2;
  r->StackXMLService(u"R");
  r->StackXMLService(u"R");
  EXPECT_EQ(MessageOf([&] { r->StackXMLService(u"R"); }), u"STACK_OVERFLOW");
}

TEST_F(RequestTest, ElapsedInMilliseconds) {
  TComPtr<TXMLRequest> r = NewRequest();
  // Moves the start 1.5 seconds into the past instead of waiting. At least 1500 ms must then be
  // reported, and the upper bound of 10000 leaves room for a slow machine.
  r->SetStartTime(r->GetStartTime() - 1.5 / 86400);
  WideString e = r->GetElapsed();
  // The shortest valid text is one digit and "ms"; anything shorter would make the substr below
  // start at a wrapped-around position.
  ASSERT_GE(e.size(), 3u);
  EXPECT_EQ(e.substr(e.size() - 2), u"ms");
  int64_t ms = 0;
  ASSERT_TRUE(TryStrToInt64W(e.substr(0, e.size() - 2), ms)) << U8(e);
  EXPECT_GE(ms, 1500);
  EXPECT_LT(ms, 10000);
}

// Past ten days the time format, after the whole days.
TEST_F(RequestTest, ElapsedOverTenDaysKeepsItsDays) {
  TComPtr<TXMLRequest> r = NewRequest();
  const double start = r->GetStartTime();
  // Twelve days and 3:04:05, that is 12 days plus 11045 seconds, are taken off the start. The text
  // must begin with "12d " and the rest must read back as 11045 seconds, give or take two.
  r->SetStartTime(start - (12 + (3 * 3600 + 4 * 60 + 5) / 86400.0));
  WideString e = r->GetElapsed();
  ASSERT_EQ(e.rfind(u"12d ", 0), 0u) << U8(e);
  // Skips the four characters of "12d ". The default of -1 is no valid time of day, so it marks
  // text that could not be read.
  TDateTime time = WideStrToTimeDef(e.substr(4), -1);
  ASSERT_GE(time, 0) << U8(e);
  EXPECT_NEAR(time * 86400, 3 * 3600 + 4 * 60 + 5, 2);
  // Counted from the original start, not the one set above. At 9.5 days the elapsed time is still
  // under the ten-day limit and is given in milliseconds.
  r->SetStartTime(start - 9.5);
  e = r->GetElapsed();
  EXPECT_EQ(e.substr(e.size() - 2), u"ms") << U8(e);
}

// Without global parameters both setters are silently without effect. They are called again once
// the switches are in place, since the earlier attempts are not relied on.
TEST_F(RequestTest, DebuggerAndProfilerNeedTheGlobalSwitch) {
  TComPtr<TXMLRequest> r = NewRequest();
  r->SetDebug(true);
  r->SetProfiler(true);
  EXPECT_FALSE(r->GetDebug());
  EXPECT_FALSE(r->GetProfiler());
  TComPtr<TXMLHashMap> global = MakeCom<TXMLHashMap>();
  global->SetValue(u"Tavrik_Debug", u"1");
  global->SetValue(u"Tavrik_Profiler", u"1");
  r->SetGlobalParams(global.get());
  r->SetDebug(true);
  r->SetProfiler(true);
  EXPECT_TRUE(r->GetDebug());
  EXPECT_TRUE(r->GetProfiler());
}

// The kill flag is set on one thread and polled on another, with no lock taken by the test. If the
// change were not seen, the worker would never end and the test would hang at its join.
TEST_F(RequestTest, KillSeenFromAnotherThread) {
  TComPtr<TXMLRequest> r = NewRequest();
  TComPtr<IXMLRequest> dual(r.get());
  EXPECT_FALSE(dual->IsKilled());
  std::atomic<bool> started{false};
  std::atomic<int64_t> polls{0};
  std::thread worker([&] {
    started = true;
    while (!dual->IsKilled()) ++polls;  // the running thread's poll
  });
  while (!started) std::this_thread::yield();
  // Started only once the worker has reported that it runs, so the kill arrives from outside while
  // the worker is at its polling loop or about to enter it.
  std::thread killer([&] { dual->Kill(); });
  killer.join();
  worker.join();
  EXPECT_TRUE(r->GetKilled());
}

TEST_F(RequestTest, AssignCopiesTheRequestsState) {
  TMemoryWebRequest web("HEAD");
  TMemoryWebResponse response(&web);
  TComPtr<TXMLRequest> src = NewRequest(&web, &response);
  src->SetAction(u"Act");
  src->PushCallStack(u"line");
  src->GetContext()->SetValue(u"K", u"v");
  TComPtr<TXMLHashMap> global = MakeCom<TXMLHashMap>();
  global->SetValue(u"G", u"g");
  src->ContextObject().SetGlobalParams(global.get());
  src->SetGlobalParams(global.get());
  src->SaveContext();
  src->GetCookies()->Add(u"C=1");
  src->GetHTTPFields()->Add(u"F=2");
  src->LogError(u"logged");
  src->SetMaxWaitingTime(123);
  src->SetRemoteHost(u"host");
  src->SetRequestFileName(u"queued.log");
  src->GetRequestPath()->Add(u"ACT");
  src->Kill();

  TComPtr<TXMLRequest> dst = NewRequest();
  // A log line of the target's own, to show that Assign replaces the log: only "logged" may be
  // left afterwards.
  dst->LogError(u"old");
  dst->Assign(src.get());
  EXPECT_EQ(dst->GetAction(), u"Act");
  EXPECT_EQ(dst->GetCallStack()->GetCommaText(), u"line");
  EXPECT_EQ(dst->GetContext()->GetValue(u"K"), u"v");
  EXPECT_EQ(dst->GetContext()->GetValue(u"G"), u"g");  // the parent maps came along
  ASSERT_NE(dst->GetSavedContexts(), nullptr);
  EXPECT_EQ(dst->GetSavedContexts()->front(), src->GetSavedContexts()->front());
  EXPECT_EQ(dst->GetCookies()->GetCommaText(), u"C=1");
  EXPECT_EQ(dst->GetHTTPFields()->GetCommaText(), u"F=2");
  EXPECT_EQ(dst->GetLogErrors()->GetCommaText(), u"logged");
  EXPECT_EQ(dst->GetMaxWaitingTime(), 123);
  EXPECT_EQ(dst->GetRemoteHost(), u"host");
  // The copy takes over the request number as well, unlike a request loaded from a file, which
  // keeps its own.
  EXPECT_EQ(dst->GetRequestNo(), src->GetRequestNo());
  EXPECT_EQ(dst->GetProfileDoc(), src->GetProfileDoc());
  EXPECT_EQ(dst->GetStartTime(), src->GetStartTime());
  EXPECT_TRUE(dst->GetKilled());
  // Not copied.
  EXPECT_EQ(dst->GetRequestFileName(), u"");
  EXPECT_EQ(dst->GetRequestPath()->GetCount(), 0);
  // The source was a HEAD request, but that is known from its web request, which the copy does not
  // have.
  EXPECT_FALSE(dst->GetIsHead());
  // The copy never holds the original's client.
  EXPECT_EQ(dst->GetWebRequest(), nullptr);
  EXPECT_EQ(dst->GetWebResponse(), nullptr);

  // A source without a log empties the copy's.
  TComPtr<TXMLRequest> plain = NewRequest();
  // The target has a log from the first Assign while this source has none at all. The result is an
  // empty list, so old errors are not carried along.
  dst->Assign(plain.get());
  EXPECT_EQ(dst->GetLogErrors()->GetCount(), 0);
  dst->Assign(nullptr);  // nothing
}

TEST_F(RequestTest, AsynchronousCopyOutlivesItsOriginal) {
  WideString upload = F(u"upload.tmp");
  WriteStringToFile(u"data", upload, false);
  TComPtr<IXMLRequest2> copy;
  int32_t number = 0;
  {
    // Held by pointers so that the host's objects can be destroyed in the middle of the test,
    // while the copy is still in use.
    auto web = std::make_unique<TMemoryWebRequest>();
    auto response = std::make_unique<TMemoryWebResponse>(web.get());
    TComPtr<TXMLRequest> original = NewRequest(web.get(), response.get());
    number = original->GetRequestNo();
    original->GetContext()->SetValue(u"Action", u"Order");
    original->GetContext()->SetValue(u"Item", u"42");
    original->GetFiles()->Add(u"f=" + upload);
    // The copy is made at this point: it has the context as it is now, except that Action is
    // replaced by the given name. Item keeps its 42.
    original->AddAsyncRequest(u"MAIL_ORDER");
    ASSERT_EQ(original->GetAsyncRequests()->size(), 1u);
    // The list belongs to the original and goes with it, so the test takes a reference of its own
    // first.
    copy = original->GetAsyncRequests()->front();
    // The host's objects and the original go; the copy stays.
    original.reset();
    // The response was built on the web request, so it is released before it.
    response.reset();
    web.reset();
  }
  EXPECT_FALSE(win::FileExists(upload));  // the original deleted its upload
  EXPECT_EQ(copy->GetRequestNo(), number);
  EXPECT_EQ(copy->GetContext()->GetValue(u"Action"), u"MAIL_ORDER");
  EXPECT_EQ(copy->GetContext()->GetValue(u"Item"), u"42");
  EXPECT_EQ(copy->GetWebRequest(), nullptr);
  EXPECT_EQ(copy->GetWebResponse(), nullptr);
  // Every response operation of the copy stays clear of the freed objects.
  copy->SetContent(u"x");
  copy->SetStatusCode(500);
  copy->WriteToClient(u"x");
  copy->SetCookie(u"a", u"b", u"", u"", 0);
  // The code 500 set above was not kept, because the copy has no response to hold it; an
  // asynchronous request that still has one does store its code.
  EXPECT_EQ(copy->GetStatusCode(), 0);
  EXPECT_EQ(copy->GetRequestField(u"Host"), u"");
}

// Only the original owns the uploaded files. Neither clearing the copy's list nor destroying the
// copy may touch them, and they go when the original does.
TEST_F(RequestTest, CopyNeverDeletesTheOriginalsUploads) {
  WideString upload = F(u"upload.tmp");
  WriteStringToFile(u"data", upload, false);
  TComPtr<TXMLRequest> original = NewRequest();
  original->GetFiles()->Add(u"f=" + upload);
  original->AddAsyncRequest(u"X");
  original->GetAsyncRequests()->front()->ClearFiles();  // also not the ones a copy cleared
  original->GetAsyncRequests()->clear();                // the copy goes first
  EXPECT_TRUE(win::FileExists(upload));
  EXPECT_EQ(original->GetFileContent(0), u"data");
  original.reset();
  EXPECT_FALSE(win::FileExists(upload));
}

// Calls the methods by name through DispCall, the way a script would, with arguments and results
// passed as variants. The effect has to be the same as that of a direct call.
TEST_F(RequestTest, LateBoundCallsByName) {
  TComPtr<TXMLRequest> r = NewRequest();
  DispCall(r.get(), u"AddLogItem", {Variant(WideString(u"via script"))});
  EXPECT_EQ(DispCall(r.get(), u"GetLogItems").ToString().find(u"via script") != WideString::npos, true);
  DispCall(r.get(), u"Kill");
  EXPECT_TRUE(DispCall(r.get(), u"IsKilled").ToBool());
}

}  // namespace
