/*
 * Runs real stylesheets, from a scratch folder or from text, through TXSLProc and checks the
 * output, the error messages and the record of files. A test calls Load or LoadXML, each of which
 * replaces what was loaded before, and then Process or ProcessUtf8 with a cursor whose current
 * node decides where the transformation starts. Load records the main file and the files it
 * imports or includes with their ages, and IsUpToDate compares these with the disk. Ages are
 * remembered between checks, so a test that changes or deletes a file calls ForgetFileAges before
 * it asks again.
 */
#include "foundation/XSLProc.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "foundation/Files.h"
#include "foundation/XMLCursor.h"
#include "platform/win/Paths.h"
#include "tests/common/Exceptions.h"

namespace {

using Cursor = TComPtr<IXMLCursor>;
// Called on the object itself, so messages arrive whole (through IXSLProc
// the caller's side trims trailing full stops).
using Proc = TComPtr<TXSLProc>;

using testsupport::MessageOf;

// Starts from an empty folder, so that a file left by an earlier run cannot satisfy an import. Two
// tests with the same name would delete each other's files.
WideString Folder(const char* name) {
  WideString f = u"C:\\xslproc_tests\\" + W(name);
  win::DeleteTree(f);
  win::ForceDirectories(f);
  return f;
}

void WriteFile(const WideString& path, const std::string& content) {
  // The temporary stream closes at the end of the statement, so the file is complete before a Load
  // reads it. A path that cannot be opened raises nothing here; the folder has to exist.
  std::ofstream(win::MapPath(path), std::ios::binary) << content;
}

// Moves the file's write time two seconds on.
void Touch(const WideString& path) {
  std::filesystem::path p = win::MapPath(path);
  // Moves on from the file's own time rather than the clock, so the change is visible even when
  // the file was written a moment ago.
  std::filesystem::last_write_time(p, std::filesystem::last_write_time(p) + std::chrono::seconds(2));
  ForgetFileAges();  // the next check sees the edit at once
}

std::string Xsl(const std::string& body) {
  return "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">" + body +
         "</xsl:stylesheet>";
}

// Returns a cursor that stands on the root element.
Cursor Load(std::u16string_view xml) {
  Cursor c = MakeCom<TXMLCursor>();
  c->LoadXML(WideString(xml));
  return c;
}

// Reads the record through the IXSLProcFiles interface of the same object. The list is a raw
// pointer that belongs to the processor, so the paths and their ages, stored as item values, are
// copied out in order, and a later Load cannot disturb the result.
std::vector<std::pair<WideString, int64_t>> FilesOf(const Proc& p) {
  TComPtr<IXSLProcFiles> files;
  EXPECT_TRUE(Supports(p, files));
  std::vector<std::pair<WideString, int64_t>> out;
  TWideStrings* list = files->GetFiles();
  for (int i = 0; i < list->Count(); ++i) out.emplace_back(list->Get(i), list->GetItemValue(i));
  return out;
}

// With text output the expected strings hold no XML declaration or markup.
const char* const kText = "<xsl:output method=\"text\"/>";

}  // namespace

