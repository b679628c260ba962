// The script host: loading code files into modules, running methods with
// framework objects, reloading changed files, its messages and the time
// limit from the initialization parameters.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include "foundation/Files.h"
#include "foundation/ServerServices.h"
#include "foundation/XMLContext.h"
#include "foundation/XSLProc.h"
#include "platform/win/Paths.h"
#include "script_engine/XMLScript.h"
#include "tests/common/Exceptions.h"

using testsupport::MessageOf;

namespace {

// Gives each test a script folder named after the test, so files left by one test cannot be picked
// up by another, and puts the process-wide settings back around every test.
class XMLScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = u"c:\\tavrik\\scripthost\\" +
              Utf8ToWide(::testing::UnitTest::GetInstance()->current_test_info()->name()) + u"\\";
    // The folder is emptied before the test, not after it, so files left by an earlier run cannot
    // influence this one.
    DeleteTree(folder_, false);
    // CheckFileAge is shared by all engines and one test switches it off, so it is set on both
    // sides of a test.
    CheckFileAge = true;
  }
  void TearDown() override {
    CheckFileAge = true;
    // The application services are an object on a test's stack, so the pointer to it must not stay
    // registered for the next test.
    SetXMLApplicationServices(nullptr);
  }

  // With unicode set the file is written as UTF-16. The returned path is what AddCode expects.
  WideString File(const WideString& name, const WideString& code, bool unicode = false) {
    WideString path = folder_ + name;
    WriteStringToFile(code, path, unicode);
    return path;
  }
  // Rewrites the file with a write time other than the one it had.
  void Change(const WideString& path, const WideString& code) {
    WriteStringToFile(code, path, false);
    // The first entry sets the access time to now; the second sets the write time to a fixed
    // moment far in the past. Rewriting alone might leave the same time stamp when both writes
    // happen close together, and the change would go unnoticed.
    struct timespec times[2] = {{0, UTIME_NOW}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, win::MapPath(path).c_str(), times, 0), 0);
  }
  // The order matters: the language is chosen before Initialize, and objects are added after it,
  // because AddObject does nothing while there is no control. Context is therefore present before
  // any code is loaded, and top-level statements can use it.
  TComPtr<TXMLScript> NewEngine(IXMLContext* ctx = nullptr) {
    TComPtr<TXMLScript> engine(new TXMLScript());
    engine->SetLanguage(u"JScript");
    engine->Initialize();
    if (ctx) engine->AddObject(u"Context", u"TXMLContext", ctx);
    return engine;
  }
  WideString folder_;
};

TEST_F(XMLScriptTest, LoadsAFileOnceAndRunsItsMethodsOnFrameworkObjects) {
  TComPtr<IXMLContext> ctx(new TXMLHashMap());
  TComPtr<IXMLScript> engine(NewEngine(ctx.get()).get());
  // The first statement runs while the file loads and counts the loads: a missing value converts
  // to 0, so one load gives "1". A second load by the repeated AddCode would make it "2".
  WideString file =
      File(u"events.js",
           u"Context.SetValue('loads', Number(Context.GetValue('loads')) + 1);\r\n"
           u"function OnEvent(name, n) { Context.SetValue(name, 'caf\u00e9 ' + (n + 1)); return 'ignored'; }");
  engine->AddCode(u"Events", u"OnEvent", file);
  engine->AddCode(u"Events", u"OnEvent", file);
  EXPECT_EQ(ctx->GetValue(u"loads"), u"1");
  // The integer has to arrive as a number: 41 + 1 gives 42, whereas a string would be joined to
  // "411". The method's return value is not used.
  engine->Run(u"Events", u"OnEvent", {Variant(u"out"), Variant(int32_t(41))});
  EXPECT_EQ(ctx->GetValue(u"out"), u"caf\u00e9 42");
  EXPECT_TRUE(engine->IsUpToDate());
  EXPECT_EQ(engine->GetLanguage(), u"JScript");
  EXPECT_FALSE(engine->GetReservedFlag());
}

TEST_F(XMLScriptTest, AUnicodeFileIsReadAsUTF16) {
  TComPtr<IXMLContext> ctx(new TXMLHashMap());
  auto engine = NewEngine(ctx.get());
  // The statement runs during AddCode itself, so no Run is needed, and the absence of a method F
  // in the file is not an error. The Cyrillic letter would not survive a reading byte by byte.
  engine->AddCode(u"M", u"F", File(u"wide.js", u"Context.SetValue('w', '\u0416\u00e9');", true));
  EXPECT_EQ(ctx->GetValue(u"w"), u"\u0416\u00e9");
}

