/*
 * Tests TXMLRequestQueue in its three forms: in memory, as request files with a list file, and as
 * rows of a database table. A request enters through Enqueue and leaves through Dequeue, and Done
 * then closes it by deleting its file or marking its row DONE. A restart is played by a second
 * queue object over the same folder or table; a file queue must call Restore to see earlier work,
 * while a database queue needs only UseDatabase. The Item value in a request's context tells the
 * tests which request came back.
 */
#include "app_server/XMLRequestQueue.h"

#include "data_access/DacOwnConnection.h"
#include "foundation/Files.h"
#include "foundation/XMLContext.h"
#include "foundation/XMLCursor.h"
#include "tests/app_server/AppServerTestSupport.h"

namespace {

// googletest builds a new fixture object for each test, so each one starts with its own
// ScratchFolder and queues of different tests do not meet.
class XMLRequestQueueTest : public ::testing::Test {
 protected:
  TComPtr<TXMLRequest> Queued(const WideString& item) {
    TComPtr<TXMLRequest> r = MakeRequest();
    r->GetContext()->SetValue(u"Action", u"ORDER");
    r->GetContext()->SetValue(u"Item", item);
    r->SetAsync(true);
    return r;
  }
  std::vector<std::string> FilesIn(const WideString& folder) {
    std::vector<std::string> names;
    // With an error code the iterator's constructor does not throw for a folder that cannot be
    // opened; the result is then an empty list.
    std::error_code ec;
    for (auto& e : std::filesystem::recursive_directory_iterator(win::MapPath(folder), ec))
      if (e.is_regular_file()) names.push_back(e.path().filename().string());
    return names;
  }
  ScratchFolder dir;
};

TEST_F(XMLRequestQueueTest, APersistentQueueWritesPrivateRequestFilesAndTheirList) {
  TXMLRequestQueue queue(true, dir(u"queue"));
  TComPtr<TXMLRequest> a = Queued(u"caf\u00E9 \u20AC"), b = Queued(u"b");
  queue.Enqueue(R2(a));
  queue.Enqueue(R2(b));

  // Enqueue gives the request its file name, so this can be read only afterwards. Request number
  // 7, for example, gets a name containing ".7.log" in a folder named after the day.
  const WideString file = a->GetRequestFileName();
  EXPECT_TRUE(Contains(file, u"." + IntToStrW(a->GetRequestNo()) + u".log")) << U8(file);
  EXPECT_TRUE(Contains(file, dir(u"queue\\") + FormatDateTime(u"yyyymmdd", Now()) + u"\\")) << U8(file);
  EXPECT_TRUE(win::FileExists(file));
  // 0600 is octal: the owner may read and write, and group and others have no access.
  EXPECT_EQ(ModeOf(file), 0600u);
  EXPECT_EQ(ModeOf(queue.ListFileName()), 0600u);
  EXPECT_EQ(queue.Files(), (std::vector<WideString>{file, b->GetRequestFileName()}));
  // The list file holds one full path per line in queue order, and the last line ends with CRLF
  // too.
  EXPECT_EQ(ReadText(queue.ListFileName()), U8(file + u"\r\n" + b->GetRequestFileName() + u"\r\n"));
  // Nothing half-written is left behind.
  for (const std::string& name : FilesIn(queue.Directory())) EXPECT_FALSE(Contains(name, ".tmp")) << name;

  // Handed out in order; the request itself comes back, not a copy.
  EXPECT_EQ(queue.Dequeue().get(), R2(a));
  // Done both deletes the request's file and takes it off the list, which leaves only the second
  // request.
  queue.Done(R2(a));
  EXPECT_FALSE(win::FileExists(file));
  EXPECT_EQ(queue.Files(), (std::vector<WideString>{b->GetRequestFileName()}));
}

TEST_F(XMLRequestQueueTest, AQueuedFileIsReadBackWithTheApplicationsParameters) {
  TXMLRequestQueue writer(true, dir(u"q"));
  TComPtr<TXMLRequest> original = Queued(u"caf\u00E9 \u20AC");
  writer.Enqueue(R2(original));

  TXMLRequestQueue reader(true, dir(u"q"));
  TComPtr<TXMLContext> params = MakeCom<TXMLContext>();
  params->SetValue(u"Tavrik_Portal", u"shop");
  TComPtr<TXMLContext> appContext = MakeCom<TXMLContext>();
  // The parameters belong to the running application and are attached to a request read from a
  // file, so they are set before Dequeue loads it.
  reader.InitParams = params.get();
  reader.AppContext = appContext.get();
  EXPECT_EQ(reader.Restore(), 1);
  TComPtr<IXMLRequest2> loaded = reader.Dequeue();
  ASSERT_TRUE(loaded);
  // A different object proves that the request was rebuilt from its file.
  EXPECT_NE(loaded.get(), R2(original));
  EXPECT_EQ(loaded->GetContext()->GetValue(u"Item"), u"caf\u00E9 \u20AC");
  EXPECT_EQ(loaded->GetContext()->GetValue(u"Action"), u"ORDER");
  // The comparison is by address, and one object can have a different address for each interface,
  // so the cast selects the interface that the getter returns.
  EXPECT_EQ(loaded->GetGlobalParams().get(), static_cast<IXMLContext*>(params.get()));
  EXPECT_EQ(loaded->GetContext().As<IXMLContext3>()->GetGlobalParams().get(),
            static_cast<IXMLContext2*>(appContext.get()));
}

TEST_F(XMLRequestQueueTest, ADamagedFileGoesToErrorsAndTheNextRequestIsHandedOut) {
  TXMLRequestQueue queue(true, dir(u"q"));
  TComPtr<TXMLRequest> broken = Queued(u"1"), good = Queued(u"2");
  queue.Enqueue(R2(broken));
  queue.Enqueue(R2(good));
  const WideString damaged = broken->GetRequestFileName();
  WriteText(damaged, "<Request><Context>");  // cut off

  TXMLRequestQueue restarted(true, dir(u"q"));
  // Both files count here: the damage shows only when Dequeue parses the file.
  ASSERT_EQ(restarted.Restore(), 2);
  // One call moves the unreadable file away and goes on to the next, so the caller does not see an
  // empty result while good requests wait.
  TComPtr<IXMLRequest2> first = restarted.Dequeue();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->GetContext()->GetValue(u"Item"), u"2");
  // The file keeps its name and only the folder changes: the part after the last backslash of
  // "q\x.7.log" is "x.7.log".
  const WideString moved = PathCombine(restarted.ErrorFolder(), damaged.substr(damaged.find_last_of(u'\\') + 1));
  EXPECT_TRUE(win::FileExists(moved)) << U8(moved);
  EXPECT_FALSE(win::FileExists(damaged));
  EXPECT_EQ(restarted.Files(), (std::vector<WideString>{good->GetRequestFileName()}));
  EXPECT_TRUE(Contains(restarted.ErrorFolder(), u"\\q\\Errors\\" + FormatDateTime(u"yyyymmdd", Now())));
}

