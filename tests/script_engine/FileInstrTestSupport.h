// The fixture of the document and file instruction tests: a gram on a
// collection with an XML cache, an application with root and data folders
// inside a fresh temporary folder, and a "Seen" instruction that records
// what its children see.
#pragma once

#include <filesystem>
#include <string>

#include "GramTestSupport.h"
#include "foundation/Trace.h"
#include "foundation/XMLContext.h"

// Writes "seen:" + the input's ID + "/" + the context value Name, and
// appends an empty Seen element to its output.
class TSeen : public TXMLInstruction {
 public:
  static constexpr std::u16string_view ClassName = u"TSeen";
  TSeen() : TXMLInstruction(ClassName) {}

 protected:
  void DoProcess(IXMLContext* Context, IXMLCursor* Input, IXMLCursor* Output) override;
};

class TFileTestCollection : public TTestCollection {
 public:
  using TTestCollection::TTestCollection;
  TComPtr<IXMLContext> GetXMLCache() override { return TComPtr<IXMLContext>(Cache.get()); }
  TComPtr<TXMLHashMap> Cache = MakeCom<TXMLHashMap>();
};

class TFileTestApplication : public TTestApplication {
 public:
  WideString GetRootDir() override { return RootDir; }
  WideString GetDataDir() override { return DataDir; }
  WideString RootDir, DataDir;
};

// Collects the trace lines (every level and source) while it lives.
class TraceCapture {
 public:
  explicit TraceCapture(const std::filesystem::path& dir);
  ~TraceCapture();
  bool Has(std::u16string_view text) const;

 private:
  std::vector<WideString> lines_;
  TLogSettings settings_;
  TLogSettings* savedSettings_;
  bool saved_[3];
};

class FileGramTest : public GramTest {
 public:
  void SetUp() override;
  void TearDown() override;

  // Windows names: the test folder (the application root) and a file in it.
  WideString Folder() const;
  WideString Name(const std::string& relative) const;
  WideString Write(const std::string& relative, const std::string& bytes);
  std::string Read(const std::string& relative) const;
  bool Exists(const std::string& relative) const;
  // Moves a file's write time forward, as an edit would.
  void Touch(const std::string& relative);
  void SetClientValue(const WideString& name, const WideString& value);
  TFileTestCollection& Files() { return static_cast<TFileTestCollection&>(*collection); }

  static WideString Xml(const TComPtr<IXMLCursor>& cursor);
  static bool IsEmpty(const TComPtr<IXMLCursor>& cursor);

  std::filesystem::path dir;
  TFileTestApplication fileApp;
};