// Both modules define a method of the same name, so the value of "who" tells which module's code
// ran and in which version.
TEST_F(XMLScriptTest, AChangedFileReloadsEveryFileIntoItsOwnModule) {
  TComPtr<IXMLContext> ctx(new TXMLHashMap());
  auto engine = NewEngine(ctx.get());
  WideString a = File(u"a.js", u"function Who() { Context.SetValue('who', 'a1'); }");
  WideString b = File(u"b.js", u"function Who() { Context.SetValue('who', 'b1'); }");
  engine->AddCode(u"ModA", u"Who", a);
  engine->AddCode(u"ModB", u"Who", b);
  Change(a, u"function Who() { Context.SetValue('who', 'a2'); }");
  EXPECT_FALSE(engine->IsUpToDate());

  CheckFileAge = false;  // the old code stays
  EXPECT_TRUE(engine->IsUpToDate());
  // With the age check off, even an explicit AddCode keeps the loaded code, and IsUpToDate reports
  // true despite the newer file.
  engine->AddCode(u"ModA", u"Who", a);
  engine->Run(u"ModA", u"Who", {});
  EXPECT_EQ(ctx->GetValue(u"who"), u"a1");

  CheckFileAge = true;
  // The call names ModB, but file a is already recorded under ModA. The reload puts every known
  // file back into its recorded module, so ModA gets a2 and ModB still answers b1; the list stays
  // at two files instead of growing to three.
  engine->AddCode(u"ModB", u"Who", a);  // noticed through another module's call
  engine->Run(u"ModA", u"Who", {});
  EXPECT_EQ(ctx->GetValue(u"who"), u"a2");
  engine->Run(u"ModB", u"Who", {});
  EXPECT_EQ(ctx->GetValue(u"who"), u"b1");
  EXPECT_TRUE(engine->IsUpToDate());
  EXPECT_EQ(engine->Files().Count(), 2);
}

// Errors from AddCode carry a first line with language, module, method and file, then the reason
// after a line break. Errors from Run come without that line.
TEST_F(XMLScriptTest, MessagesOfTheHost) {
  TComPtr<TXMLScript> raw(new TXMLScript());
  raw->SetLanguage(u"JScript");
  WideString file = File(u"x.js", u"function F() {}");
  EXPECT_EQ(MessageOf([&] { raw->AddCode(u"M", u"F", file); }),
            u"TXMLScript.AddCode - Language=JScript ModuleName=M MethodName=F FileName=" + file +
                u"\r\nScript engine has not been initialized");
  raw->AddObject(u"Nothing", u"TNothing", nullptr);  // ignored without a control
  raw->Initialize();
  raw->AddCode(u"M", u"F", file);
  EXPECT_EQ(MessageOf([&] { raw->Run(u"", u"F", {}); }), u"ModuleName cannot be blank");
  EXPECT_EQ(MessageOf([&] { raw->Run(u"Other", u"F", {}); }), u"Can't find ScriptModule.");
  EXPECT_EQ(MessageOf([&] { raw->Run(u"M", u"G", {}); }), u"Unknown name 'G'");

  WideString broken = File(u"broken.js", u"function F( {");
  // The parser's text stands twice in the expected message, after the line added by AddCode.
  EXPECT_EQ(MessageOf([&] { raw->AddCode(u"M", u"F", broken); }),
            u"TXMLScript.AddCode - Language=JScript ModuleName=M MethodName=F FileName=" + broken +
                u"\r\nexpected identifier (line 1, end of input)\r\nexpected identifier (line 1, end of input)");
  WideString missing = folder_ + u"missing.js";
  // Only the start of the message is compared; a find result of 0 means that it begins with this
  // text. The reason behind it is left open.
  EXPECT_EQ(MessageOf([&] { raw->AddCode(u"M", u"F", missing); }).find(u"TXMLScript.AddCode - "), 0u);

  raw->Reset();
  EXPECT_EQ(raw->Control(), nullptr);
  // Reset drops the modules along with the control, so Run fails on the module lookup, not with
  // the "not initialized" message that AddCode gave above.
  EXPECT_EQ(MessageOf([&] { raw->Run(u"M", u"F", {}); }), u"Can't find ScriptModule.");

  TComPtr<TXMLScript> vb(new TXMLScript());
  vb->SetLanguage(u"VBScript");
  // SetLanguage takes any name; an unsupported one is refused when the engine is initialized.
  EXPECT_EQ(MessageOf([&] { vb->Initialize(); }),
            u"The script language 'VBScript' is not supported: only JScript can run here");
}

// An application of init parameters alone, read as they are.
class TParamsApplication : public IXMLApplicationServices {
 public:
  // The same object is handed out on every call, so a value the test sets between two engines is
  // seen by the next one.
  TComPtr<IXMLContext> GetInitParams() override { return Params; }
  TComPtr<IXMLContext> GetContext() override { return nullptr; }
  TComPtr<IXMLContext> Params = MakeCom<TXMLContext>();
};

// A blank value gives the default limit, text that is no number gives 30000, and a number is taken
// as it stands, -1 included.
TEST_F(XMLScriptTest, TheTimeLimitComesFromTheInitParameters) {
  struct Case {
    const char16_t* param;
    int32_t timeout;
  } cases[] = {{u"", TScriptControl::DefaultTimeout}, {u"250", 250}, {u"abc", 30000}, {u"-1", -1}};
  TParamsApplication application;
  SetXMLApplicationServices(&application);
  for (const Case& c : cases) {
    WideString value = c.param;
    application.Params->SetValue(u"Tavrik_ScriptTimeOut", value);
    // A new engine is made for each case because the limit is picked up while an engine is being
    // set up.
    auto engine = NewEngine();
    EXPECT_EQ(engine->Control()->Timeout(), c.timeout) << WideToUtf8(value);
    EXPECT_FALSE(engine->Control()->AllowUI());
  }
  application.Params->SetValue(u"Tavrik_ScriptTimeOut", u"250");
  auto engine = NewEngine();
  // Loading only defines the endless loop, so AddCode returns normally and the limit strikes in
  // Run. The low limit of 250 set above keeps the test short.
  engine->AddCode(u"M", u"Spin", File(u"spin.js", u"function Spin() { for (;;) {} }"));
  EXPECT_EQ(MessageOf([&] { engine->Run(u"M", u"Spin", {}); }), u"Script execution timed out after 250 ms");
}

}  // namespace