TEST_F(XMLRequestQueueTest, OnlyListedCompleteFilesComeBackAfterARestart) {
  TXMLRequestQueue queue(true, dir(u"q"));
  TComPtr<TXMLRequest> a = Queued(u"a"), gone = Queued(u"gone");
  queue.Enqueue(R2(a));
  queue.Enqueue(R2(gone));
  // This file is still listed but no longer exists. Restore skips it and rewrites the list without
  // it, so one request is counted, not two.
  win::DeleteFile(gone->GetRequestFileName());
  // What a crash during a write leaves: a temporary file nobody lists.
  WriteText(dir(u"q\\") + FormatDateTime(u"yyyymmdd", Now()) + u"\\x.7.log.123.tmp", "<Request>");

  TXMLRequestQueue restarted(true, dir(u"q"));
  EXPECT_EQ(restarted.Restore(), 1);
  EXPECT_EQ(restarted.Files(), (std::vector<WideString>{a->GetRequestFileName()}));
  EXPECT_EQ(ReadText(restarted.ListFileName()), U8(a->GetRequestFileName() + u"\r\n"));
  // Done is not called for this request, yet the Restore below returns 0: the same queue does not
  // take in again what it has already handed out.
  ASSERT_TRUE(restarted.Dequeue());
  EXPECT_FALSE(restarted.Dequeue());
  // A second restore adds nothing twice.
  EXPECT_EQ(restarted.Restore(), 0);
}

