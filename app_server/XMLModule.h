// TXMLModule: a module of a web application, holding action components,
// listener components and the published methods that serve as event
// handlers; and the process-wide module class registry.
//
// Stored form. A module class defines its stored form in C++: it overrides
// ReadStoredForm, which creates the module's components (owned by the
// module), sets their properties, publishes its handler methods by name
// (PublishMethod) and binds events, either directly or by name through
// MethodAddress. The class factory (CreateXMLModule<T>, or the registry's
// TModuleClass::Create) constructs the object and then runs
// AfterConstruction: the stored form is read, every component gets Loaded
// (an action component then sets up its service's events) and OnCreate
// fires. A derived class that keeps the base ReadStoredForm has no stored
// form: a debug trace line says so and the module stays empty.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "app_server/Component.h"
#include "app_server/XMLEventTypes.h"
#include "foundation/Stats.h"
#include "platform/com/StdXML.h"
#include "platform/win/WideStrings.h"

class TXMLModule : public TComponent {
 public:
  explicit TXMLModule(TComponent* Owner);
  ~TXMLModule() override;

  WideString ClassName() const override { return u"TXMLModule"; }

  // Reads the stored form, lets the components know they were loaded and
  // fires OnCreate. The class factory calls it once after construction.
  void AfterConstruction();

  // ---- published ----
  TWideStrings& GetParams() { return FParams; }
  void SetParams(const TWideStrings& Value) { FParams.Assign(Value); }
  TXMLBeforeDispatchEvent OnBeforeDispatch;
  TXMLBeforeDispatchEvent OnAfterDispatch;
  TXMLNotifyEvent OnInitialize;
  TXMLNotifyEvent OnCreate;   // the data module's own events
  TXMLNotifyEvent OnDestroy;  // fired once before the module is freed; a failure is traced

  // Fires OnDestroy while the whole object still stands; its owner calls
  // it before freeing the module (the destructor calls it otherwise).
  void BeforeDestruction() noexcept;

  // ---- the collection's ----
  IXMLCollection* GetXMLCollection() const { return FXMLCollection; }
  void SetXMLCollection(IXMLCollection* Value) { FXMLCollection = Value; }
  const WideString& GetXMLPath() const { return FXMLPath; }
  // A non-empty folder is stored with exactly one trailing backslash.
  void SetXMLPath(const WideString& Value);

  // Configuration fields written by the collection's configuration.
  WideString ServicesFileName;
  int64_t ServicesFileAge = 0;
  WideString QueriesFileName;
  int64_t QueriesFileAge = 0;
  WideString BaseFolder;
  TComPtr<IXMLCursor> ServicesDoc;

  TStats& GetStats() { return FStats; }
  IXMLCursor* GetConfig() const { return FConfig.get(); }

  // The context of the request the owning collection serves; nil without one.
  TComPtr<IXMLContext> GetContext();
  TComPtr<IXMLRequest> GetXMLRequest();

  // True while the module waits for Initialize, or when its services file
  // changed (check-file-age switch on); the latter sets the flag again.
  bool NeedToInitialize();
  void SetNeedToInitialize(bool Value) { FNeedToInitialize = Value; }
  // Fires OnInitialize; the flag is cleared only when that succeeds.
  void Initialize();

  // Resolves a handler by name: in this module for an empty ModuleName,
  // otherwise in the collection's module of that name. Never raises; an
  // unresolved name gives an empty Method and a warning trace line.
  virtual void FindEventHandler(const WideString& ModuleName, const WideString& MethodName, TMethod& Method);

 protected:
  // The class's stored form (see the top of this file). Answers false when
  // the class has none.
  virtual bool ReadStoredForm() { return false; }

 private:
  TWideStrings FParams;
  IXMLCollection* FXMLCollection = nullptr;  // not counted: the collection owns the module
  WideString FXMLPath;
  bool FNeedToInitialize = true;
  bool FDestroying = false;
  TStats FStats;
  TComPtr<IXMLCursor> FConfig;
};

// Constructs a module of class T and reads its stored form.
template <class T, class... A>
T* CreateXMLModule(TComponent* Owner, A&&... args) {
  std::unique_ptr<T> module(new T(Owner, std::forward<A>(args)...));
  module->AfterConstruction();
  return module.release();
}

// ---- module class registry ----------------------------------------------------------------

// A class reference: its name and its constructor (owner in, module out).
struct TModuleClass {
  WideString ClassName;
  std::function<TXMLModule*(TComponent* Owner)> Create;
};

template <class T>
TModuleClass ModuleClassOf(const WideString& ClassName) {
  return {ClassName, [](TComponent* Owner) -> TXMLModule* { return CreateXMLModule<T>(Owner); }};
}

// The language tag of compiled module classes (every class AddModuleClass registers).
inline constexpr std::u16string_view kCompiledModuleTag = u"Compiled";

class TModuleClassItem : public TObject {
 public:
  WideString Name;
  WideString Language;
  TModuleClass ModuleClass;
};

// Registers a module class once (a name already present is ignored).
// Process-wide, callable before the application exists; failures are raised
// again with the context "TXMLApplication.AddModuleClass".
void AddModuleClass(const TModuleClass& ModuleClass);
template <class T>
void AddModuleClass(const WideString& ClassName) {
  AddModuleClass(ModuleClassOf<T>(ClassName));
}
// The registry (class names with their TModuleClassItem as objects, in
// registration order); nullptr until the first registration.
TWideStrings* ModuleClassRegistry();
// The number of classes registered, and the registry cut back to its first
// Count classes (for a program that runs cases of different class sets one
// after the other; the host never removes a class).
int ModuleClassCount();
void TrimModuleClasses(int Count);
// Creates a module of a registry item: the class's constructor with owner nil
// for the compiled-module tag, nothing for any other tag or a nil item.
TXMLModule* CreateModule(const WideString& Name, const TModuleClassItem* Item);
