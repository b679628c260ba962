// The script host: one script engine per language, holding named modules
// into which code files are loaded, with named automation objects visible
// to the code. The collection keeps one engine per language, creates it on
// first use (Create, SetLanguage, Initialize, AddObject for each shared
// object) and then loads files and runs methods as events need them.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "platform/com/Dual.h"
#include "platform/script/ScriptControl.h"
#include "platform/win/WideStrings.h"

#define TAVRIK_IXMLSCRIPT(M, X)                                                                                     \
  M(X, void, AddCode, (const WideString& ModuleName, const WideString& MethodName, const WideString& FileName),     \
    (ModuleName, MethodName, FileName))                                                                             \
  M(X, void, AddObject, (const WideString& Name, const WideString& TypeLabel, IDispatch* Object),                   \
    (Name, TypeLabel, Object))                                                                                      \
  M(X, void, Run, (const WideString& ModuleName, const WideString& MethodName, const std::vector<Variant>& Params), \
    (ModuleName, MethodName, Params))                                                                               \
  M(X, WideString, GetLanguage, (), ())                                                                             \
  M(X, bool, IsUpToDate, (), ())                                                                                    \
  M(X, void, Initialize, (), ())                                                                                    \
  M(X, bool, GetReservedFlag, (), ())                                                                               \
  M(X, void, SetLanguage, (const WideString& Language), (Language))                                                 \
  M(X, void, Reset, (), ())
// Reference counted; plain calls that let exceptions pass.
TAVRIK_PLAIN_INTERFACE(IXMLScript, IUnknown, "{B9AB65B1-269B-4C3E-9E86-1E9172E93321}", TAVRIK_IXMLSCRIPT)

class TXMLScript : public TComObject<IXMLScript> {
 public:
  TXMLScript();
  ~TXMLScript() override;

  // Loads FileName into ModuleName once; with the check-file-age switch on,
  // a loaded file that changed on disk resets the engine and loads every
  // file again, each into the module it was first loaded into, with the
  // objects added so far. Failures get the context line
  // "TXMLScript.AddCode - Language=... ModuleName=... MethodName=... FileName=...".
  void AddCode(const WideString& ModuleName, const WideString& MethodName, const WideString& FileName) override;
  // TypeLabel is not used. Nothing happens before Initialize.
  void AddObject(const WideString& Name, const WideString& TypeLabel, IDispatch* Object) override;
  // Fails with "ModuleName cannot be blank" or "Can't find ScriptModule.";
  // script errors pass to the caller. The method's result is not used.
  void Run(const WideString& ModuleName, const WideString& MethodName, const std::vector<Variant>& Params) override;
  WideString GetLanguage() override;
  // True with the check-file-age switch off; otherwise true only when every
  // loaded file still has the write time it was loaded with.
  bool IsUpToDate() override;
  // Creates the control (no user interface, the language, the time limit
  // "Tavrik_ScriptTimeOut" when that parameter is set: its number of
  // milliseconds, 30000 when it is not a number).
  void Initialize() override;
  bool GetReservedFlag() override { return FReserved; }
  void SetLanguage(const WideString& Language) override { FLanguage = Language; }
  // Releases the control and forgets the modules; the list of files stays.
  void Reset() override;

  // The control, for inspection; nullptr before Initialize and after Reset.
  TScriptControl* Control() const { return FControl.get(); }
  const TWideStrings& Files() const { return FFiles; }

 private:
  void LoadFile(const WideString& moduleName, const WideString& fileName);
  void RequireControl() const;

  TWideStrings FFiles;                            // each with its write time at loading as the item's value
  std::map<WideString, WideString> FFileModules;  // upper-cased file name -> its module
  WideString FLanguage;
  std::unique_ptr<TScriptControl> FControl;
  TWideStrings FModuleNames;
  std::vector<std::pair<WideString, TComPtr<IDispatch>>> FObjects;
  bool FReserved = false;
};
