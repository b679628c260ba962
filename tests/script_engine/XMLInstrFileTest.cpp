// File, FileExtract and FileBatch run in grams against files of a
// temporary application folder.
#include <atomic>
#include <filesystem>
#include <thread>

#include "FileInstrTestSupport.h"
#include "script_engine/XMLInstrFile.h"

using Lines = std::vector<std::string>;

namespace {

using FileTest = FileGramTest;

// UTF-16LE with its byte-order mark.
std::string Utf16File(std::u16string_view text) {
  // Neither byte of the mark is zero, so building the string from a literal keeps both. The zero
  // high bytes of plain letters are added one char at a time and survive too.
  std::string bytes = "\xFF\xFE";
  for (char16_t c : text) {
    bytes += char(c & 0xFF);
    bytes += char(c >> 8);
  }
  return bytes;
}

// The sub-folder is the number in the file name modulo mod: 12345 % 100 = 45, and a bare 7 without
// an extension also counts. A name such as abc or -1 is not taken as a number and its path comes
// back unchanged. The inserted separator is a backslash even when the folder part uses forward
// slashes.
TEST(FileHashing, NumberedFilesGoToTheirSubFolder) {
  struct Case {
    const char16_t* path;
    int32_t mod;
    const char16_t* hashed;
  } cases[] = {
      {u"C:\\data\\12345.xml", 100, u"C:\\data\\45\\12345.xml"}, {u"C:\\data\\abc.xml", 100, u"C:\\data\\abc.xml"},
      {u"C:\\data\\-1.xml", 100, u"C:\\data\\-1.xml"},           {u"C:\\data\\7", 10, u"C:\\data\\7\\7"},
      {u"C:/data/123.txt", 10, u"C:/data/3\\123.txt"},
  };
  for (const Case& c : cases) EXPECT_EQ(HashFilePath(c.path, c.mod), c.hashed) << U8s(c.path);
  // A mod of 0 is refused even for abc.xml, a name that has no number to divide.
  EXPECT_THROW(HashFilePath(u"C:\\data\\abc.xml", 0), Exception);
}

// An entity becomes one blank and is matched in any case, while blanks already there stay: "a
// &lt;b" turns into a, two blanks, b. The second line shows an apostrophe and an @ each becoming
// an underscore.
TEST(FileContentIndex, EntitiesBecomeSpacesAndAccentsGo) {
  EXPECT_EQ(ContentIndexText(u"a &lt;b&gt; \u00e9"), u"a  b  e");
  EXPECT_EQ(ContentIndexText(u"&LT;x&Gt; l'@"), u" x  l__");
}

TEST_F(FileTest, LoadToTheContextReadsBothEncodingsAndAMissingFileAsEmpty) {
  Write("XML/wide.txt", Utf16File(u"caf\u00e9 \u20ac"));
  Write("XML/ansi.txt", "caf\xe9");
  Prepare(
      uR"(<Gram>
    <File Name="W" Method="load" FileName="wide.txt" FieldName="Wide"/>
    <File Name="A" Method="LOAD" FileName="ansi.txt" FieldName="Ansi"><Seen/></File>
    <File Name="M" Method="Load" FileName="missing.txt" FieldName="Missing"/>
  </Gram>)");
  // The old value has to be overwritten; if a missing file left the field alone, "old" would
  // remain and the check below would fail.
  Context()->SetValue(u"Missing", u"old");
  // The capture must exist before Run, because the trace lines checked below are written while the
  // gram runs.
  TraceCapture trace(dir);
  EXPECT_EQ(Run(), "");
  EXPECT_EQ(Context()->GetValue(u"Wide"), u"caf\u00e9 \u20ac");
  EXPECT_EQ(Context()->GetValue(u"Ansi"), u"caf\u00e9");
  // The index check tells an entry holding empty text from an entry that was removed, which would
  // yield "absent" and fail.
  EXPECT_EQ(Context()->IndexOf(u"Missing") >= 0 ? Context()->GetValue(u"Missing") : u"absent", u"");
  EXPECT_TRUE(trace.Has(u"Loading file: " + Name("XML/wide.txt")));
  EXPECT_TRUE(trace.Has(u"File 2 File not found: " + Name("XML/missing.txt")));
  // Only the second File has a Seen child, so exactly one line shows that its children ran after
  // the load.
  EXPECT_EQ(Steps(), (Lines{"seen:/"}));
}

TEST_F(FileTest, LoadToACursorOrTheOutput) {
  Write("XML/list.xml", "<List><Item>1</Item><Item>2</Item></List>");
  Prepare(
      uR"(<Gram>
    <File Name="C" Method="LOAD" FileName="list.xml" Destination="XMLCURSOR" FieldName="Doc"/>
    <File Name="S" Method="LOAD" FileName="list.xml" Destination="xmlcursor" FieldName="Second" Select="Item[2]"/>
    <File Name="O" Method="LOAD" FileName="list.xml" Destination="OUTPUT" Select="Item"/>
    <File Name="E" Method="LOAD" FileName="none.xml" Destination="XMLCURSOR" FieldName="Empty"/>
    <File Name="N" Method="LOAD" FileName="list.xml" Destination="NOWHERE" FieldName="X"/>
  </Gram>)");
  EXPECT_EQ(Run(), "");
  EXPECT_EQ(Xml(Context()->GetCursor(u"Doc")), u"<List><Item>1</Item><Item>2</Item></List>");
  // With Select the stored cursor stands on the chosen node itself, so "." reads the text of the
  // second Item and not that of the list.
  EXPECT_EQ(Context()->GetCursor(u"Second")->GetValue(u"."), u"2");
  // For OUTPUT the selected nodes are appended below the output's root; without their List parent,
  // both matches of Item arrive in file order.
  EXPECT_EQ(Xml(output), u"<Output><Item>1</Item><Item>2</Item></Output>");
  // A missing file still stores a cursor, an empty one, so a script that asks for it gets an
  // object and not null.
  ASSERT_TRUE(Context()->GetCursor(u"Empty"));
  EXPECT_TRUE(IsEmpty(Context()->GetCursor(u"Empty")));
  // An unknown Destination is no error: the run succeeds and nothing is stored under the field
  // name.
  EXPECT_FALSE(Context()->GetCursor(u"X"));
}

TEST_F(FileTest, TheXMLCacheServesAFileUntilItChanges) {
  Write("XML/list.xml", "<List><Item>1</Item></List>");
  Prepare(
      u"<Gram><File Name=\"C\" Method=\"LOAD\" FileName=\"list.xml\" Destination=\"XMLCURSOR\" FieldName=\"Doc\"/>"
      u"<File Name=\"U\" Method=\"LOAD\" FileName=\"list.xml\" Destination=\"XMLCURSOR\" FieldName=\"Own\" "
      u"Cached=\"false\"/></Gram>");
  EXPECT_EQ(Run(), "");
  const WideString path = Name("XML/list.xml");
  // Both instructions load the same file, yet there is one entry: it is keyed by the full path,
  // and the LOAD with Cached="false" adds none.
  EXPECT_EQ(Files().Cache->GetCount(), 1);
  // This reference keeps the first cached document alive through the whole test. Its address
  // therefore cannot be reused by a later parse, which is what makes the pointer comparisons below
  // reliable.
  TComPtr<IXMLCursor> cached;
  ASSERT_TRUE(Supports(Files().Cache->GetObject(path), cached));
  TComPtr<IXMLCursor> first = Context()->GetCursor(u"Doc");
  EXPECT_NE(first.get(), cached.get());  // a document of its own
  EXPECT_NE(Context()->GetCursor(u"Own").get(), cached.get());
  EXPECT_EQ(Xml(first), u"<List><Item>1</Item></List>");

  // What a request changes in its document reaches neither the cache nor the next LOAD.
  first->SetValue(u"Item", u"changed");
  EXPECT_EQ(Run(), "");
  EXPECT_EQ(Xml(cached), u"<List><Item>1</Item></List>");
  EXPECT_EQ(Context()->GetCursor(u"Doc")->GetValue(u"Item"), u"1");
  TComPtr<IXMLCursor> stillCached;
  ASSERT_TRUE(Supports(Files().Cache->GetObject(path), stillCached));
  EXPECT_EQ(stillCached.get(), cached.get());  // unchanged on disk: not parsed again

  // The new text is exactly as long as the old one, so the size cannot give the change away. Touch
  // follows the write for that reason, and the next run has to parse the file again.
  Write("XML/list.xml", "<List><Item>2</Item></List>");
  Touch("XML/list.xml");
  EXPECT_EQ(Run(), "");
  TComPtr<IXMLCursor> reloaded;
  ASSERT_TRUE(Supports(Files().Cache->GetObject(path), reloaded));
  EXPECT_NE(reloaded.get(), cached.get());
  EXPECT_EQ(Xml(Context()->GetCursor(u"Doc")), u"<List><Item>2</Item></List>");
}

// The LOAD runs first and puts the document into the cache, and FileBatch then writes Color into
// the same file. If it edited the cached document directly, the last check would find blue there.
TEST_F(FileTest, FileBatchWritesACopyOfTheCachedDocument) {
  Write("XML/settings.xml", "<Settings><Group><Color>red</Color></Group></Settings>");
  Prepare(
      u"<Gram><File Name=\"L\" Method=\"LOAD\" FileName=\"settings.xml\" Destination=\"OUTPUT\"/>"
      u"<FileBatch Name=\"B\" FileName=\"settings.xml\" Select=\"Group\"/></Gram>");
  Context()->SetValue(u"Color", u"blue");
  input = nullptr;
  EXPECT_EQ(Run(), "");
  EXPECT_NE(Read("XML/settings.xml").find("<Color>blue</Color>"), std::string::npos);
  TComPtr<IXMLCursor> cached;
  ASSERT_TRUE(Supports(Files().Cache->GetObject(Name("XML/settings.xml")), cached));
  EXPECT_EQ(Xml(cached), u"<Settings><Group><Color>red</Color></Group></Settings>");
}

// The Import element is replaced by the nodes that NodePath picks from the named file, so P ends
// up directly under Main with neither Part nor Import around it. The second LOAD also turns the
// cache off, so its result does not depend on what the first one loaded.
TEST_F(FileTest, ImportsAreExpandedUnlessSwitchedOff) {
  Write("XML/part.xml", "<Part><P>x</P></Part>");
  Write("XML/main.xml", "<Main><Import><HRef>part.xml</HRef><NodePath>P</NodePath></Import></Main>");
  Prepare(
      u"<Gram><File Name=\"I\" Method=\"LOAD\" FileName=\"main.xml\" Destination=\"XMLCURSOR\" FieldName=\"A\"/>"
      u"<File Name=\"R\" Method=\"LOAD\" FileName=\"main.xml\" Destination=\"XMLCURSOR\" FieldName=\"B\" "
      u"ProcessImports=\"False\" Cached=\"FALSE\"/></Gram>");
  EXPECT_EQ(Run(), "");
  EXPECT_EQ(Xml(Context()->GetCursor(u"A")), u"<Main><P>x</P></Main>");
  EXPECT_EQ(Context()->GetCursor(u"B")->GetValue(u"Import/HRef"), u"part.xml");
}

TEST_F(FileTest, SaveWritesTheSourceIntoAHashedFolder) {
  Prepare(
      uR"(<Gram>
    <File Name="T" Method="SAVE" FileName="Out\{$ID}.txt" FieldName="Text" HashLevel="1" HashMod="10"><Seen/></File>
    <File Name="A" Method="SAVE" FileName="Out\ansi.txt" FieldName="Index" Usage="contentindex" Unicode="false"/>
    <File Name="C" Method="SAVE" FileName="Out\cursor.xml" Source="XMLCURSOR" FieldName="Doc"/>
    <File Name="N" Method="SAVE" FileName="Out\none.xml" Source="XMLCURSOR" FieldName="NoDoc"/>
    <File Name="O" Method="SAVE" FileName="Out\output.xml" Source="OUTPUT" FieldName="X"/>
  </Gram>)");
  Context()->SetValue(u"ID", u"123");
  Context()->SetValue(u"Text", u"  hello \u20ac  ");
  Context()->SetValue(u"Index", u"a &lt;b&gt; \u00e9");
  TComPtr<IXMLCursor> doc(new TXMLCursor());
  doc->LoadXML(u"<Doc>d</Doc>");
  Context()->SetCursor(u"Doc", doc.get());
  // The OUTPUT source takes its content from this document, yet its File element carries a
  // FieldName, because a SAVE without one is refused.
  output->LoadXML(u"<Output><O/></Output>");
  EXPECT_EQ(Run(), "");
  // 123 % 10 = 3 gives the folder 3. Nothing in the test creates Out or Out/3, so SAVE has to make
  // them. The text is trimmed at both ends and, as Unicode is not given, written as UTF-16 with
  // its mark.
  EXPECT_EQ(Read("XML/Out/3/123.txt"), Utf16File(u"hello \u20ac"));
  // Usage="contentindex" passes the text through the same conversion as ContentIndexText before it
  // is written, here one byte per character.
  EXPECT_EQ(Read("XML/Out/ansi.txt"), "a  b  e");
  EXPECT_NE(Read("XML/Out/cursor.xml").find("<Doc>d</Doc>"), std::string::npos);
  // A cursor name that the context does not know writes no file and does not fail the run.
  EXPECT_FALSE(Exists("XML/Out/none.xml"));
  EXPECT_NE(Read("XML/Out/output.xml").find("<O/>"), std::string::npos);
}

TEST_F(FileTest, DeleteRemovesTheHashedFileAndIgnoresAMissingOne) {
  // 17 % 10 = 7 selects the folder. HashLevel is 2 on the first instruction and 1 on the second,
  // and both still mean this one file, a single folder deep.
  Write("Data/7/17.xml", "<x/>");
  Prepare(
      uR"(<Gram>
    <File Name="D" Method="DELETE" FileName="{$Dir}\{$ID}.xml" HashLevel="2" HashMod="10"><Seen/></File>
    <File Name="Again" Method="delete" FileName="{$Dir}\{$ID}.xml" HashLevel="1" HashMod="10"/>
  </Gram>)");
  Context()->SetValue(u"Dir", Name("Data"));
  Context()->SetValue(u"ID", u"17");
  EXPECT_EQ(Run(), "");
  EXPECT_FALSE(Exists("Data/7/17.xml"));
  EXPECT_EQ(Steps(), (Lines{"seen:/"}));
}

TEST_F(FileTest, DeleteFailsWhenTheFileIsThereAndStays) {
  // A folder under the file's name is there but cannot be deleted as a file, which forces the
  // failure without depending on permissions or locks.
  std::filesystem::create_directories(dir / "XML" / "folder.xml");
  Prepare(uR"(<Gram><File Name="D" Method="DELETE" FileName="folder.xml"><Seen/></File></Gram>)");
  std::string failure = Run();
  // Searching backwards from position 0 matches only at the start, so this is a prefix check;
  // whatever text follows the file name is left open.
  EXPECT_EQ(failure.rfind("TFile.DoProcess - Name=D\r\nCannot delete file " + U8s(Name("XML/folder.xml")), 0), 0u)
      << failure;
  EXPECT_TRUE(Exists("XML/folder.xml"));
  EXPECT_TRUE(Steps().empty());  // the children do not run

  // A name that expands to nothing names no file.
  gram->UnPrepare();
  Prepare(uR"(<Gram><File Name="D" Method="DELETE" FileName="{$Nothing}"><Seen/></File></Gram>)");
  EXPECT_EQ(Run(), "");
  // An empty name must not be resolved to the XML folder itself, so the folder is checked as well
  // as the empty failure message.
  EXPECT_TRUE(Exists("XML"));
}

// The first run starts without orders.xml and creates it. The second finds the ORDER with the key
// ID 5 and replaces its DATE in place.
TEST_F(FileTest, UpdateAppliesFragmentsToTheFileAfterTheChildren) {
  Prepare(
      uR"(<Gram><File Name="U" Method="UPDATE" FileName="orders.xml">
    <Fragments><Fragment><Name>ORDER</Name><Kind>DATASET</Kind><KeyField>ID</KeyField>
      <Fields><Field><Name>ID</Name></Field><Field><Name>DATE</Name></Field></Fields></Fragment></Fragments>
    <Seen/></File></Gram>)");
  Context()->SetValue(u"ORDER[0].ID", u"5");
  Context()->SetValue(u"ORDER[0].DATE", u"2004-01-01");
  EXPECT_EQ(Run(), "");
  EXPECT_NE(Read("XML/orders.xml").find("<ORDER><ID>5</ID><DATE>2004-01-01</DATE></ORDER>"), std::string::npos);
  Context()->SetValue(u"ORDER[0].DATE", u"2005-05-05");
  EXPECT_EQ(Run(), "");
  std::string text = Read("XML/orders.xml");
  EXPECT_NE(text.find("<DATE>2005-05-05</DATE>"), std::string::npos);
  // The old date has to be gone: if the second run had appended another ORDER instead of matching
  // the key, both dates would be in the file.
  EXPECT_EQ(text.find("2004-01-01"), std::string::npos);
}

// Each message is compared whole. The method is quoted in upper case (copy becomes COPY), a LOAD
// to OUTPUT needs no FieldName and so misses only its FileName, and the division by zero comes
// through without the instruction's name in front.
TEST_F(FileTest, RefusalsNameTheInstruction) {
  struct Case {
    const char16_t* element;
    const char* message;
  } cases[] = {
      {uR"(<File Name="F" Method="copy" FileName="a.txt"/>)", "TFile.DoProcess - Name=F - Undefined Method COPY"},
      {uR"(<File Name="F" FileName="a.txt"/>)",
       "TFile.DoProcess - Name=F - Undefined Method"},  // the status trims the blank
      {uR"(<File Name="F" Method="LOAD" FileName="a.txt"/>)", "TFile.DoProcess - Name=F - FieldName is undefined"},
      {uR"(<File Name="F" Method="LOAD" FieldName="X"/>)", "TFile.DoProcess - Name=F - FileName is undefined"},
      {uR"(<File Name="F" Method="LOAD" Destination="OUTPUT"/>)", "TFile.DoProcess - Name=F - FileName is undefined"},
      // SAVE checks the Destination too.
      {uR"(<File Name="F" Method="SAVE" FileName="a.txt" Source="OUTPUT"/>)",
       "TFile.DoProcess - Name=F - FieldName is undefined"},
      {uR"(<File Name="F" Method="SAVE" FileName="7.txt" FieldName="X" HashLevel="1" HashMod="0"/>)",
       "Division by zero"},
  };
  for (const Case& c : cases) {
    // This also runs before the first Prepare, so UnPrepare has to accept a gram that has nothing
    // prepared.
    gram->UnPrepare();
    Prepare(WideString(u"<Gram>") + c.element + u"</Gram>");
    EXPECT_EQ(Run(), c.message) << U8s(c.element);
  }
}

TEST_F(FileTest, APathBuiltFromValuesMustStayInTheApplicationFolders) {
  Write("Data/ok.txt", "fine");
  Prepare(
      u"<Gram><File Name=\"F\" Method=\"LOAD\" FileName=\"{$Dir}\\{$File}\" FieldName=\"Text\"/>"
      u"<File Name=\"D\" Method=\"DELETE\" FileName=\"{$Path}\"/></Gram>");
  // Path is not set yet, so the DELETE expands to an empty name and does nothing; in the loop only
  // the LOAD can fail.
  Context()->SetValue(u"Dir", Name("Data"));
  struct Case {
    const char16_t* file;
    bool allowed;
  } cases[] = {
      {u"ok.txt", true},
      {u"..\\..\\..\\etc\\passwd", false},
      {u"..\\ok.txt", true},  // the root folder holds the data folder
  };
  for (const Case& c : cases) {
    SetClientValue(u"File", c.file);
    // "..\ok.txt" leads to a file that does not exist, but a missing file loads as empty text. An
    // empty message therefore means just that the path was accepted.
    std::string failure = Run();
    if (c.allowed) {
      EXPECT_EQ(failure, "") << U8s(c.file);
    } else {
      // The message quotes the path as it was put together, with its ".." parts, and not the
      // resolved one.
      EXPECT_EQ(failure, "TFile.DoProcess - Name=F - The file " + U8s(Name("Data") + u"\\" + c.file) +
                             " lies outside the application's folders");
    }
  }
  Write("outside.txt", "keep");
  // With the root narrowed to XML, outside.txt is no longer below it. The failure names D, so the
  // LOAD before it still got through with Data/ok.txt: the data folder is accepted in its own
  // right.
  fileApp.RootDir = Name("XML");
  SetClientValue(u"File", u"ok.txt");
  // Path is set without a client mark, unlike File, and is checked all the same.
  Context()->SetValue(u"Path", Name("outside.txt"));
  EXPECT_NE(Run().find("TFile.DoProcess - Name=D - The file "), std::string::npos);
  EXPECT_TRUE(Exists("outside.txt"));
}

TEST_F(FileTest, FileExtractAppendsASelectionAndFailsOnAMissingFile) {
  Write("XML/list.xml", "<List><Item>1</Item><Item>2</Item></List>");
  Prepare(u"<Gram><FileExtract Name=\"X\" FileName=\"list.xml\" Select=\"Item[{$N}]\"><Seen/></FileExtract></Gram>");
  Context()->SetValue(u"N", u"2");
  EXPECT_EQ(Run(), "");
  EXPECT_EQ(Xml(output), u"<Output><Item>2</Item></Output>");
  EXPECT_TRUE(Steps().empty());  // no children run
  EXPECT_EQ(gram->Instructions().Items(0)->GetProcessStats()->Fetches, 1);

  gram->UnPrepare();
  Prepare(u"<Gram><FileExtract Name=\"X\" FileName=\"gone.xml\"/></Gram>");
  // Unlike a LOAD, which takes a missing file as empty, FileExtract fails. The first log line
  // comes from the inner step that opens the document and gives its full path.
  EXPECT_NE(Run(), "");
  Lines log = LogLines();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0], "TFileInstruction.GetDocument - " + U8s(Name("XML/gone.xml")));
}

