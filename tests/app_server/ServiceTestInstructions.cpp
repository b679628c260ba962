#include "tests/app_server/ServiceTestInstructions.h"

#include "app_server/XMLApplicationState.h"
#include "foundation/XMLContext.h"
#include "script_engine/XMLGram.h"

namespace {

class TWrite : public TXMLInstruction {
 public:
  static constexpr std::u16string_view ClassName = u"TWrite";
  TWrite() : TXMLInstruction(ClassName) {}
  void PrepareFromDOMElement(IXMLCursor* Element) override {
    TXMLInstruction::PrepareFromDOMElement(Element);
    element_ = GetElementValue(Element, u"Element");
    value_ = GetElementValue(Element, u"Value");
    fail_ = GetElementValue(Element, u"Fail") == u"1";
  }

 protected:
  void DoProcess(IXMLContext* Context, IXMLCursor* Input, IXMLCursor* Output) override {
    ServiceSteps().push_back("run:" + WideToUtf8(FName));
    if (!element_.empty() && Output)
      Output->AppendChild(element_, value_.empty() ? WideString() : Context->GetValue(value_));
    if (fail_) throw EConvertError(u"failed " + FName);
    TXMLInstruction::DoProcess(Context, Input, Output);
  }

 private:
  WideString element_, value_;
  bool fail_ = false;
};

}  // namespace

std::vector<std::string>& ServiceSteps() {
  static std::vector<std::string> steps;
  return steps;
}

void RegisterServiceTestInstructions() {
  [[maybe_unused]] static bool done = [] {
    RegisterClass<TWrite>();
    return true;
  }();
}

namespace {

// The application whose init parameters the services read.
TXMLApplicationState* gInstalled = nullptr;
IXMLApplicationServices* gPrevious = nullptr;

}  // namespace

void InstallTestInitParams(const std::vector<std::pair<std::u16string, std::u16string>>& params) {
  UninstallTestInitParams();
  gPrevious = XMLApplicationServices();
  gInstalled = new TXMLApplicationState();
  for (const auto& [name, value] : params) gInstalled->InitParams->SetValue(name, value);
  TXMLApplicationState::Install(gInstalled);
}

void UninstallTestInitParams() {
  if (!gInstalled) return;
  SetXMLApplicationServices(gPrevious);
  delete gInstalled;
  gInstalled = nullptr;
}
