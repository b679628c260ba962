#include "script_engine/XMLDocument.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "foundation/Files.h"
#include "foundation/XSLProc.h"
#include "platform/win/Paths.h"

namespace {

namespace fs = std::filesystem;

// A fresh folder per test, named in Windows form.
class XMLDocumentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(::testing::TempDir()) /
            ("xmldoc_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // The Windows name of a file of the folder ("sub/B.xml" allowed).
  WideString Name(const std::string& relative) const { return win::UnmapPath((root_ / relative).string()); }
  WideString Folder() const { return win::UnmapPath(root_.string()); }

  WideString Write(const std::string& relative, const std::string& xml) {
    fs::path p = root_ / relative;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << xml;
    return Name(relative);
  }

  // Moves a file's write time forward, as an edit would.
  void Touch(const std::string& relative) {
    fs::path p = root_ / relative;
    fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(10));
    ForgetFileAges();  // the next check sees the edit at once
  }

  static WideString Xml(TXMLDocument& doc) { return TrimW(doc.Document->GetNodeXML()); }
  static WideString LoadedXml(const WideString& fileName) {
    TXMLDocument doc;
    doc.LoadXMLFile(fileName);
    return Xml(doc);
  }

  // The message of LoadXMLFile's failure.
  static WideString Failure(TXMLDocument& doc, const WideString& fileName) {
    try {
      doc.LoadXMLFile(fileName);
    } catch (const Exception& e) {
      return e.Message();
    }
    ADD_FAILURE() << "no failure";
    return {};
  }

  fs::path root_;
};

std::string Import(const std::string& href, const std::string& nodePath, const std::string& tag = "NodePath") {
  return "<Import><HRef>" + href + "</HRef><" + tag + ">" + nodePath + "</" + tag + "></Import>";
}

TEST_F(XMLDocumentTest, FileWithoutImportsLoadsUnchanged) {
  WideString a = Write("A.xml", "<Root><import><HRef>x.xml</HRef></import><Item a=\"1\">t</Item></Root>");
  TXMLDocument doc;
  doc.LoadXMLFile(a);
  EXPECT_EQ(doc.Document->GetName(), u"Root");
  EXPECT_EQ(Xml(doc), u"<Root><import><HRef>x.xml</HRef></import><Item a=\"1\">t</Item></Root>");
}

