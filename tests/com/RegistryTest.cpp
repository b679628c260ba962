// The class registry: outside objects from a shared library, in-process classes.
#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <fstream>

#include "platform/com/AutoObject.h"
#include "platform/com/ComRegistry.h"
#include "platform/com/DAC.h"
#include "platform/com/StdXML.h"
#include "tests/common/ComClasses.h"

namespace {

// These two IDs must equal the ones TestComponentFactory compares against; with a differing ID the
// factory answers REGDB_E_CLASSNOTREG.
constexpr TCLSID kEchoClass = GUIDOf("{6E0B5D11-3C1A-4B8E-9F0D-1A2B3C4D5E01}");
constexpr TCLSID kDatabaseClass = GUIDOf("{6E0B5D11-3C1A-4B8E-9F0D-1A2B3C4D5E02}");

// Gives each test a fresh ComClasses.xml in a folder of its own and points the registry at it,
// then undoes both.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID keeps test processes that run at the same time out of each other's folder.
    folder_ = std::filesystem::path(TAVRIK_BINARY_DIR) / ("registry_test-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder_);
    std::string lib = std::string(TAVRIK_BINARY_DIR) + "/bin/libtavrik_testcomponent.so";
    // The first two entries can be created. The last two resolve by name but must fail on
    // creation: one names a library that does not exist, the other a symbol the component library
    // does not define.
    testsupport::WriteComClasses(
        folder_, {{"Tavrik.TestEcho", GUIDToUtf8(kEchoClass), lib, "TestComponentFactory"},
                  {"Tavrik.TestDatabase", GUIDToUtf8(kDatabaseClass), lib, "TestComponentFactory"},
                  {"Tavrik.Missing", "{6E0B5D11-3C1A-4B8E-9F0D-1A2B3C4D5E03}", "no-such-library.so", "F"},
                  {"Tavrik.NoFactory", "{6E0B5D11-3C1A-4B8E-9F0D-1A2B3C4D5E04}", lib, "NoSuchSymbol"}});
    SetComRegistryFile(Utf8ToWide((folder_ / "ComClasses.xml").string()));
  }
  void TearDown() override {
    // The registry is turned away from the file before the folder is deleted.
    SetComRegistryFile({});
    std::filesystem::remove_all(folder_);
  }
  // The temporary stream is closed at the end of the statement, so the new content is in the file
  // when Write returns.
  void Write(const std::string& text) { std::ofstream((folder_ / "ComClasses.xml").string(), std::ios::trunc) << text; }
  std::filesystem::path folder_;
};

TEST_F(Registry, OutsidePlainObject) {
  // The ProgID is registered as "Tavrik.TestEcho"; the lower-case spelling checks that lookup
  // ignores case.
  TComPtr<IXMLCOMApp> app = CreateComObject(ProgIDToClassID(u"tavrik.testecho")).As<IXMLCOMApp>();
  ASSERT_TRUE(app);
  EXPECT_EQ(app->Execute(u"hello"), u"echo:hello");
  // A plain call lets the exception pass with its class.
  EXPECT_THROW(app->Execute(u"fail"), EConvertError);
}

TEST_F(Registry, OutsideDualObjectByNameAndThroughItsInterface) {
  TComPtr<IDispatch> disp = CreateOleObject(u"Tavrik.TestDatabase");
  ASSERT_TRUE(disp);
  // The member name is found regardless of case as well. GetTableNames returns the stored
  // parameters, so the next line shows that the argument arrived.
  DispCall(disp.get(), u"setparams", {u"Server=x"});
  EXPECT_EQ(DispCall(disp.get(), u"GetTableNames").ToString(), u"Server=x");
  TComPtr<IDacDatabase> db = disp.As<IDacDatabase>();
  ASSERT_TRUE(db);
  // Empty parameters make Open throw. Through the dual interface the error arrives as
  // EOleException, and its message lacks the final period of the text thrown in the component.
  db->SetParams(u"");
  try {
    db->Open();
    FAIL();
  } catch (const EOleException& e) {
    EXPECT_EQ(e.Message(), u"TTestDatabase.Open - no server");
  }
  // Open throws before it sets the connected flag, so the object must still report itself closed.
  EXPECT_FALSE(db->GetConnected());
}

TEST_F(Registry, Failures) {
  struct Case {
    const char16_t* progID;
    HRESULT code;
  };
  const Case cases[] = {
      {u"Tavrik.Unknown", CO_E_CLASSSTRING},
      {u"Tavrik.Missing", REGDB_E_CLASSNOTREG},
      {u"Tavrik.NoFactory", REGDB_E_CLASSNOTREG},
  };
  for (const Case& c : cases) {
    try {
      CreateOleObject(c.progID);
      // ADD_FAILURE lets the loop go on to the remaining cases, where FAIL would leave the test.
      ADD_FAILURE() << U8(c.progID);
    } catch (const EOleSysError& e) {
      EXPECT_EQ(e.ErrorCode, c.code) << U8(c.progID);
      EXPECT_EQ(e.Message(), HResultMessage(c.code));
    }
  }
  // The echo object has no IDispatch.
  try {
    CreateOleObject(u"Tavrik.TestEcho");
    FAIL();
  } catch (const EOleSysError& e) {
    EXPECT_EQ(e.ErrorCode, E_NOINTERFACE);
  }
}

TEST_F(Registry, FileChangesAreSeen) {
  TComClassEntry entry;
  EXPECT_TRUE(FindComClass(u"Tavrik.TestEcho", entry));
  Write("<ComClasses/>");
  // The rewrite may fall within the same timestamp step as the first write, so the time is moved
  // five seconds ahead to make the two differ.
  std::filesystem::last_write_time(folder_ / "ComClasses.xml",
                                   std::filesystem::file_time_type::clock::now() + std::chrono::seconds(5));
  EXPECT_FALSE(FindComClass(u"Tavrik.TestEcho", entry));
}

// Creates the object for whatever class ID it is registered under and hands out the interface
// asked for. The local pointer keeps the object alive during QueryInterface; when it goes out of
// scope, the caller's reference is the one that remains, or the object is freed if the query
// failed.
HRESULT LocalFactory(const TCLSID*, const TIID* iid, void** out) {
  struct TLocal : TComObject<IXMLCOMApp> {
    WideString Execute(const WideString& r) override { return r + u"!"; }
  };
  TComPtr<IUnknown> obj(static_cast<IUnknown*>(new TLocal()));
  return obj->QueryInterface(*iid, out);
}

TEST_F(Registry, InProcessClasses) {
  constexpr TCLSID local = GUIDOf("{6E0B5D11-3C1A-4B8E-9F0D-1A2B3C4D5E10}");
  RegisterComClass(u"Tavrik.Local", local, &LocalFactory);
  EXPECT_EQ(CreateComObject(ProgIDToClassID(u"TAVRIK.LOCAL")).As<IXMLCOMApp>()->Execute(u"a"), u"a!");
  // Removing the class keeps it from later tests in this process, and the name must then stop
  // resolving.
  UnregisterComClass(local);
  EXPECT_THROW(ProgIDToClassID(u"Tavrik.Local"), EOleSysError);
}

}  // namespace
