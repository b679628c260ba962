/*
 * Follows a trace call from the source and level filter through the formatting of its line to the
 * callback and the daily file, written at once or through the deferred write buffer. The fixture
 * gives each test its own folder and collects the callback's lines, which are then compared with
 * the file. The clock, the level switches and the current settings are process-wide, so tests swap
 * them and put them back. The ErrorChaining tests need none of this and check only how exceptions
 * pass through handlers.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <thread>
#include <vector>

#include "foundation/Errors.h"
#include "foundation/Files.h"
#include "foundation/Stats.h"
#include "foundation/Trace.h"
#include "platform/win/Paths.h"
#include "tests/common/Wait.h"

using testsupport::WaitUntil;

namespace {

// As made, it has number 0 and no values, so a test sets only the columns it is about.
struct FakeRequest : ITraceRequest {
  int32_t no = 0;
  TTraceValueMap context;
  int32_t GetRequestNo() const override { return no; }
  const ITraceValues& GetTraceContext() const override { return context; }
};

// Trace switched on into a fresh folder, lines caught by the callback; the
// switches and start-up values are put back afterwards.
class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved by position: TearDown reads the same indexes, so a switch added here needs its
    // counterpart there, in the same order.
    saved_ = {LogActive, LogLevelDebug};
    savedTicks_ = {TicksPerSecond, StartTicks};
    savedDate_ = StartDateTime;
    LogActive = true;
    // The process number and the test name keep parallel runs out of each other's files. The
    // folder is deleted first because a process number can come round again.
    settings.LogDir = u"C:\\tracetest\\" + IntToStrW(getpid()) + u"\\" +
                      Utf8ToWide(::testing::UnitTest::GetInstance()->current_test_info()->name());
    win::DeleteTree(settings.LogDir);
    settings.DefaultOn = true;
    settings.OnLog = [this](const WideString& line) { lines.push_back(line); };
  }
  // The framework calls this after a failed ASSERT as well, so tests may leave these switches and
  // the clock changed.
  void TearDown() override {
    LogActive = saved_[0];
    LogLevelDebug = saved_[1];
    TicksPerSecond = savedTicks_[0];
    StartTicks = savedTicks_[1];
    StartDateTime = savedDate_;
    win::DeleteTree(settings.LogDir);
  }
  // Freezes the trace clock at the given time of day on 2026-12-17 (half a
  // microsecond later, as a date-time resolves about 0.6 microseconds).
  void FreezeClock(int h, int n, int s, double fractionSeconds) {
    // At 2^60 ticks a second even a billion real ticks are less than a nanosecond of trace time.
    TicksPerSecond = int64_t(1) << 60;  // the counter's progress becomes negligible
    StartTicks = GetTicks();
    // For 9:05:03 and 0.007042 this is (32703 + 0.007042 + 0.0000005) / 86400 of a day. Without
    // the extra half microsecond the resolution error could drop the text to 007.041.
    StartDateTime = EncodeDate(2026, 12, 17) + (h * 3600 + n * 60 + s + fractionSeconds + 5e-7) / 86400;
  }
  // The text comes back without the byte order mark; tests that are about the mark read FileBytes
  // instead.
  WideString FileText() {
    WideString text;
    ReadStringFromFile(text, PathCombine(settings.LogDir, GetTraceFileName(settings)));
    return text;
  }
  AnsiString FileBytes() {
    AnsiString bytes;
    ReadAnsiStringFromFile(bytes, PathCombine(settings.LogDir, GetTraceFileName(settings)));
    return bytes;
  }

  TLogSettings settings;
  std::vector<WideString> lines;
  std::vector<bool> saved_;
  std::vector<int64_t> savedTicks_;
  TDateTime savedDate_ = 0;
};

}  // namespace

TEST_F(TraceTest, LineFormatWithoutRequest) {
  FreezeClock(9, 5, 3, 0.007042);
  Trace(&settings, nullptr, 4, u"TXMLService", u"hello world");
  ASSERT_EQ(lines.size(), 1u);
  // The columns are time, request number, action, user, source, level and text. Without a request
  // the three request columns read 0, - and 0.
  EXPECT_EQ(lines[0], u"09:05:03 007.042 0 - 0 TXMLService 4 hello world");
}

TEST_F(TraceTest, LineFormatWithRequestAndEmptyNames) {
  FreezeClock(14, 3, 27, 0.081512);
  FakeRequest r;
  r.no = 12;
  r.context.SetValue(u"Action", u"Login");
  r.context.SetValue(u"Tavrik_UserID", u"1042");
  TraceDebug(&settings, &r, u"TXMLRequest", u"Begin");
  FakeRequest anonymous;
  anonymous.no = 3;
  TraceError(&settings, &anonymous, u"", u"x");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], u"14:03:27 081.512 12 Login 1042 TXMLRequest 4 Begin");
  // An empty source is written as a dash, as a missing action is, so the number of columns stays
  // the same for whoever splits the line.
  EXPECT_EQ(lines[1], u"14:03:27 081.512 3 - 0 - 1 x");
}

TEST_F(TraceTest, LineIsFormedInTheSystemCodePage) {
  FreezeClock(0, 0, 0, 0);
  TraceInfo(&settings, nullptr, u"S", u"caf\u00e9 \u20ac \u0416");
  ASSERT_EQ(lines.size(), 1u);
  // The Cyrillic letter has no place in the code page and becomes a question mark, while the
  // accented letter and the euro sign survive. The loss is already there in the line the callback
  // gets.
  EXPECT_EQ(lines[0], u"00:00:00 000.000 0 - 0 S 3 caf\u00e9 \u20ac ?");
}

TEST_F(TraceTest, UserColumnFallsBack) {
  struct {
    const char16_t *id, *psn, *addr, *user;
  } cases[] = {{u"7", u"p", u"1.2.3.4", u"7"},
               {u"", u"p", u"1.2.3.4", u"p"},
               {u"", u"", u"1.2.3.4", u"1.2.3.4"},
               {u"", u"", u"", u"0"}};
  for (auto c : cases) {
    // Each row sets all three values, so an empty text has to count as missing for the next one to
    // be taken: user ID, then USER_PSN, then the remote address, then 0.
    TTraceValueMap m;
    m.SetValue(u"Tavrik_UserID", c.id);
    m.SetValue(u"USER_PSN", c.psn);
    m.SetValue(u"Request.RemoteAddr", c.addr);
    EXPECT_EQ(GetRequestUserID(m), c.user);
  }
}

TEST_F(TraceTest, Filtering) {
  auto debug = std::make_shared<TTraceValueMap>();
  debug->SetValue(u"Quiet", u"0");
  debug->SetValue(u"Loud", u"1");
  debug->SetValue(u"Odd", u"yes");
  // Index 3 belongs to level 4, so these entries say nothing about other levels: Quiet is off at
  // level 4 but still written at level 1. Only 0 and 1 decide; Odd with its "yes" follows
  // DefaultOn, as a source not listed does.
  settings.LevelSources[3] = debug;
  struct {
    bool defaultOn;
    const char16_t* source;
    int level;
    bool written;
  } cases[] = {{true, u"Quiet", 4, false}, {true, u"Quiet", 1, true},  {false, u"Loud", 4, true},
               {false, u"Loud", 2, false}, {false, u"Odd", 4, false},  {true, u"Odd", 4, true},
               {true, u"Other", 4, true},  {false, u"Other", 4, false}};
  for (auto c : cases) {
    settings.DefaultOn = c.defaultOn;
    lines.clear();
    // The query and the write are both checked, since callers may ask first and must get the
    // answer Trace acts on.
    EXPECT_EQ(IsTraceEnabled(settings, c.source, c.level), c.written);
    Trace(&settings, nullptr, c.level, c.source, u"t");
    EXPECT_EQ(lines.size(), c.written ? 1u : 0u) << U8(c.source) << " " << c.level;
  }
  // The main switch wins over the table: Loud at level 4 was written above with the same entry.
  LogActive = false;
  lines.clear();
  Trace(&settings, nullptr, 4, u"Loud", u"t");
  EXPECT_TRUE(lines.empty());
}

TEST_F(TraceTest, SecretsAreMasked) {
  Trace(&settings, nullptr, 3, u"S", u"GET ?Tavrik_UserName=bob&Tavrik_Password=s3cret&x=1");
  ASSERT_EQ(lines.size(), 1u);
  // The mask has eight asterisks for a six-letter password, so it does not give the length away.
  // It stops at the ampersand, and the user name stays readable.
  EXPECT_NE(lines[0].find(u"Tavrik_UserName=bob&Tavrik_Password=********&x=1"), WideString::npos);
  EXPECT_EQ(lines[0].find(u"s3cret"), WideString::npos);
}

// A CR or LF in any part of a line, text, action or user, is written
// escaped: a client cannot forge lines of the daily file.
TEST_F(TraceTest, LineBreaksAreWrittenEscaped) {
  FakeRequest request;
  request.no = 7;
  request.context.SetValue(u"Action", u"Show\nForged");
  request.context.SetValue(u"Tavrik_UserID", u"bob\r\n");
  Trace(&settings, &request, 3, u"S", u"name=x\r\n12:00:00 000.000 1 Admin admin S 1 forged\rend");
  ASSERT_EQ(lines.size(), 1u);
  // Checked apart from the exact text below, so a raw break anywhere in the line fails, the action
  // and user columns included.
  EXPECT_EQ(lines[0].find_first_of(u"\r\n"), WideString::npos);
  EXPECT_NE(
      lines[0].find(u" 7 Show\\nForged bob\\r\\n S 3 name=x\\r\\n12:00:00 000.000 1 Admin admin S 1 forged\\rend"),
      WideString::npos)
      << U8(lines[0]);
  EXPECT_EQ(FileText(), lines[0] + u"\r\n");  // one line in the file
}

TEST_F(TraceTest, DailyFileStartsWithOneMark) {
  Trace(&settings, nullptr, 1, u"A", u"first");
  Trace(&settings, nullptr, 2, u"B", u"second");
  AnsiString bytes = FileBytes();
  ASSERT_GE(bytes.size(), 2u);
  // The mark of UTF-16 in little-endian order. It is looked for in the bytes because the text
  // reader drops it.
  EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
  WideString text = FileText();
  EXPECT_EQ(text, lines[0] + u"\r\n" + lines[1] + u"\r\n");
  EXPECT_EQ(GetTraceFileName(settings), FormatDateTime(u"yyyymmdd", Now()) + u".log");
  // The format shapes only the name, and the name is worked out again on each call, so a change
  // takes effect at once.
  settings.FileDateFormat = u"yyyy-mm";
  EXPECT_EQ(GetTraceFileName(settings), FormatDateTime(u"yyyy-mm", Now()) + u".log");
}

TEST_F(TraceTest, TwoThreadsWritingOneDailyFile) {
  // The fixture's callback appends to a plain vector, which two threads must not do at the same
  // time.
  settings.OnLog = nullptr;
  constexpr int kLines = 400;
  auto writer = [this](char16_t who) {
    for (int i = 0; i < kLines; ++i) Trace(&settings, nullptr, 4, WideString(1, who), u"line " + IntToStrW(i));
  };
  std::thread a(writer, u'A'), b(writer, u'B');
  a.join();
  b.join();
  AnsiString bytes = FileBytes();
  ASSERT_EQ(bytes.substr(0, 2), "\xFF\xFE");
  WideString text = FileText();
  // A second mark would mean that both threads took the file for new and each began it.
  EXPECT_EQ(text.find(u'\xFEFF'), WideString::npos);  // no second mark
  std::set<WideString> seen;
  size_t from = 0, count = 0;
  // Each step moves past one line end, so stopping exactly at the text's size proves that no
  // unfinished line is left over.
  for (size_t p; (p = text.find(u"\r\n", from)) != WideString::npos; from = p + 2, ++count) {
    WideString line = text.substr(from, p - from);
    // "... 0 - 0 A 4 line 17": the source and the text identify the line.
    size_t src = line.find(u" 0 - 0 ");
    ASSERT_NE(src, WideString::npos) << U8(line);
    seen.insert(line.substr(src + 7));
  }
  EXPECT_EQ(from, text.size());
  EXPECT_EQ(count, size_t(2 * kLines));
  EXPECT_EQ(seen.size(), size_t(2 * kLines));
}

TEST_F(TraceTest, BufferedLinesWaitForTheFlusher) {
  TFileWriteBuffer buffer;
  TFileWriteBuffer* saved = FileWriteBuffer;
  // The buffer is a local object, so the global pointer has to be put back before the test
  // returns.
  FileWriteBuffer = &buffer;
  settings.Buffered = true;
  Trace(&settings, nullptr, 4, u"A", u"one");
  Trace(&settings, nullptr, 4, u"A", u"two");
  WideString name = PathCombine(settings.LogDir, GetTraceFileName(settings));
  EXPECT_FALSE(win::FileExists(name));
  // Appends to one path are joined under that path in call order, with their line ends already in
  // place.
  EXPECT_EQ(buffer.PendingAppends[name], lines[0] + u"\r\n" + lines[1] + u"\r\n");
  // The flusher's own file statistics do not feed new lines into the buffer.
  TStats stats;
  TStats* savedStats = FileStats;
  TLogSettings* savedSettings = LogSettings;
  FileStats = &stats;
  LogSettings = &settings;
  // With the debug level on, booking a statistic writes a trace line of its own. Flushing would
  // then add to the very buffer it is emptying.
  LogLevelDebug = true;
  buffer.Flush();
  FileStats = savedStats;
  LogSettings = savedSettings;
  // The write was booked, so the unchanged number of lines below is not due to idle statistics.
  EXPECT_GE(stats.Count.load(), 1);
  EXPECT_TRUE(buffer.PendingAppends.empty());
  EXPECT_EQ(lines.size(), 2u);
  EXPECT_EQ(FileText(), lines[0] + u"\r\n" + lines[1] + u"\r\n");
  EXPECT_EQ(FileBytes().substr(0, 2), "\xFF\xFE");
  FileWriteBuffer = saved;
}

TEST_F(TraceTest, DeferredWriterPendingEntries) {
  TFileWriteBuffer buffer;
  WideString log = PathCombine(settings.LogDir, u"x.log");
  // No step here makes this subfolder, so the flush has to create it.
  WideString doc = PathCombine(settings.LogDir, u"sub\\d.xml");
  BufferAppendFile(buffer, log, u"a");
  BufferAppendFile(buffer, log, u"b");
  BufferWriteFile(buffer, doc, u"<old/>");
  // Whole contents replace what is pending for the path, while appends add up. Only the newer
  // document reaches the disk.
  BufferWriteFile(buffer, doc, u"<new>\u00e9</new>");
  EXPECT_EQ(buffer.PendingAppends[log], u"a\r\nb\r\n");
  EXPECT_EQ(buffer.PendingContents[doc], u"<new>\u00e9</new>");
  buffer.Flush();
  EXPECT_TRUE(buffer.PendingContents.empty());
  AnsiString bytes;
  ReadAnsiStringFromFile(bytes, doc);
  // Whole contents get no byte order mark, unlike the daily trace file.
  EXPECT_EQ(bytes, "<new>\xC3\xA9</new>");
  WideString text;
  ReadStringFromFile(text, log);
  EXPECT_EQ(text, u"a\r\nb\r\n");
}

// Whole contents are UTF-8; an XML declaration then names UTF-8, so a
// document that came from an ISO-8859-1 file reads back unchanged.
TEST_F(TraceTest, DeferredXMLContentsDeclareTheirEncoding) {
  // Only the encoding name inside the declaration changes; its quotes and spacing stay. A
  // declaration that already says utf-8 keeps its lower case, and one without an encoding gets
  // none. The same word in an element or in plain text is left alone.
  struct Case {
    WideString content;
    AnsiString bytes;
  } cases[] = {
      {u"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<r>\u00e9</r>",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<r>\xC3\xA9</r>"},
      {u"<?xml version='1.0' encoding = 'windows-1252'?><r/>", "<?xml version='1.0' encoding = 'UTF-8'?><r/>"},
      {u"<?xml version=\"1.0\" encoding=\"utf-8\"?><r/>", "<?xml version=\"1.0\" encoding=\"utf-8\"?><r/>"},
      {u"<?xml version=\"1.0\"?><r encoding=\"x\"/>", "<?xml version=\"1.0\"?><r encoding=\"x\"/>"},
      {u"<r>encoding=\"x\"</r>", "<r>encoding=\"x\"</r>"},
      {u"plain text", "plain text"},
  };
  WideString doc = PathCombine(settings.LogDir, u"d.xml");
  for (const auto& c : cases) {
    // The path is the same for all cases, so each flush must also replace the file the case before
    // it left.
    TFileWriteBuffer buffer;
    BufferWriteFile(buffer, doc, c.content);
    buffer.Flush();
    AnsiString bytes;
    ReadAnsiStringFromFile(bytes, doc);
    EXPECT_EQ(bytes, c.bytes) << U8(c.content);
  }
}

TEST_F(TraceTest, FlusherThreadWritesAndMakesALastPass) {
  TFileWriteBuffer buffer;
  WideString log = PathCombine(settings.LogDir, u"f.log");
  {
    // The inner block ends the flusher before the buffer it refers to, and before the file is
    // read.
    TFileWriteFlusher flusher(buffer, 10);
    flusher.Start();
    BufferAppendFile(buffer, log, u"early");
    // The result is not used: the next line repeats the test and reports a time-out as a failure.
    WaitUntil([&] { return win::FileExists(log); }, std::chrono::milliseconds(1000));
    EXPECT_TRUE(win::FileExists(log));
    BufferAppendFile(buffer, log, u"late");
    // The late line may still be pending here. It must be in the file once Stop returns, so
    // stopping cannot just end the loop.
    flusher.Stop();
  }
  WideString text;
  ReadStringFromFile(text, log);
  EXPECT_EQ(text, u"early\r\nlate\r\n");
}

TEST_F(TraceTest, TraceNeverRaisesAndDoesNotRecurse) {
  // The callback traces again on the same thread. Were the inner call not dropped, it would call
  // back in turn without end.
  settings.OnLog = [this](const WideString& line) {
    lines.push_back(line);
    Trace(&settings, nullptr, 4, u"Inner", u"from the callback");  // dropped
  };
  Trace(&settings, nullptr, 4, u"Outer", u"t");
  EXPECT_EQ(lines.size(), 1u);
  // A failing callback must not break the code that is merely tracing, and neither must null
  // settings.
  settings.OnLog = [](const WideString&) { throw Exception(u"callback failed"); };
  EXPECT_NO_THROW(Trace(&settings, nullptr, 4, u"S", u"t"));
  EXPECT_NO_THROW(Trace(nullptr, nullptr, 4, u"S", u"t"));
  // Statistics with the debug level on write their own lines through the trace.
  LogLevelDebug = true;
  // The throwing callback has to go first, as its failure would be swallowed and the line never
  // caught.
  settings.OnLog = [this](const WideString& line) { lines.push_back(line); };
  lines.clear();
  TLogSettings* saved = LogSettings;
  // UpdateStats takes no settings, so its line can come only by way of the global pointer.
  LogSettings = &settings;
  TStats s;
  UpdateStats(s, GetTicks());
  LogSettings = saved;
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(u" Tavrik_Stats 4 UpdateStats"), WideString::npos);
}

TEST(ErrorChaining, AddFailureContextRunsTheHandlerOnlyOnFailure) {
  int handled = 0;
  // Without a failure the result passes through unchanged.
  EXPECT_EQ(AddFailureContext([] { return 7; }, [&] { ++handled; }), 7);
  EXPECT_EQ(handled, 0);
  // The handler sees the failure; the exception goes on as it was.
  WideString seen;
  try {
    AddFailureContext([] { throw EDatabaseError(u"Disk full"); },
                      [&] {
                        ++handled;
                        // The message is that of the exception being handled, so the handler has
                        // to run while it is still caught.
                        seen = CurrentExceptionMessage();
                      });
    FAIL();
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(e.Message(), u"Disk full");
  }
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(seen, u"Disk full");
  // A handler that adds a context line: the class is kept.
  try {
    // The handler itself raises here, and its exception replaces the first. The context goes in
    // front on a line of its own. Had the class been lost, the catch below would not match and the
    // exception would leave the test.
    AddFailureContext([] { throw EConstraint(u"Amount > 0"); },
                      [] { ReRaiseCurrentWithContext(u"TDBBatch.DoProcess"); });
    FAIL();
  } catch (const EConstraint& e) {
    EXPECT_EQ(e.Message(), u"TDBBatch.DoProcess\r\nAmount > 0");
  }
}

TEST_F(TraceTest, ASwallowedExceptionIsTracedAsAWarning) {
  const bool savedWarning = LogLevelWarning;
  TLogSettings* savedSettings = LogSettings;
  LogSettings = &settings;
  for (bool warnings : {false, true}) {
    LogLevelWarning = warnings;
    lines.clear();
    try {
      throw EDatabaseError(u"Connection lost");
    } catch (...) {
      // The exception is not passed in, so the call works out the message from the one being
      // handled and belongs inside a catch block.
      TraceSwallowed(u"TDacQuery", u"Destroy - Close");
    }
    if (!warnings) {
      // With the warning switch off nothing is written, although the fixture's DefaultOn lets the
      // source through.
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(u"TDacQuery"), WideString::npos) << WideToUtf8(lines[0]);
    // The exception's message follows the given text after a dash, so one line tells both the
    // place and the cause.
    EXPECT_NE(lines[0].find(u"Destroy - Close - Connection lost"), WideString::npos) << WideToUtf8(lines[0]);
  }
  // The fixture does not save this switch or the settings pointer, so the test does.
  LogLevelWarning = savedWarning;
  LogSettings = savedSettings;
}

TEST(ErrorChaining, FrameworkClasses) {
  ETavrikExit exitRequest(u"REQUEST_KILLED");
  EXPECT_STREQ(exitRequest.ClassName(), "ETavrikExit");
  EConstraint c(u"x");
  EXPECT_NE(dynamic_cast<EUser*>(&c), nullptr);
  Exception& base = exitRequest;
  // An exit request is no EUser, so a handler for user errors lets it pass, while an EConstraint
  // is caught there.
  EXPECT_EQ(dynamic_cast<EUser*>(&base), nullptr);
}