TEST_F(FileTest, FileBatchWritesRequestValuesIntoTheFile) {
  Write("XML/settings.xml", "<Settings><Group><Color>red</Color><Size>1</Size></Group></Settings>");
  Prepare(u"<Gram><FileBatch Name=\"B\" FileName=\"settings.xml\" Select=\"Group\" Cache=\"false\"/></Gram>");
  Context()->SetValue(u"Color", u"blue");
  Context()->SetValue(u"Size", u"2");
  input = nullptr;  // no input node: the values come from the context
  EXPECT_EQ(Run(), "");
  std::string text = Read("XML/settings.xml");
  EXPECT_NE(text.find("<Color>blue</Color>"), std::string::npos);
  EXPECT_NE(text.find("<Size>2</Size>"), std::string::npos);

  input = TComPtr<IXMLCursor>(new TXMLCursor());
  input->LoadXML(u"<Input><Color>green</Color></Input>");
  EXPECT_EQ(Run(), "");
  text = Read("XML/settings.xml");
  EXPECT_NE(text.find("<Color>green</Color>"), std::string::npos);
  // Size is not in the input, and the context still holds 2, yet the file gets an empty Size. Once
  // there is an input node, it alone supplies the values, with no falling back to the context.
  EXPECT_NE(text.find("<Size/>"), std::string::npos);
}