TEST_F(XMLRequestQueueTest, KilledRequestsAtTheHeadAreDropped) {
  // Without arguments the queue is in memory only, so the objects marked by Kill are the very ones
  // that Dequeue looks at.
  TXMLRequestQueue queue;
  TComPtr<TXMLRequest> a = Queued(u"a"), b = Queued(u"b"), c = Queued(u"c");
  for (auto* r : {R2(a), R2(b), R2(c)}) queue.Enqueue(r);
  // Kill takes the request number as text and only marks the request; it is dropped when Dequeue
  // meets it.
  queue.Kill(IntToStrW(a->GetRequestNo()));
  queue.Kill(u"999999");  // nobody: nothing changes
  EXPECT_TRUE(a->IsKilled());
  EXPECT_FALSE(b->IsKilled());
  // A given request is taken out wherever it stands, killed or not.
  EXPECT_EQ(queue.Dequeue(R2(c)).get(), R2(c));
  EXPECT_EQ(queue.Dequeue().get(), R2(b));
  EXPECT_FALSE(queue.Dequeue());
  // A request that was taken out can be queued again, and KillAll then marks it like any other
  // waiting one.
  queue.Enqueue(R2(c));
  queue.KillAll();
  EXPECT_TRUE(c->IsKilled());
  EXPECT_FALSE(queue.Dequeue());
}

TEST_F(XMLRequestQueueTest, GetXMLListsAtMostMaxRowsWaitingRequests) {
  TXMLRequestQueue queue;
  std::vector<TComPtr<TXMLRequest>> requests;
  // Each pair gives an action and the PATH expected for it. The loop takes them in turn, so
  // request 4 uses index 4 % 3 = 1, "/orders", shown as ORDERS.
  const std::vector<std::pair<WideString, WideString>> paths = {
      {u"", u"Default"}, {u"/orders", u"ORDERS"}, {u"List", u"List"}};
  for (int i = 0; i < 30; ++i) {
    requests.push_back(MakeRequest());
    requests.back()->SetRemoteHost(u"host" + IntToStrW(i));
    requests.back()->SetAction(paths[size_t(i) % paths.size()].first);
    requests.back()->SetMaxWaitingTime(1500);
    queue.Enqueue(R2(requests.back()));
  }
  // In memory a killed request stays listed until Dequeue drops it, so RowCount is still 30 and
  // its row carries a note.
  requests[1]->Kill();
  TComPtr<TXMLCursor> doc = MakeCom<TXMLCursor>();
  doc->LoadXML(u"<Page/>");
  doc->First();
  TComPtr<IXMLCursor> root = doc->Select(u"/Page");
  queue.GetXML(root.get(), u"Waiting", 25);
  TComPtr<IXMLCursor> list = doc->Select(u"/Page/Waiting");
  ASSERT_FALSE(list->GetEOF());
  // RowCount is the full number waiting and MaxRows the limit asked for, so a reader can see that
  // 5 of the 30 rows were left out.
  EXPECT_EQ(list->GetValue(u"@RowCount"), u"30");
  EXPECT_EQ(list->GetValue(u"@MaxRows"), u"25");
  EXPECT_EQ(doc->Select(u"/Page/Waiting/WAITING")->GetCount(), 25);
  for (int i = 0; i < 3; ++i) {
    // XPath positions start at one, so requests[0] is found at WAITING[1].
    TComPtr<IXMLCursor> row = doc->Select(u"/Page/Waiting/WAITING[" + IntToStrW(i + 1) + u"]");
    EXPECT_EQ(row->GetValue(u"WAITING_INDEX"), IntToStrW(requests[size_t(i)]->GetRequestNo()));
    EXPECT_EQ(row->GetValue(u"CLIENT_NAME"), u"host" + IntToStrW(i));
    EXPECT_EQ(row->GetValue(u"PATH"), paths[size_t(i)].second);
    EXPECT_EQ(row->GetValue(u"MAX_WAITING"), u"1500");
    EXPECT_EQ(row->GetValue(u"CLIENT_KILLED"), i == 1 ? u"(Kill requested)" : u"");
    EXPECT_EQ(row->Select(u"CUR_WAITING")->GetCount(), 1);
  }
}

