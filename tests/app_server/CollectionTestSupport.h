// Collections built as the application builds them: an installed
// application state whose server folder is a folder of the test's own,
// files written there by the test, and a request being served.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "app_server/XMLApplicationState.h"
#include "app_server/XMLCollection.h"
#include "app_server/XMLComponent.h"
#include "app_server/XMLModule.h"
#include "foundation/Files.h"
#include "foundation/XMLContext.h"
#include "foundation/XMLCursor.h"
#include "foundation/XMLRequest.h"
#include "foundation/XSLProc.h"
#include "platform/win/Paths.h"
#include "tests/app_server/AppServerTestSupport.h"

class CollectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app.ServerFolder = folder;
    TXMLApplicationState::Install(&app);
    request = MakeRequest();
    collection = NewCollection(u"User");
  }
  void TearDown() override {
    for (TXMLCollection* c : collections) {
      c->DetachModules();
      c->Free();
    }
    TXMLApplicationState::Install(nullptr);
    CheckFileAge = savedCheckFileAge;
  }

  // A collection of the pool, serving the test's request; freed by the fixture.
  TXMLCollection* NewCollection(const WideString& pool) {
    auto* c = new TXMLCollection();
    c->PoolName = pool;
    c->SetXMLRequest(request.get());
    collections.push_back(c);
    return c;
  }
  // The file's full name in the test folder.
  WideString Path(const WideString& name) const { return folder + name; }
  std::string UnixPath(const WideString& name) const { return win::MapPath(folder + name); }
  void Write(const WideString& name, const std::string& text) { WriteText(Path(name), text); }
  // Writes the file again and moves its time on, so its age surely changes.
  void Rewrite(const WideString& name, const std::string& text) {
    const auto before = std::filesystem::last_write_time(UnixPath(name));
    Write(name, text);
    std::filesystem::last_write_time(UnixPath(name), before + std::chrono::seconds(2));
    ForgetFileAges();  // the next check sees the edit at once
  }
  IXMLContext* Context() { return request->GetContext().get(); }

  bool savedCheckFileAge = CheckFileAge.load();
  ScratchFolder scratch;
  const WideString folder = scratch.Path();
  TXMLApplicationState app;
  TComPtr<TXMLRequest> request;
  TXMLCollection* collection = nullptr;
  std::vector<TXMLCollection*> collections;
};

// The steps test handlers write, in order.
inline std::vector<std::string>& CollectionSteps() {
  static std::vector<std::string> steps;
  return steps;
}