// Four files exist but three are recorded: sub\common.xsl is read by the engine only. The walk
// goes from main.xsl to other.xsl, whose import adds common.xsl of the main folder, and the
// include in main.xsl then finds that path already listed.
TEST(XSLProc, RecordsEveryImportedAndIncludedFileOnceInOrder) {
  WideString f = Folder("record");
  win::ForceDirectories(f + u"\\sub");
  WriteFile(f + u"\\main.xsl",
            Xsl(std::string("<xsl:import href=\"sub/other.xsl\"/>") + "<xsl:include href=\"common.xsl\"/>" + kText +
                "<xsl:template match=\"/\"><xsl:apply-templates select=\"r/*\"/></xsl:template>"));
  WriteFile(f + u"\\common.xsl", Xsl("<xsl:template match=\"a\">A</xsl:template>"));
  // other.xsl imports common.xsl too, recorded from the main file's folder
  // (the engine itself reads sub\common.xsl).
  WriteFile(f + u"\\sub\\other.xsl",
            Xsl("<xsl:import href=\"common.xsl\"/><xsl:template match=\"b\">B</xsl:template>"));
  WriteFile(f + u"\\sub\\common.xsl", Xsl(""));
  Proc p = MakeCom<TXSLProc>();
  p->Load(f + u"\\main.xsl");
  auto files = FilesOf(p);
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].first, f + u"\\main.xsl");
  EXPECT_EQ(files[1].first, f + u"\\sub\\other.xsl");
  EXPECT_EQ(files[2].first, f + u"\\common.xsl");  // reached from other.xsl first
  // The recorded age must be the value GetFileAge gives, as IsUpToDate depends on the two being
  // comparable.
  for (auto& [path, age] : files) EXPECT_EQ(age, GetFileAge(path)) << U8(path);
  // A comes from the included common.xsl and B from the imported other.xsl, so both files took
  // part in the transformation.
  EXPECT_EQ(p->Process((Load(u"<r><a/><b/></r>")).get()), u"AB");
  EXPECT_TRUE(p->IsUpToDate());
}

// base.xsl exists only beside other.xsl, but the recording looks for it in the folder of main.xsl,
// so Load fails.
TEST(XSLProc, ImportsOfImportsAreLookedForInTheMainFolder) {
  WideString f = Folder("mainfolder");
  win::ForceDirectories(f + u"\\sub");
  WriteFile(f + u"\\main.xsl", Xsl("<xsl:import href=\"sub/other.xsl\"/>"));
  WriteFile(f + u"\\sub\\other.xsl", Xsl("<xsl:import href=\"base.xsl\"/>"));
  WriteFile(f + u"\\sub\\base.xsl", Xsl(""));
  Proc p = MakeCom<TXSLProc>();
  WideString m = MessageOf([&] { p->Load(f + u"\\main.xsl"); });
  WideString base = f + u"\\base.xsl";
  // Every level of the import chain adds its own line in front of the cause: the main file, then
  // other.xsl, then the base.xsl that was looked for.
  EXPECT_EQ(m, u"TXSLProc.Load - " + f +
                   u"\\main.xsl\r\n"
                   u"TXSLProc.Load.ProcessImports - XSL processing - " +
                   f +
                   u"\\sub\\other.xsl\r\n"
                   u"TXSLProc.Load.ProcessImports - XSL processing - " +
                   base +
                   u"\r\n"
                   u"XSL document '" +
                   base + u"' is empty.");
  // What was recorded before the failure stays.
  EXPECT_EQ(FilesOf(p).size(), 2u);
}

TEST(XSLProc, HrefFailuresCarryTheirMessages) {
  WideString f = Folder("href");
  // A missing and an empty href have messages of their own, both with an empty path because no
  // import came before. An href that starts with "/" gets backslashes but not the main folder in
  // front, and a file that is not there is reported as an empty document.
  struct Case {
    const char* imports;
    std::u16string_view tail;  // after the Load line
  } cases[] = {
      {"<xsl:include/>",
       u"TXSLProc.Load.ProcessImports - XSL processing - \r\n"
       u"href attribute missing on xsl:import/xsl:include"},
      {"<xsl:import href=\"\"/>",
       u"TXSLProc.Load.ProcessImports - XSL processing - \r\n"
       u"href attribute empty on xsl:import / xsl:include"},
      {"<xsl:import href=\"/abs/other.xsl\"/>",
       u"TXSLProc.Load.ProcessImports - XSL processing - \\abs\\other.xsl\r\n"
       u"XSL document '\\abs\\other.xsl' is empty."},
  };
  for (auto& c : cases) {
    WriteFile(f + u"\\main.xsl", Xsl(c.imports));
    // main.xsl is rewritten for each row, and a new processor makes sure no path from the row
    // before turns up in the message.
    Proc p = MakeCom<TXSLProc>();
    EXPECT_EQ(MessageOf([&] { p->Load(f + u"\\main.xsl"); }),
              u"TXSLProc.Load - " + f + u"\\main.xsl\r\n" + WideString(c.tail))
        << c.imports;
  }
  // A missing href reports the path of the element before it.
  WriteFile(f + u"\\a.xsl", Xsl(""));
  WriteFile(f + u"\\main.xsl", Xsl("<xsl:import href=\"a.xsl\"/><xsl:include/>"));
  Proc p = MakeCom<TXSLProc>();
  EXPECT_NE(MessageOf([&] {
              p->Load(f + u"\\main.xsl");
            }).find(u"XSL processing - " + f + u"\\a.xsl\r\nhref attribute missing"),
            WideString::npos);
  Proc q = MakeCom<TXSLProc>();
  // Compares just the 16 characters of "TXSLProc.Load - ", because the rest depends on how the
  // missing file is reported.
  EXPECT_EQ(MessageOf([&] { q->Load(f + u"\\nothing.xsl"); }).substr(0, 16), u"TXSLProc.Load - ");
  // Well-formed up to its end but without a root element. The same processor is used again after
  // its failed Load.
  WriteFile(f + u"\\empty.xsl", "<?xml version=\"1.0\"?><!-- nothing -->");
  EXPECT_NE(MessageOf([&] { q->Load(f + u"\\empty.xsl"); }).find(u"Error "), WideString::npos);
}

