/*
 * Runs script code in the named modules of one script control and rebuilds that control when a
 * loaded file changes. AddCode hands new files to LoadFile; on a changed age it makes a fresh
 * control and replays the kept objects and files into it. FFiles and FFileModules survive Reset
 * and drive that replay, while FModuleNames covers just the current control. SetLanguage has to
 * precede Initialize, and Initialize has to precede loading and running code.
 */
#include "script_engine/XMLScript.h"

#include <optional>

#include "foundation/Errors.h"
#include "foundation/Files.h"
#include "foundation/ServerNames.h"
#include "foundation/SettingsTable.h"
#include "foundation/XSLProc.h"

TAVRIK_PLAIN_DECL(IXMLScript, "XMLScript", TAVRIK_IXMLSCRIPT)

TXMLScript::TXMLScript() = default;

TXMLScript::~TXMLScript() = default;

void TXMLScript::RequireControl() const {
  if (!FControl) throw Exception(u"Script engine has not been initialized");
}

void TXMLScript::Initialize() {
  auto control = std::make_unique<TScriptControl>();
  control->SetAllowUI(false);
  control->SetLanguage(FLanguage);
  // Tavrik_ScriptTimeOut, read at the start (a text that is no number
  // reads as its fallback); not given: the control's own.
  if (const std::optional<int64_t> timeout = CurrentSettings().ScriptTimeOutMs) control->SetTimeout(int32_t(*timeout));
  // Stored only once it is set up, so an exception from a setter above leaves FControl as it was.
  FControl = std::move(control);
}

void TXMLScript::Reset() {
  FControl.reset();
  FModuleNames.Clear();
  FObjects.clear();
}

WideString TXMLScript::GetLanguage() { return FControl ? FControl->Language() : FLanguage; }

void TXMLScript::AddObject(const WideString& Name, const WideString& /*TypeLabel*/, IDispatch* Object) {
  if (!FControl) return;
  FControl->AddObject(Name, Object, true);
  // Remembered so that AddCode can register the same objects, under the same names, with a rebuilt
  // control.
  FObjects.emplace_back(Name, TComPtr<IDispatch>(Object));
}

void TXMLScript::AddCode(const WideString& ModuleName, const WideString& MethodName, const WideString& FileName) {
  auto work = [&] {
    RequireControl();
    int index = FFiles.IndexOf(FileName);
    if (index < 0) {
      // Listed before the load because LoadFile looks the file up by index to store its age; the 0
      // is overwritten there.
      FFiles.AddWithValue(FileName, 0);
      FFileModules[UpperW(FileName)] = ModuleName;
      LoadFile(ModuleName, FileName);
    } else if (CheckFileAge && GetCheckedFileAge(FileName) != FFiles.GetItemValue(index)) {
      // The objects go with the reset; the reloaded code finds them again.
      auto objects = std::move(FObjects);
      Reset();
      Initialize();
      for (auto& [name, object] : objects) AddObject(name, WideString(), object.get());
      // Files go back in list order, so code that leans on an earlier file finds it loaded again.
      for (int i = 0; i < FFiles.Count(); ++i) {
        auto it = FFileModules.find(UpperW(FFiles[i]));
        LoadFile(it != FFileModules.end() ? it->second : ModuleName, FFiles[i]);
      }
    }
  };
  AddFailureContext(work, [&] {
    ReRaiseCurrentWithContext(u"TXMLScript.AddCode - Language=" + FLanguage + u" ModuleName=" + ModuleName +
                              u" MethodName=" + MethodName + u" FileName=" + FileName);
  });
}

void TXMLScript::LoadFile(const WideString& moduleName, const WideString& fileName) {
  // The age is taken before the text is read: a write between the two steps leaves the older age
  // stored, and the next check sees a difference.
  FFiles.SetItemValue(FFiles.IndexOf(fileName), GetFileAge(fileName));
  WideString text;
  ReadStringFromFile(text, fileName);
  TScriptModule* module = nullptr;
  if (FModuleNames.IndexOf(moduleName) >= 0) {
    module = &FControl->Modules().Item(moduleName);
  } else {
    // "Global" is there from the start; any other name is added.
    module = FControl->Modules().Find(moduleName);
    if (!module) module = &FControl->Modules().Add(moduleName);
    FModuleNames.Add(moduleName);
  }
  AddFailureContext([&] { module->AddCode(text); }, [&] { ReRaiseCurrentWithContext(FControl->Error().Description); });
}

void TXMLScript::Run(const WideString& ModuleName, const WideString& MethodName, const std::vector<Variant>& Params) {
  if (ModuleName.empty()) throw Exception(u"ModuleName cannot be blank");
  TScriptModule* module = FControl ? FControl->Modules().Find(ModuleName) : nullptr;
  if (!module) throw Exception(u"Can't find ScriptModule.");
  module->Run(MethodName, Params);
}

bool TXMLScript::IsUpToDate() {
  if (!CheckFileAge) return true;
  for (int i = 0; i < FFiles.Count(); ++i)
    if (GetCheckedFileAge(FFiles[i]) != FFiles.GetItemValue(i)) return false;
  return true;
}
