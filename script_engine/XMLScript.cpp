#include "script_engine/XMLScript.h"

#include <limits>
#include <mutex>

#include "foundation/Errors.h"
#include "foundation/Files.h"
#include "foundation/XSLProc.h"

TAVRIK_PLAIN_DECL(IXMLScript, "XMLScript", TAVRIK_IXMLSCRIPT)

namespace {

constexpr int32_t kTimeoutWhenNotANumber = 30000;

std::mutex initParamLock;
TScriptInitParamReader& InitParamReader() {
  static TScriptInitParamReader reader;
  return reader;
}

WideString InitParam(const WideString& name) {
  std::lock_guard<std::mutex> lock(initParamLock);
  return InitParamReader() ? InitParamReader()(name) : WideString();
}

}  // namespace

void SetScriptInitParamReader(TScriptInitParamReader reader) {
  std::lock_guard<std::mutex> lock(initParamLock);
  InitParamReader() = std::move(reader);
}

TXMLScript::TXMLScript() = default;

TXMLScript::~TXMLScript() = default;

void TXMLScript::RequireControl() const {
  if (!control_) throw Exception(u"Script engine has not been initialized");
}

void TXMLScript::Initialize() {
  auto control = std::make_unique<TScriptControl>();
  control->SetAllowUI(false);
  control->SetLanguage(language_);
  WideString timeout = InitParam(u"Tavrik_ScriptTimeOut");
  if (!timeout.empty()) {
    int64_t ms = 0;
    bool number = TryStrToInt64W(timeout, ms) && ms >= std::numeric_limits<int32_t>::min() &&
                  ms <= std::numeric_limits<int32_t>::max();
    control->SetTimeout(number ? int32_t(ms) : kTimeoutWhenNotANumber);
  }
  control_ = std::move(control);
}

void TXMLScript::Reset() {
  control_.reset();
  moduleNames_.Clear();
  objects_.clear();
}

WideString TXMLScript::GetLanguage() { return control_ ? control_->Language() : language_; }

void TXMLScript::AddObject(const WideString& Name, const WideString& TypeLabel, IDispatch* Object) {
  if (!control_) return;
  control_->AddObject(Name, Object, true);
  objects_.emplace_back(Name, TComPtr<IDispatch>(Object));
}

void TXMLScript::AddCode(const WideString& ModuleName, const WideString& MethodName, const WideString& FileName) {
  try {
    RequireControl();
    int index = files_.IndexOf(FileName);
    if (index < 0) {
      files_.AddWithValue(FileName, 0);
      fileModules_[UpperW(FileName)] = ModuleName;
      LoadFile(ModuleName, FileName);
    } else if (CheckFileAge && GetFileAge(FileName) != files_.GetItemValue(index)) {
      // The objects go with the reset; the reloaded code finds them again.
      auto objects = std::move(objects_);
      Reset();
      Initialize();
      for (auto& [name, object] : objects) AddObject(name, WideString(), object.get());
      for (int i = 0; i < files_.Count(); ++i) {
        auto it = fileModules_.find(UpperW(files_[i]));
        LoadFile(it != fileModules_.end() ? it->second : ModuleName, files_[i]);
      }
    }
  } catch (...) {
    ReRaiseCurrentWithContext(u"TXMLScript.AddCode - Language=" + language_ + u" ModuleName=" + ModuleName +
                              u" MethodName=" + MethodName + u" FileName=" + FileName);
  }
}

void TXMLScript::LoadFile(const WideString& moduleName, const WideString& fileName) {
  files_.SetItemValue(files_.IndexOf(fileName), GetFileAge(fileName));
  WideString text;
  ReadStringFromFile(text, fileName);
  TScriptModule* module = nullptr;
  if (moduleNames_.IndexOf(moduleName) >= 0) {
    module = &control_->Modules().Item(moduleName);
  } else {
    // "Global" is there from the start; any other name is added.
    module = control_->Modules().Find(moduleName);
    if (!module) module = &control_->Modules().Add(moduleName);
    moduleNames_.Add(moduleName);
  }
  try {
    module->AddCode(text);
  } catch (const Exception& e) {
    ReRaiseWithContext(e, control_->Error().Description);
  }
}

void TXMLScript::Run(const WideString& ModuleName, const WideString& MethodName, const std::vector<Variant>& Params) {
  if (ModuleName.empty()) throw Exception(u"ModuleName cannot be blank");
  TScriptModule* module = control_ ? control_->Modules().Find(ModuleName) : nullptr;
  if (!module) throw Exception(u"Can't find ScriptModule.");
  module->Run(MethodName, Params);
}

bool TXMLScript::IsUpToDate() {
  if (!CheckFileAge) return true;
  for (int i = 0; i < files_.Count(); ++i)
    if (GetFileAge(files_[i]) != files_.GetItemValue(i)) return false;
  return true;
}
