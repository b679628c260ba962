// Shared set-up of the request tests: a scratch folder, trace lines caught
// in memory, and the switches put back afterwards.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <vector>

#include "foundation/Files.h"
#include "foundation/Trace.h"
#include "foundation/XMLRequest.h"
#include "platform/win/Paths.h"
#include "tests/common/Exceptions.h"

class RequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = {LogActive, LogLevelDebug, LogLevelInfo, LogLevelWarning};
    savedSettings_ = LogSettings;
    savedReentry_ = MaxServiceReentry;
    dir = u"C:\\requesttest\\" + IntToStrW(getpid()) + u"\\" +
          Utf8ToWide(::testing::UnitTest::GetInstance()->current_test_info()->name());
    win::DeleteTree(dir);
    EnsureDirectory(dir);
    settings.LogDir = PathCombine(dir, u"log");
    settings.DefaultOn = true;
    settings.OnLog = [this](const WideString& line) { lines.push_back(line); };
    LogSettings = &settings;
  }
  void TearDown() override {
    LogActive = saved_[0];
    LogLevelDebug = saved_[1];
    LogLevelInfo = saved_[2];
    LogLevelWarning = saved_[3];
    LogSettings = savedSettings_;
    MaxServiceReentry = savedReentry_;
    win::DeleteTree(dir);
  }
  // Trace lines switched on at every level.
  void TraceAll() { LogActive = LogLevelDebug = LogLevelInfo = LogLevelWarning = true; }
  bool Traced(std::u16string_view text) const {
    for (const WideString& l : lines)
      if (l.find(text) != WideString::npos) return true;
    return false;
  }
  WideString F(std::u16string_view name) const { return PathCombine(dir, name); }
  static TComPtr<TXMLRequest> NewRequest(TWebRequest* req = nullptr, TWebResponse* resp = nullptr) {
    return MakeCom<TXMLRequest>(req, resp);
  }

  WideString dir;
  TLogSettings settings;
  std::vector<WideString> lines;

 private:
  std::array<bool, 4> saved_{};
  TLogSettings* savedSettings_ = nullptr;
  int32_t savedReentry_ = 1;
};

using testsupport::MessageOf;