// Takes one processor through an edit of a file it did not record, an edit of one it did, a
// reload, a deletion, and a change to a stylesheet without files.
TEST(XSLProc, UpToDateFollowsTheRecordedFiles) {
  WideString f = Folder("uptodate");
  WriteFile(f + u"\\inc.xsl", Xsl(""));
  // An import written with another prefix is not recorded.
  WriteFile(f + u"\\main.xsl",
            "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\" "
            "xmlns:x=\"http://www.w3.org/1999/XSL/Transform\"><x:import href=\"other.xsl\"/>"
            "<xsl:include href=\"inc.xsl\"/></xsl:stylesheet>");
  WriteFile(f + u"\\other.xsl", Xsl(""));
  Proc p = MakeCom<TXSLProc>();
  p->Load(f + u"\\main.xsl");
  // Only main.xsl and inc.xsl are recorded, which is why touching other.xsl below goes unnoticed.
  EXPECT_EQ(FilesOf(p).size(), 2u);
  Touch(f + u"\\other.xsl");
  EXPECT_TRUE(p->IsUpToDate());
  Touch(f + u"\\inc.xsl");
  EXPECT_FALSE(p->IsUpToDate());
  // With this global switch off, IsUpToDate answers true although inc.xsl has just changed. It has
  // to be set back, since later tests in the same process share it.
  CheckFileAge = false;
  EXPECT_TRUE(p->IsUpToDate());
  CheckFileAge = true;
  // Loading again records the new ages, which makes the processor current once more.
  p->Load(f + u"\\main.xsl");
  EXPECT_TRUE(p->IsUpToDate());
  win::DeleteFile(f + u"\\inc.xsl");
  ForgetFileAges();
  // A recorded file that no longer exists counts as changed.
  EXPECT_FALSE(p->IsUpToDate());
  // LoadXML empties the record, and with no files listed nothing can be out of date.
  p->LoadXML(W(Xsl("")));
  EXPECT_TRUE(p->IsUpToDate());
  EXPECT_TRUE(FilesOf(p).empty());
}