// ---- concurrent runs ----------------------------------------------------------------------

// A gram of its own on the fixture's application (its own request and
// collection), for a second thread.
struct FileRig {
  FileRig(FileGramTest& test, const WideString& xml) {
    request = MakeCom<TXMLRequest>(nullptr, nullptr);
    collection = MakeCom<TFileTestCollection>(request.get());
    gram = new TXMLGram();
    gram->SetServiceName(u"Svc");
    gram->SetXMLPath(test.Name("XML"));
    root = TComPtr<IXMLCursor>(new TXMLCursor());
    root->LoadXML(xml);
    static_cast<IXMLGram2*>(gram)->Prepare(collection.get(), root.get());
  }
  // The gram is a plain pointer, so nothing else releases it. The destructor's body runs before
  // the members are destroyed, so the collection and the request still exist while the gram goes.
  ~FileRig() { gram->Free(); }
  IXMLContext* Context() const { return request->GetContext().get(); }
  // Each run gets new documents, so no output carries over. A failure is returned as text, because
  // an exception that leaves a thread's function would end the whole test program.
  std::string Run() {
    TComPtr<IXMLCursor> input(new TXMLCursor()), output(new TXMLCursor());
    input->LoadXML(u"<Input/>");
    output->LoadXML(u"<Output/>");
    try {
      static_cast<IXMLGram*>(gram)->Process(input.get(), output.get());
    } catch (const Exception& e) {
      return U8s(e.Message());
    }
    return {};
  }
  TComPtr<TXMLRequest> request;
  TComPtr<TFileTestCollection> collection;
  TXMLGram* gram = nullptr;
  TComPtr<IXMLCursor> root;
};

