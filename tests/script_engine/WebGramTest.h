// A gram fixture whose request answers through in-memory web objects, with
// an application that has a root folder and init parameters.
#pragma once

#include <unistd.h>

#include "GramTestSupport.h"
#include "foundation/XMLContext.h"
#include "platform/web/MemoryWeb.h"
#include "platform/win/Paths.h"

class TRootedApplication : public TTestApplication {
 public:
  WideString GetRootDir() override { return RootDir; }
  WideString RootDir;
};

class WebGramTest : public GramTest {
 public:
  void SetUp() override {
    GramTest::SetUp();
    request = MakeCom<TXMLRequest>(&webRequest, &webResponse);
    collection = MakeCom<TTestCollection>(request.get());
    char pattern[] = "/tmp/gramwebXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    posixRoot = pattern;
    rootDir = win::UnmapPath(posixRoot);
    rooted.RootDir = rootDir;
    rooted.InitParams = TComPtr<IXMLContext>(new TXMLHashMap());
    SetXMLGramApplication(&rooted);
    gram->SetXMLPath(rootDir + u"\\Service");
    win::ForceDirectories(rootDir + u"\\Service");
  }
  void TearDown() override {
    GramTest::TearDown();
    gram = nullptr;
    collection = nullptr;
    request = nullptr;                               // before the web objects go
    if (!rootDir.empty()) win::DeleteTree(rootDir);  // none when SetUp failed before making it
  }
  // Writes an 8-bit file under the root folder.
  void WriteFile(const WideString& relative, const std::string& text) {
    WideString path = rootDir + u"\\" + relative;
    size_t slash = path.rfind(u'\\');
    win::ForceDirectories(path.substr(0, slash));
    FILE* f = fopen(win::MapPath(path).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
  }

  TMemoryWebRequest webRequest;
  TMemoryWebResponse webResponse{&webRequest};
  TRootedApplication rooted;
  std::string posixRoot;
  WideString rootDir;
};