TEST(XSLProc, ProcessStartsAtTheCurrentNodeBelowTheRoot) {
  Proc p = MakeCom<TXSLProc>();
  p->LoadXML(W(Xsl(std::string(kText) + "<xsl:template match=\"/\">DOC</xsl:template>"
                                        "<xsl:template match=\"*\"><xsl:value-of select=\"name()\"/>:"
                                        "<xsl:value-of select=\"count(/r/*)\"/></xsl:template>")));
  Cursor c = Load(u"<r><a><b/></a><c/></r>");
  EXPECT_EQ(p->Process((c).get()), u"DOC");  // standing on the root element
  Cursor a = c->Select(u"a");
  EXPECT_EQ(p->Process((a).get()), u"a:2");
  EXPECT_EQ(p->Process((a->Select(u"b")).get()), u"b:2");
  // No cursor at all gives an empty text, while a cursor without a document is an error.
  EXPECT_EQ(p->Process(nullptr), u"");
  Cursor none = MakeCom<TXMLCursor>();
  EXPECT_EQ(MessageOf([&] { p->Process((none).get()); }),
            u"TXSLProc.Process - XSL processing - \r\nThe cursor has no current node.");
  // A second stylesheet replaces the first.
  p->LoadXML(W(Xsl(std::string(kText) + "<xsl:template match=\"/\">SECOND</xsl:template>")));
  EXPECT_EQ(p->Process((c).get()), u"SECOND");
}

TEST(XSLProc, OutputsComeBackWithoutTheUtf16Meta) {
  // One cursor serves all rows, each with a processor of its own.
  Cursor c = Load(u"<r>x</r>");
  // The META row uses text output, which shows that the removal works on the finished text
  // whatever the output method. The HTML row expects a head without any META.
  struct Case {
    std::string body;
    std::u16string_view expected;
  } cases[] = {
      {"<xsl:output method=\"html\"/><xsl:template match=\"/\"><html><head><title>t</title></head></html>"
       "</xsl:template>",
       u"<html><head>\n<title>t</title>\n</head></html>\n"},
      {"<xsl:output method=\"xml\" indent=\"no\"/><xsl:template match=\"/\"><o><xsl:value-of select=\"r\"/></o>"
       "</xsl:template>",
       u"<o>x</o>"},
      {std::string(kText) + "<xsl:template match=\"/\">A<xsl:value-of select=\"r\"/></xsl:template>", u"Ax"},
      // The platform's META text is removed once; a later one stays.
      {std::string(kText) +
           "<xsl:template match=\"/\">&lt;META http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-16\"&gt;"
           "|&lt;META http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-16\"&gt;</xsl:template>",
       u"|<META http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-16\">"},
  };
  for (auto& k : cases) {
    Proc p = MakeCom<TXSLProc>();
    p->LoadXML(W(Xsl(k.body)));
    EXPECT_EQ(p->Process((c).get()), k.expected) << k.body;
  }
}

// Covers errors at each stage: a file that does not parse, a bad expression found while loading, a
// stylesheet that stops itself while running, and a processor that was never loaded.
TEST(XSLProc, FailedLoadKeepsTheObjectUsable) {
  WideString f = Folder("retry");
  Proc p = MakeCom<TXSLProc>();
  WriteFile(f + u"\\main.xsl", "<xsl:stylesheet");
  EXPECT_NE(MessageOf([&] { p->Load(f + u"\\main.xsl"); }).find(u"Error "), WideString::npos);
  WriteFile(f + u"\\main.xsl", Xsl(std::string(kText) + "<xsl:template match=\"/\">fixed</xsl:template>"));
  // There is no second Load here. The processor still knows the path from the failed one and loads
  // the corrected file when Process needs it.
  EXPECT_EQ(p->Process((Load(u"<r/>")).get()), u"fixed");
  // Compile and run-time errors of the engine.
  WriteFile(f + u"\\bad.xsl", Xsl("<xsl:template match=\"/\"><xsl:value-of select=\"((\"/></xsl:template>"));
  // The broken XPath "((" is already reported by Load, before any document is processed.
  Proc q = MakeCom<TXSLProc>();
  EXPECT_NE(MessageOf([&] { q->Load(f + u"\\bad.xsl"); }).find(u"TXSLProc.Load - " + f + u"\\bad.xsl\r\n"),
            WideString::npos);
  q->LoadXML(W(Xsl("<xsl:template match=\"/\"><xsl:message terminate=\"yes\">halt</xsl:message></xsl:template>")));
  WideString m = MessageOf([&] { q->Process((Load(u"<r/>")).get()); });
  // 38 is the length of the prefix with its CR and LF; the engine's own text follows it.
  EXPECT_EQ(m.substr(0, 38), u"TXSLProc.Process - XSL processing - \r\n");
  EXPECT_NE(m.find(u"halt"), WideString::npos) << U8(m);
  Proc never = MakeCom<TXSLProc>();
  // Process tries to load first, so the message nests two prefixes, 38 and 18 characters long, the
  // second with an empty path.
  EXPECT_EQ(MessageOf([&] { never->Process((Load(u"<r/>")).get()); }).substr(0, 56),
            u"TXSLProc.Process - XSL processing - \r\nTXSLProc.Load - \r\n");
  EXPECT_EQ(MessageOf([&] { never->LoadXML(u"<!-- none -->"); }).substr(0, 20), u"TXSLProc.LoadXML - E");
}