TEST_F(XMLRequestQueueTest, EnqueueFileListsAFileThatIsReadWhenItsTurnComes) {
  TXMLRequestQueue queue(true, dir(u"q"));
  TComPtr<TXMLRequest> saved = Queued(u"from file");
  SaveRequestAtomically(R2(saved), dir(u"saved.log"));
  // The file lies outside the queue's own folder and is listed under its own path, not under a new
  // one.
  queue.EnqueueFile(dir(u"saved.log"));
  EXPECT_EQ(queue.Files(), (std::vector<WideString>{dir(u"saved.log")}));
  TComPtr<IXMLRequest2> r = queue.Dequeue();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->GetAsync());
  EXPECT_EQ(r->GetContext()->GetValue(u"Item"), u"from file");
}

// The queue in a database table (SQLite here, one host): a request comes
// back whole, with the application's parameters; one that ran is never
// handed out again, by this queue or one started after it; a row whose
// snapshot cannot be read is marked ERROR and the next one handed out; a
// request whose host stopped before it was done is taken again once its
// lease has run out.
TEST_F(XMLRequestQueueTest, AQueueInTheDatabaseHandsOutEachRequestOnceAndTakesBackAnExpiredOne) {
  TWideStrings params;
  params.SetValue(u"ConnectionString", u"Provider=SQLite;Data Source=" + Utf8ToWide(win::MapPath(dir(u"queue.db"))));
  // Each call opens a separate connection, so the test can read and change the table independently
  // of the queue's own.
  auto connection = [&] { return std::make_shared<TDacOwnConnection>(u"ADO", params); };
  TComPtr<TXMLContext> initParams = MakeCom<TXMLContext>();
  initParams->SetValue(u"Tavrik_Portal", u"shop");
  {
    TXMLRequestQueue queue;
    queue.UseDatabase(connection(), u"Jobs", 1, 50);
    queue.InitParams = initParams.get();
    EXPECT_EQ(queue.IdleWaitMs(), 50u);
    // The request objects are temporaries that the test does not keep; what comes back later is
    // read from the rows, whose Ids run from 1 to 4.
    for (const char16_t* item : {u"caf\u00E9 \u20AC", u"broken", u"kept", u"last"}) queue.Enqueue(R2(Queued(item)));
    EXPECT_EQ(queue.Count(), 4);
    // Id 2 is the row queued as "broken". The cut-off text cannot be parsed when its turn comes.
    connection()->Exec(u"UPDATE Jobs SET Snapshot = '<Request><Context>' WHERE Id = 2");
    TComPtr<IXMLRequest2> first = queue.Dequeue();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->GetContext()->GetValue(u"Item"), u"caf\u00E9 \u20AC");
    EXPECT_EQ(first->GetContext()->GetValue(u"Action"), u"ORDER");
    EXPECT_EQ(first->GetGlobalParams().get(), static_cast<IXMLContext*>(initParams.get()));
    queue.Done(first.get());
    // The broken one is passed over.
    TComPtr<IXMLRequest2> kept = queue.Dequeue();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->GetContext()->GetValue(u"Item"), u"kept");
    // This host stops with "kept" taken and not done.
  }
  TXMLRequestQueue restarted;
  restarted.UseDatabase(connection(), u"Jobs", 1, 50);
  // The row "kept" is still leased to the stopped queue, so the next one free is "last".
  TComPtr<IXMLRequest2> last = restarted.Dequeue();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->GetContext()->GetValue(u"Item"), u"last");
  restarted.Done(last.get());
  TComPtr<IXMLRequest2> again;
  // Polls until the lease has run out, for at most ten seconds. The assignment inside the
  // condition keeps the request, which a second Dequeue would not return.
  EXPECT_TRUE(WaitUntil([&] { return bool(again = restarted.Dequeue()); }, std::chrono::milliseconds(10000)));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->GetContext()->GetValue(u"Item"), u"kept");
  restarted.Done(again.get());
  EXPECT_FALSE(restarted.Dequeue());
  TDacOwnConnection::TRows rows = connection()->Rows(u"SELECT State, Runs FROM Jobs ORDER BY Id");
  // Runs counts how often a row was taken: "broken" counts one although it could not be read, and
  // "kept" counts two, once before the restart and once after.
  EXPECT_EQ(rows, (TDacOwnConnection::TRows{{u"DONE", u"1"}, {u"ERROR", u"1"}, {u"DONE", u"2"}, {u"DONE", u"1"}}));
  // A table name becomes part of the SQL text and cannot be passed as a parameter, so anything but
  // a plain name is refused with an exception.
  EXPECT_THROW(restarted.UseDatabase(connection(), u"Jobs; DROP TABLE Jobs", 1, 50), Exception);
}