TEST_F(FileTest, AReaderNeverSeesAFileHalfWritten) {
  constexpr int kItems = 2000, kRuns = 300;
  std::string big = "<List>";
  for (int i = 0; i < kItems; ++i) big += "<Item>" + std::to_string(i) + "</Item>";
  big += "</List>";
  // The file, some 33 KB, has to exist before the reader starts: a missing one would load as an
  // empty cursor, whose 0 items would be counted as a partial read.
  Write("XML/big.xml", big);
  Prepare(uR"(<Gram><File Name="S" Method="SAVE" FileName="big.xml" Source="XMLCURSOR" FieldName="Doc"/></Gram>)");
  TComPtr<IXMLCursor> doc(new TXMLCursor());
  doc->LoadXML(Utf8ToWide(big));
  Context()->SetCursor(u"Doc", doc.get());
  // Cached="false" makes each run read the disk; an answer from the cache could hide a
  // half-written file.
  FileRig reader(*this,
                 uR"(<Gram><File Name="L" Method="LOAD" FileName="big.xml" Destination="XMLCURSOR"
      FieldName="Doc" Cached="false"/></Gram>)");
  std::atomic<int> writeFailures{0};
  std::thread writer([&] {
    for (int i = 0; i < kRuns; ++i)
      if (!Run().empty()) ++writeFailures;
  });
  int failures = 0, partial = 0;
  for (int i = 0; i < kRuns; ++i) {
    // A cut-off file can show in two ways, as a parse error, counted in failures, or as a document
    // with too few items, counted in partial.
    if (!reader.Run().empty()) ++failures;
    else if (reader.Context()->GetCursor(u"Doc")->Select(u"/List/Item")->GetCount() != kItems) ++partial;
  }
  // The writer uses the locals by reference, and its last save must be over before the counts are
  // read and the folder is listed.
  writer.join();
  EXPECT_EQ(writeFailures, 0);
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(partial, 0);
  for (const auto& entry : std::filesystem::directory_iterator(dir / "XML"))
    EXPECT_EQ(entry.path().filename(), "big.xml");  // no temporary file left behind
}