// Four threads run 50 transformations each on one processor. Each has a cursor and document of its
// own, so a result mixed up between threads, such as "1x" in thread 0, is counted as wrong.
TEST(XSLProc, ConcurrentProcessCallsShareOneObject) {
  Proc p = MakeCom<TXSLProc>();
  p->LoadXML(W(Xsl(std::string(kText) + "<xsl:template match=\"/\"><xsl:for-each select=\"r/i\">"
                                        "<xsl:value-of select=\".\"/></xsl:for-each></xsl:template>")));
  std::vector<std::thread> threads;
  // The threads only count their failures, and the one check runs after the joins.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      Cursor c = Load(u"<r><i>" + IntToStrW(t) + u"</i><i>x</i></r>");
      for (int i = 0; i < 50; ++i)
        if (p->Process((c).get()) != IntToStrW(t) + u"x") ++wrong;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// The text in UTF-8 is Process's text in UTF-8: with HTML, XML and text
// output, non-ASCII characters, the UTF-16 META taken out (once, also
// beside characters around it), and the same failures.
TEST(XSLProc, TheTextInUtf8IsTheTextOfProcess) {
  Cursor c = Load(u"<r>é ✓ 😀</r>");
  const std::string meta = "&lt;META http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-16\"&gt;";
  // In the third body é and ü stand on either side of the first META. Each is one code unit in
  // UTF-16 but two bytes in UTF-8, so a position counted in one form would cut the other in the
  // wrong place.
  const std::string bodies[] = {
      "<xsl:output method=\"html\"/><xsl:template match=\"/\"><html><head><title><xsl:value-of select=\"r\"/>"
      "</title></head></html></xsl:template>",
      "<xsl:output method=\"xml\" indent=\"no\"/><xsl:template match=\"/\"><o><xsl:value-of select=\"r\"/></o>"
      "</xsl:template>",
      std::string(kText) + "<xsl:template match=\"/\">é" + meta + "ü|" + meta + "<xsl:value-of select=\"r\"/>" +
          "</xsl:template>",
      std::string(kText) + "<xsl:template match=\"/\"></xsl:template>",
  };
  for (const std::string& body : bodies) {
    Proc p = MakeCom<TXSLProc>();
    p->LoadXML(W(Xsl(body)));
    const WideString text = p->Process(c.get());
    // Process is the reference, so this checks that the two agree and not what the text is.
    EXPECT_EQ(p->ProcessUtf8(c.get()), U8(text)) << body;
  }
  Proc p = MakeCom<TXSLProc>();
  // No stylesheet is loaded yet, and the null cursor still gives an empty text instead of a load
  // error.
  EXPECT_EQ(p->ProcessUtf8(nullptr), "");
  Cursor none = MakeCom<TXMLCursor>();
  p->LoadXML(W(Xsl(std::string(kText) + "<xsl:template match=\"/\">x</xsl:template>")));
  EXPECT_EQ(MessageOf([&] { p->ProcessUtf8(none.get()); }), MessageOf([&] { p->Process(none.get()); }));
  Proc never = MakeCom<TXSLProc>();
  // Comparing whole messages means that ProcessUtf8 must report under the same prefixes as
  // Process.
  EXPECT_EQ(MessageOf([&] { never->ProcessUtf8(c.get()); }), MessageOf([&] { never->Process(c.get()); }));
}