TEST_F(XMLDocumentTest, ImportIsReplacedBySelectedNodesInOrder) {
  Write("Parts.xml", "<Parts><x>1</x><y/><x>2</x><x>3</x></Parts>");
  struct Case {
    const char* what;
    std::string import;
    const char16_t* expected;
  } cases[] = {
      {"relative NodePath", Import("Parts.xml", "x"), u"<Root><A/><x>1</x><x>2</x><x>3</x><B/></Root>"},
      {"absolute NodePath", Import("Parts.xml", "/Parts/y"), u"<Root><A/><y/><B/></Root>"},
      {"Select when NodePath is blank",
       "<Import><HRef>Parts.xml</HRef><NodePath> </NodePath><Select>y</Select></Import>", u"<Root><A/><y/><B/></Root>"},
      {"nothing selected: the Import stays, its children unvisited",
       "<Import><HRef>Parts.xml</HRef><NodePath>none</NodePath>" + Import("Missing.xml", "*") + "</Import>",
       u"<Root><A/><Import><HRef>Parts.xml</HRef><NodePath>none</NodePath><Import><HRef>Missing.xml</HRef>"
       u"<NodePath>*</NodePath></Import></Import><B/></Root>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(LoadedXml(Write("A.xml", "<Root><A/>" + c.import + "<B/></Root>")), c.expected);
  }
}

TEST_F(XMLDocumentTest, NestedImportsResolveAgainstTheImportedFilesFolder) {
  Write("C.xml", "<C><Wrong/></C>");
  Write("sub/C.xml", "<C><Right/></C>");
  Write("sub/B.xml", "<B><Keep/>" + Import("C.xml", "*") + "</B>");
  WideString a = Write("A.xml", "<A><Deep><Before/>" + Import("sub/B.xml", "*") + "</Deep></A>");
  TXMLDocument doc;
  doc.LoadXMLFile(a);
  EXPECT_EQ(Xml(doc), u"<A><Deep><Before/><Keep/><Right/></Deep></A>");
  // Every file read is listed, the main file first.
  ASSERT_EQ(doc.Files().Count(), 3);
  EXPECT_EQ(doc.Files().Get(0), a);
  EXPECT_EQ(doc.Files().Get(1), Name("sub/B.xml"));
  EXPECT_EQ(doc.Files().Get(2), Name("sub/C.xml"));
}

TEST_F(XMLDocumentTest, SelectedImportElementsAreExpandedBeforeTheyAreCopied) {
  Write("C.xml", "<C><One/><Two/></C>");
  Write("B.xml", "<B>" + Import("C.xml", "*") + "</B>");
  EXPECT_EQ(LoadedXml(Write("A.xml", "<A>" + Import("B.xml", "/B/Import") + "</A>")), u"<A><One/><Two/></A>");
}

TEST_F(XMLDocumentTest, RootImportGivesTheImportedRoot) {
  Write("B.xml", "<Wrapper><Real><v>1</v></Real></Wrapper>");
  WideString a = Write("A.xml", Import("B.xml", "Real"));
  TXMLDocument doc;
  doc.LoadXMLFile(a);
  EXPECT_EQ(doc.Document->GetName(), u"Real");
  EXPECT_EQ(doc.Document->GetValue(u"v"), u"1");
}

TEST_F(XMLDocumentTest, MissingMainFile) {
  TXMLDocument doc;
  WideString missing = Name("Nothing.xml");
  EXPECT_EQ(Failure(doc, missing), u"TXMLDocument.LoadXMLFile\r\nFile not found - FileName=" + missing);
}

TEST_F(XMLDocumentTest, ImportWithoutHRef) {
  WideString a = Write("A.xml", "<A><Import><NodePath>/x</NodePath></Import></A>");
  TXMLDocument doc;
  EXPECT_EQ(Failure(doc, a),
            u"TXMLDocument.LoadXMLFile\r\n"
            u"TXMLDocument.ParseToImport - FileName: " +
                a +
                u" HRef:  NodePath: /x\r\n"
                u"Missing HRef value in <Import> element in file \"" +
                a + u"\".");
}

TEST_F(XMLDocumentTest, FailuresOfNestedImportsCarryOneLinePerLevel) {
  WideString b = Write("sub/B.xml", "<B>" + Import("Gone.xml", "*") + "</B>");
  WideString a = Write("A.xml", "<A>" + Import("sub/B.xml", "*") + "</A>");
  TXMLDocument doc;
  WideString message = Failure(doc, a);
  WideString head =
      u"TXMLDocument.LoadXMLFile\r\n"
      u"TXMLDocument.ParseToImport - FileName: " +
      a + u" HRef: " + b +
      u" NodePath: *\r\n"
      u"TXMLDocument.ParseToImport - FileName: " +
      b + u" HRef: " + Name("sub/Gone.xml") + u" NodePath: *\r\n";
  EXPECT_EQ(message.substr(0, head.size()), head) << WideToUtf8(message);
  // Then the cursor's own message for the missing file.
  EXPECT_NE(message.find(u"TXMLCursor.Load FileName[" + Name("sub/Gone.xml") + u"] does not exists"), WideString::npos)
      << WideToUtf8(message);
}

TEST_F(XMLDocumentTest, BrokenImportedFilesAndPathsFailWithTheCursorsMessage) {
  Write("Bad.xml", "<Bad><unclosed></Bad>");
  Write("Good.xml", "<Good/>");
  const std::pair<const char*, std::string> cases[] = {
      {"not well-formed", Import("Bad.xml", "*")},
      {"bad XPath", Import("Good.xml", "][")},
      {"blank NodePath and Select", Import("Good.xml", "")},
  };
  for (const auto& [what, import] : cases) {
    SCOPED_TRACE(what);
    WideString a = Write("A.xml", "<A>" + import + "</A>");
    TXMLDocument doc;
    WideString message = Failure(doc, a);
    EXPECT_EQ(message.rfind(u"TXMLDocument.LoadXMLFile\r\nTXMLDocument.ParseToImport - FileName: " + a, 0), 0u)
        << WideToUtf8(message);
    EXPECT_GT(message.size(), message.find(u"NodePath: ") + 12);
  }
}

TEST_F(XMLDocumentTest, ImportCyclesAreRefused) {
  Write("B.xml", "<B>" + Import("A.xml", "*") + "</B>");
  WideString a = Write("A.xml", "<A>" + Import("B.xml", "*") + "</A>");
  WideString self = Write("Self.xml", "<S>" + Import("./SELF.xml", "*") + "</S>");
  TXMLDocument doc;
  WideString message = Failure(doc, a);
  EXPECT_NE(message.find(u"Cyclic <Import> of file \"" + a + u"\" in file \"" + Name("B.xml") + u"\"."),
            WideString::npos)
      << WideToUtf8(message);
  EXPECT_NE(Failure(doc, self).find(u"Cyclic <Import>"), WideString::npos);
  // The same file imported twice side by side is no cycle.
  Write("Leaf.xml", "<L><v/></L>");
  WideString twice = Write("Twice.xml", "<T>" + Import("Leaf.xml", "*") + Import("Leaf.xml", "*") + "</T>");
  doc.LoadXMLFile(twice);
  EXPECT_EQ(Xml(doc), u"<T><v/><v/></T>");
}

TEST_F(XMLDocumentTest, AllowedFolderConfinesEveryFile) {
  Write("outside/Secret.xml", "<Secret><pw>x</pw></Secret>");
  WideString a = Write("app/A.xml", "<A>" + Import("../outside/Secret.xml", "*") + "</A>");
  WideString inside = Write("app/In.xml", "<A>" + Import("sub/../B.xml", "*") + "</A>");
  Write("app/B.xml", "<B><ok/></B>");

  TXMLDocument doc;
  doc.AllowedFolder = Name("app");
  WideString message = Failure(doc, a);
  EXPECT_NE(message.find(u"File outside the allowed folder - FileName=" + Name("app") + u"\\..\\outside\\Secret.xml"),
            WideString::npos)
      << WideToUtf8(message);
  EXPECT_EQ(Failure(doc, Name("outside/Secret.xml")),
            u"TXMLDocument.LoadXMLFile\r\nFile outside the allowed folder - FileName=" + Name("outside/Secret.xml"));
  doc.LoadXMLFile(inside);
  EXPECT_EQ(Xml(doc), u"<A><ok/></A>");
  // Without a folder the files are trusted.
  EXPECT_EQ(LoadedXml(a), u"<A><pw>x</pw></A>");
}

TEST_F(XMLDocumentTest, ReloadsWhenTheAgeOfAnyFileChanges) {
  Write("sub/C.xml", "<C><v>1</v></C>");
  Write("sub/B.xml", "<B>" + Import("C.xml", "*") + "</B>");
  WideString a = Write("A.xml", "<A>" + Import("sub/B.xml", "*") + "</A>");
  TXMLDocument doc;
  EXPECT_FALSE(doc.IsUpToDate());
  doc.LoadXMLFile(a);
  EXPECT_TRUE(doc.IsUpToDate());
  EXPECT_FALSE(doc.ReloadIfChanged());
  TComPtr<IXMLCursor> before = doc.Document;

  Write("sub/C.xml", "<C><v>2</v></C>");
  Touch("sub/C.xml");
  CheckFileAge = false;
  EXPECT_TRUE(doc.IsUpToDate());
  CheckFileAge = true;
  EXPECT_FALSE(doc.IsUpToDate());
  EXPECT_TRUE(doc.ReloadIfChanged());
  EXPECT_EQ(Xml(doc), u"<A><v>2</v></A>");
  EXPECT_TRUE(doc.IsUpToDate());
  // A document handed out before the reload is left as it was.
  EXPECT_EQ(TrimW(before->GetNodeXML()), u"<A><v>1</v></A>");

  // A file that is gone counts as changed.
  fs::remove(root_ / "sub" / "C.xml");
  ForgetFileAges();
  EXPECT_FALSE(doc.IsUpToDate());
}

}  // namespace