// The ids run from A0 to A99 and B0 to B99, so no update meets another's key and each adds one
// ORDER. If two runs read the file before either wrote it, one ORDER would be lost and the total
// would fall short of 200.
TEST_F(FileTest, ConcurrentUpdatesOfOneFileKeepEveryChange) {
  constexpr int kRuns = 100;
  const WideString xml =
      uR"(<Gram><File Name="U" Method="UPDATE" FileName="orders.xml">
    <Fragments><Fragment><Name>ORDER</Name><Kind>DATASET</Kind><KeyField>ID</KeyField>
      <Fields><Field><Name>ID</Name></Field></Fields></Fragment></Fragments></File></Gram>)";
  FileRig a(*this, xml), b(*this, xml);
  auto work = [](FileRig& rig, const char16_t* prefix, std::atomic<int>& failed) {
    for (int i = 0; i < kRuns; ++i) {
      rig.Context()->SetValue(u"ORDER[0].ID", prefix + IntToStrW(i));
      if (!rig.Run().empty()) ++failed;
    }
  };
  std::atomic<int> failed{0};
  // std::thread copies its arguments, and a copy cannot bind to the non-const references of work;
  // std::ref passes the rigs and the shared counter themselves.
  std::thread ta(work, std::ref(a), u"A", std::ref(failed)), tb(work, std::ref(b), u"B", std::ref(failed));
  ta.join();
  tb.join();
  EXPECT_EQ(failed, 0);
  TComPtr<IXMLCursor> result(new TXMLCursor());
  result->Load(Name("XML/orders.xml"));
  EXPECT_EQ(result->Select(u"//ORDER")->GetCount(), 2 * kRuns);
}

}  // namespace
