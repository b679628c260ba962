/*
 * Writes requests out as XML and reads them back, checking what survives the trip and in what
 * form. A test fills a request through its setters and context, then takes one of two ways out:
 * InternalSaveToXML appends a masked Request element under a cursor for display, while SaveToFile
 * writes a file with the values unmasked. The way back is LoadFromFile or InternalLoadFromXML into
 * a second, fresh request, so that a matching value can only have come from the XML. The last
 * tests cover the two XML texts built as strings, the log items and the error document, by parsing
 * them again and comparing the text.
 */
#include <sys/stat.h>

#include "RequestTestSupport.h"
#include "foundation/XMLCursor.h"
#include "platform/xml/Dom.h"

namespace {

using SnapshotTest = RequestTest;

// Collects the element names in the order the selection yields them, so a comparison with a list
// checks order as well as presence. The path is absolute, which means it only finds a Request that
// is the root of the document; the nested case further down needs its own path.
std::vector<WideString> ChildNames(TXMLCursor& cursor) {
  std::vector<WideString> names;
  TComPtr<IXMLCursor> kids = cursor.Select(u"/Request/*");
  for (kids->First(); !kids->GetEOF(); kids->Next()) names.push_back(kids->GetName());
  return names;
}

// Pins the exact set and order of the elements for a request on which nothing was set. Adding,
// renaming or moving an element in InternalSaveToXML breaks this list, and the indexes used later
// in the test with it.
TEST_F(SnapshotTest, FreshRequestWritesThirteenChildren) {
  TComPtr<TXMLRequest> r = NewRequest();
  TComPtr<TXMLCursor> cursor = MakeCom<TXMLCursor>();
  r->InternalSaveToXML(cursor.get());
  std::vector<WideString> expected = {u"Action",       u"Async",      u"CallStack",  u"Context", u"Cookies",
                                      u"EntryContext", u"ErrorCode",  u"HTTPFields", u"Killed",  u"MaxWaitingTime",
                                      u"RequestNo",    u"RemoteHost", u"StartTime"};
  EXPECT_EQ(ChildNames(*cursor), expected);
  EXPECT_EQ(cursor->GetValue(u"/Request/MaxWaitingTime"), u"2000");
  // The number differs from request to request, so it is compared with the request's own and not
  // with a constant.
  EXPECT_EQ(cursor->GetValue(u"/Request/RequestNo"), IntToStrW(r->GetRequestNo()));
  EXPECT_EQ(cursor->GetValue(u"/Request/Async"), u"0");

  // With the optional parts present they come in their places.
  TComPtr<TXMLHashMap> global = MakeCom<TXMLHashMap>(), profile = MakeCom<TXMLHashMap>();
  // Three optional elements are switched on here: two parent maps of the context and, through
  // LogError, the log. That gives 13 + 3 = 16 children. GlobalParams and Profile go in before
  // Context, at 3 and 4, which moves Killed from 8 to 10 and puts LogErrors at 11.
  r->ContextObject().SetGlobalParams(global.get());
  r->ContextObject().SetProfile(profile.get());
  r->LogError(u"e");
  TComPtr<TXMLCursor> full = MakeCom<TXMLCursor>();
  // The Queue root gives the request something to be appended to, so this document shows that
  // saving adds to the current node and does not replace the document.
  full->AppendChild(u"Queue", u"");
  TComPtr<IXMLCursor> queue = full->Select(u"/Queue");
  r->InternalSaveToXML(queue.get());  // appended under the current node
  TComPtr<IXMLCursor> kids = full->Select(u"/Queue/Request/*");
  std::vector<WideString> names;
  for (kids->First(); !kids->GetEOF(); kids->Next()) names.push_back(kids->GetName());
  // An assertion and not an expectation, because the indexes below would read past the end of a
  // shorter vector.
  ASSERT_EQ(names.size(), 16u);
  EXPECT_EQ(names[3], u"GlobalParams");
  EXPECT_EQ(names[4], u"Profile");
  EXPECT_EQ(names[11], u"LogErrors");
}

TEST_F(SnapshotTest, RoundTripThroughAFileWithNonAsciiText) {
  TComPtr<TXMLRequest> r = NewRequest();
  r->SetAction(u"Commande \u20AC \u00E9t\u00E9");
  r->SetAsync(true);
  r->Kill();
  r->PushCallStack(u"TXMLGram.Process, \"quoted\" step");
  r->GetContext()->SetValue(u"Nom", u"Fran\u00E7ois \u0141\u00F3d\u017A \u4E2D\u6587 \U0001F600");
  // The comma, blank and quotes are the characters that comma text has to quote, so a list item
  // split or unquoted wrongly would show in this value.
  r->GetContext()->SetValue(u"List", u"a, b \"c\"");
  r->ContextObject().SetClientValue(u"Query", u"from the client");
  TComPtr<TXMLHashMap> profile = MakeCom<TXMLHashMap>();
  profile->SetValue(u"Lang", u"fr");
  r->ContextObject().SetProfile(profile.get());
  r->GetCookies()->Add(u"Pref=bleu");
  r->GetHTTPFields()->Add(u"User-Agent=Mozilla/5.0 (X11; Linux)");
  r->SetEntryContext(u"entr\u00E9e");
  // The sequence ]]> ends a CDATA section, so it has to be treated specially wherever the log is
  // written as one.
  r->LogError(u"\u00C9chec: ]]> \u0152uvre");
  r->AddLogItem(u"avant");
  // RaiseError stores the code and logs the text before it throws. The exception is swallowed
  // because only that stored state is wanted in the file.
  try {
    r->RaiseError(u"E_\u00C9", u"last");
  } catch (const Exception&) {}
  r->SetMaxWaitingTime(4500);
  r->SetRemoteHost(u"h\u00F4te");
  // A whole number of seconds, since the start time is later compared for equality after its trip
  // through the file.
  r->SetStartTime(EncodeDate(2024, 2, 29) + EncodeTime(13, 14, 15, 0));

  WideString file = F(u"queue\\req.log");
  r->SaveToFile(file);
  AnsiString bytes;
  ReadAnsiStringFromFile(bytes, file);
  // Searching backwards from position 0 can only match at the very start, so this is a prefix
  // test. The same idiom is used for the messages below.
  EXPECT_EQ(bytes.rfind("<?xml version=\"1.0\" encoding=\"ISO-8859-15\"?>", 0), 0u);
  EXPECT_NE(bytes.find("\xA4"), AnsiString::npos);  // the euro sign, true ISO-8859-15
  EXPECT_NE(bytes.find("&#"), AnsiString::npos);    // what it lacks as character references

  TComPtr<TXMLRequest> loaded = NewRequest();
  loaded->LoadFromFile(file);
  EXPECT_EQ(loaded->GetAction(), r->GetAction());
  EXPECT_TRUE(loaded->GetAsync());
  EXPECT_TRUE(loaded->GetKilled());
  EXPECT_EQ(loaded->GetCallStack()->GetCommaText(), r->GetCallStack()->GetCommaText());
  EXPECT_EQ(loaded->GetContext()->GetCommaText(), r->GetContext()->GetCommaText());
  EXPECT_EQ(loaded->GetContext()->GetValue(u"List"), u"a, b \"c\"");
  EXPECT_EQ(loaded->GetContext()->GetValue(u"Lang"), u"fr");  // the profile parent map
  bool client = false;
  loaded->ContextObject().GetValueAndMark(u"Query", client);
  EXPECT_TRUE(client);  // still the client's after the file
  loaded->ContextObject().GetValueAndMark(u"Nom", client);
  // The variable is still true from the call before, so this also proves that GetValueAndMark
  // clears the flag and does not merely set it.
  EXPECT_FALSE(client);
  EXPECT_EQ(loaded->GetCookies()->GetCommaText(), u"Pref=bleu");
  EXPECT_EQ(loaded->GetHTTPFields()->GetCommaText(), r->GetHTTPFields()->GetCommaText());
  EXPECT_EQ(loaded->GetEntryContext(), u"entr\u00E9e");
  EXPECT_EQ(loaded->GetErrorCode(), u"E_\u00C9");
  EXPECT_EQ(loaded->GetLogErrors()->GetCommaText(), r->GetLogErrors()->GetCommaText());
  EXPECT_EQ(loaded->GetMaxWaitingTime(), 4500);
  EXPECT_EQ(loaded->GetRemoteHost(), u"h\u00F4te");
  EXPECT_DOUBLE_EQ(loaded->GetStartTime(), r->GetStartTime());
  EXPECT_NE(loaded->GetRequestNo(), r->GetRequestNo());  // keeps its own number
}

// What people see masks every secret; the queue's file keeps the request
// whole (a queued request runs later as it was, session and all) and is
// readable by this user only.
TEST_F(SnapshotTest, TheDisplayIsMaskedAndTheFileKeepsTheRequestWhole) {
  TComPtr<TXMLRequest> r = NewRequest();
  r->GetContext()->SetValue(u"Tavrik_Password", u"hunter2");
  r->GetContext()->SetValue(u"Tavrik_Session", u"S-123");
  r->GetContext()->SetValue(u"Visible", u"yes");
  // A secret within a larger value: only the pwd part may be masked, and a=2 has to stay. In the
  // XML the ampersand is escaped, hence the &amp; in the text searched for below.
  r->GetContext()->SetValue(u"NextURL", u"http://h/x?pwd=1&a=2");
  TComPtr<TXMLHashMap> global = MakeCom<TXMLHashMap>();
  global->SetValue(u"Tavrik_SupervisorPassword", u"root!");
  global->SetValue(u"DB_Password", u"dbpw");
  r->ContextObject().SetGlobalParams(global.get());
  r->GetCookies()->Add(u"Tavrik_Session=S-123");
  r->GetHTTPFields()->Add(u"Authorization=Basic dXNlcjpzZWNyZXQ=");
  // Here the secret sits in free text, and in the entry context below inside markup, so masking by
  // item name alone would miss both.
  r->LogError(u"login failed Password=hunter2");
  r->SetEntryContext(u"<Context><Password>hunter2</Password></Context>");

  // The display: no secret in the clear, also not inside other values.
  TComPtr<TXMLCursor> cursor = MakeCom<TXMLCursor>();
  r->InternalSaveToXML(cursor.get());
  WideString xml = cursor->GetXML();
  for (const char16_t* secret : {u"hunter2", u"S-123", u"root!", u"dbpw", u"dXNlcjpzZWNyZXQ="})
    EXPECT_EQ(xml.find(secret), WideString::npos) << U8(secret);
  EXPECT_NE(xml.find(u"Visible=yes"), WideString::npos);
  EXPECT_NE(xml.find(u"pwd=********&amp;a=2"), WideString::npos) << U8(xml);

  // The file: every item and value as it was, read back whole.
  WideString file = F(u"queue\\20240101\\req.1.log");
  r->SaveToFile(file);
  struct stat st {};
  ASSERT_EQ(::stat(win::MapPath(file).c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type; 0600 is read and write for the
  // owner and nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(win::ListFolder(F(u"queue\\20240101")), std::vector<WideString>{u"req.1.log"});  // no temporary left
  TComPtr<TXMLRequest> loaded = NewRequest();
  loaded->LoadFromFile(file);
  EXPECT_EQ(loaded->GetContext()->GetValue(u"Tavrik_Password"), u"hunter2");
  EXPECT_EQ(loaded->GetContext()->GetValue(u"Tavrik_Session"), u"S-123");
  EXPECT_EQ(loaded->GetContext()->GetValue(u"NextURL"), u"http://h/x?pwd=1&a=2");
  EXPECT_EQ(loaded->GetContext()->GetValue(u"Visible"), u"yes");
  EXPECT_EQ(loaded->GetCookies()->GetCommaText(), u"Tavrik_Session=S-123");
  EXPECT_EQ(loaded->GetHTTPFields()->GetValue(u"Authorization"), u"Basic dXNlcjpzZWNyZXQ=");
  EXPECT_EQ(loaded->GetLogErrors()->Get(0), u"login failed Password=hunter2");
  EXPECT_EQ(loaded->GetEntryContext(), u"<Context><Password>hunter2</Password></Context>");

  // A second save replaces the file whole.
  r->GetContext()->SetValue(u"Visible", u"no");
  r->SaveToFile(file);
  // A new request again, so the value cannot be left over from the first load.
  loaded = NewRequest();
  loaded->LoadFromFile(file);
  EXPECT_EQ(loaded->GetContext()->GetValue(u"Visible"), u"no");
}

TEST_F(SnapshotTest, LoadReadsFlagsAndNumbersStrictly) {
  struct Case {
    const char16_t* text;
    bool flag;
  };
  // A flag is true only when its text is a number equal to 1: "01" passes, while "-1", "2", the
  // word "true" and the empty text all give false.
  for (Case c : {Case{u"1", true}, Case{u"true", false}, Case{u"-1", false}, Case{u"01", true}, Case{u"", false},
                 Case{u"2", false}}) {
    TComPtr<TXMLCursor> cursor = MakeCom<TXMLCursor>();
    cursor->LoadXML(u"<Request><Async>" + WideString(c.text) + u"</Async><Killed>" + c.text + u"</Killed></Request>");
    TComPtr<TXMLRequest> r = NewRequest();
    r->InternalLoadFromXML(cursor.get());
    EXPECT_EQ(r->GetAsync(), c.flag) << U8(c.text);
    EXPECT_EQ(r->GetKilled(), c.flag) << U8(c.text);
    EXPECT_EQ(r->GetMaxWaitingTime(), 2000);  // missing
    EXPECT_EQ(r->GetStartTime(), 0);          // missing
  }
  TComPtr<TXMLCursor> cursor = MakeCom<TXMLCursor>();
  // Text that is no number gives the same 2000 as a missing element, not 0 and not an exception.
  cursor->LoadXML(u"<Request><MaxWaitingTime>soon</MaxWaitingTime></Request>");
  TComPtr<TXMLRequest> r = NewRequest();
  r->InternalLoadFromXML(cursor.get());
  EXPECT_EQ(r->GetMaxWaitingTime(), 2000);
  EXPECT_EQ(r->GetLogErrors(), nullptr);  // an empty log text makes no list
}

TEST_F(SnapshotTest, FailuresCarryTheirContextLine) {
  TComPtr<TXMLRequest> r = NewRequest();
  WideString m = MessageOf([&] { r->LoadFromFile(F(u"absent.log")); });
  EXPECT_NE(m.find(u"TXMLCursor.Load"), WideString::npos) << U8(m);
  m = MessageOf([&] { r->InternalLoadFromXML(nullptr); });
  // The context line stands first and is ended by a line break, with the original message after
  // it.
  EXPECT_EQ(m.rfind(u"TXMLRequest.InternalLoadFromXML\r\n", 0), 0u) << U8(m);
  m = MessageOf([&] { r->InternalSaveToXML(nullptr); });
  EXPECT_EQ(m.rfind(u"TXMLRequest.InternalSaveToXML\r\n", 0), 0u) << U8(m);
}

TEST_F(SnapshotTest, LogItemsDocument) {
  TComPtr<TXMLRequest> r = NewRequest();
  WideString empty = r->GetLogItems();
  ASSERT_EQ(empty.rfind(u"<Date>", 0), 0u);
  // The date is the current time and cannot be compared as text, so only the length of its format
  // is checked against a sample.
  EXPECT_EQ(empty.size(), WideString(u"<Date>2024/01/01 00:00:00</Date><LogItems></LogItems>").size());
  EXPECT_NE(empty.find(u"</Date><LogItems></LogItems>"), WideString::npos);

  r->LogError(u"one ]]> two");
  r->LogError(u"plain");
  WideString doc = r->GetLogItems();
  // The text's ]]> is cut between its brackets and its >: the first section holds "one ]]" and is
  // closed, and a second one opens with "> two". A parser joins both into the original text.
  EXPECT_NE(doc.find(u"<LogItems><LogItem><![CDATA[one ]]]]><![CDATA[> two]]></LogItem>"
                     u"<LogItem><![CDATA[plain]]></LogItem></LogItems>"),
            WideString::npos);
  // Well-formed once given a root, and the text reads back whole.
  TComPtr<TXMLCursor> cursor = MakeCom<TXMLCursor>();
  // The log text has two top elements, Date and LogItems, and XML allows a single root, so a
  // wrapper is needed before it can be parsed.
  cursor->LoadXML(u"<Log>" + doc + u"</Log>");
  EXPECT_EQ(cursor->GetValue(u"/Log/LogItems/LogItem[1]"), u"one ]]> two");
}

TEST_F(SnapshotTest, ErrorDocumentCannotBeBrokenByItsParts) {
  EXPECT_EQ(FormatErrorDocument(u"E1", u"Bad value"),
            u"<Error><Code>E1</Code><Message><![CDATA[Bad value]]></Message></Error>");
  // Both parts try to break out: the code with markup characters, the message by closing its CDATA
  // section early and adding an element. Each must come back as plain text, and no injected
  // element may exist.
  WideString doc = FormatErrorDocument(u"A<B>&C", u"x ]]><injected/> y");
  TComPtr<TXMLCursor> cursor = MakeCom<TXMLCursor>();
  cursor->LoadXML(doc);
  EXPECT_EQ(cursor->GetValue(u"/Error/Code"), u"A<B>&C");
  EXPECT_EQ(cursor->GetValue(u"/Error/Message"), u"x ]]><injected/> y");
  EXPECT_EQ(cursor->Select(u"//injected")->GetCount(), 0);
}

}  // namespace