// The administration sees the rows waiting in the database, and a row it
// kills is never handed out.
TEST_F(XMLRequestQueueTest, TheAdministrationListsAndKillsTheRowsWaitingInTheDatabase) {
  TWideStrings params;
  params.SetValue(u"ConnectionString", u"Provider=SQLite;Data Source=" + Utf8ToWide(win::MapPath(dir(u"queue.db"))));
  TXMLRequestQueue queue;
  queue.UseDatabase(std::make_shared<TDacOwnConnection>(u"ADO", params), u"Tavrik_Queue", 60, 50);
  for (const char16_t* action : {u"/orders", u"List", u"Mail"}) {
    // The action is also stored as Item, so a request can be recognised when it comes back.
    TComPtr<TXMLRequest> r = Queued(action);
    r->SetAction(action);
    queue.Enqueue(R2(r));
  }
  // In the database form the number is the row's Id, so this kills "List".
  queue.Kill(u"2");
  TComPtr<TXMLCursor> doc = MakeCom<TXMLCursor>();
  doc->LoadXML(u"<Page/>");
  queue.GetXML(doc->Select(u"/Page").get(), u"Waiting", 1);
  // Unlike the queue in memory, the killed row is no longer counted: two of three wait, and the
  // limit of 1 shows only the first.
  EXPECT_EQ(doc->GetValue(u"/Page/Waiting/@RowCount"), u"2");
  EXPECT_EQ(doc->Select(u"/Page/Waiting/WAITING")->GetCount(), 1);
  EXPECT_EQ(doc->GetValue(u"/Page/Waiting/WAITING/WAITING_INDEX"), u"1");
  EXPECT_EQ(doc->GetValue(u"/Page/Waiting/WAITING/PATH"), u"ORDERS");
  TComPtr<IXMLRequest2> first = queue.Dequeue();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->GetContext()->GetValue(u"Item"), u"/orders");
  queue.Done(first.get());
  TComPtr<IXMLRequest2> next = queue.Dequeue();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->GetContext()->GetValue(u"Item"), u"Mail");
  queue.Done(next.get());
  queue.KillAll();
  EXPECT_FALSE(queue.Dequeue());
  // Finished and killed rows do not count as waiting.
  EXPECT_EQ(queue.Count(), 0);
}

}  // namespace
