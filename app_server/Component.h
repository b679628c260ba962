// TComponent: the owner tree and the naming of the framework's components,
// and the published methods of an object that handlers are bound to by name.
//
// A component frees the components it owns, last created first. Names are
// compared without regard to case.
//
// Published methods: an object lists the methods that may be bound to an
// event by name (TMethodTable, filled by the class's constructor). A bound
// method (TMethod) is the published entry and its target; As<Fn>() gives the
// callable for an event of that handler form, or nothing when the method has
// another form, so a method is never called with arguments it does not take.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <typeindex>
#include <vector>

#include "platform/win/Object.h"
#include "platform/win/Text.h"

// One published method: its handler form and how it is bound to a target.
struct TPublishedMethod {
  WideString Name;
  std::type_index Form = typeid(void);
  std::function<std::any(TObject* target)> Bind;  // a std::function of the form, or empty
};

struct TMethod;

// The callable As() hands out: the bound entry and target travel with it,
// so the name of the method behind an assigned event can be read back
// (MethodOf).
template <class Fn>
struct TBoundMethod;
template <class... A>
struct TBoundMethod<void(A...)> {
  const TPublishedMethod* Code = nullptr;
  TObject* Data = nullptr;
  std::function<void(A...)> Call;
  void operator()(A... args) const { Call(std::forward<A>(args)...); }
};

// A method bound by name: empty when nothing was found.
struct TMethod {
  const TPublishedMethod* Code = nullptr;
  TObject* Data = nullptr;  // the target

  bool Assigned() const { return Code != nullptr && Data != nullptr; }
  // The callable of handler form Fn (a function type, void(TObject*, bool&)),
  // empty when the method is not of that form.
  template <class Fn>
  std::function<Fn> As() const {
    if (!Assigned() || Code->Form != std::type_index(typeid(std::function<Fn>))) return {};
    std::any bound = Code->Bind(Data);
    if (auto* f = std::any_cast<std::function<Fn>>(&bound)) return std::function<Fn>(TBoundMethod<Fn>{Code, Data, *f});
    return {};
  }
};

// The published method behind an event handler that As() gave; empty for
// a handler made any other way.
template <class Fn>
TMethod MethodOf(const std::function<Fn>& Handler) {
  TMethod m;
  if (const auto* bound = Handler.template target<TBoundMethod<Fn>>()) {
    m.Code = bound->Code;
    m.Data = bound->Data;
  }
  return m;
}

class TMethodTable {
 public:
  // Publishes Method of class C under Name (a later entry of the same name replaces it).
  template <class C, class... A>
  void Publish(const WideString& name, void (C::*method)(A...)) {
    TPublishedMethod entry;
    entry.Name = name;
    entry.Form = std::type_index(typeid(std::function<void(A...)>));
    entry.Bind = [method](TObject* target) -> std::any {
      C* object = dynamic_cast<C*>(target);
      if (!object) return {};
      return std::function<void(A...)>([object, method](A... args) { (object->*method)(std::forward<A>(args)...); });
    };
    FMethods[UpperW(name)] = std::move(entry);
  }
  // Case-insensitive; nullptr when absent.
  const TPublishedMethod* Find(const WideString& name) const;
  int Count() const { return int(FMethods.size()); }

 private:
  std::map<WideString, TPublishedMethod> FMethods;  // by upper-cased name
};

class TComponent : public TObject {
 public:
  explicit TComponent(TComponent* Owner);
  ~TComponent() override;
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  // The class name as the framework writes it ("TXMLModule").
  virtual WideString ClassName() const { return u"TComponent"; }

  const WideString& GetName() const { return FName; }
  virtual void SetName(const WideString& Value) { FName = Value; }
  TComponent* GetOwner() const { return FOwner; }

  int GetComponentCount() const { return int(FComponents.size()); }
  TComponent* GetComponent(int Index) const { return FComponents.at(size_t(Index)); }
  // The owned component of that name (case-insensitive), or nullptr.
  TComponent* FindComponent(const WideString& Name) const;

  // Called once the component's stored settings were read.
  virtual void Loaded() {}

  // The published method of that name bound to this object, empty when absent.
  TMethod MethodAddress(const WideString& Name);
  const TMethodTable& PublishedMethods() const { return FMethods; }

 protected:
  template <class C, class... A>
  void PublishMethod(const WideString& name, void (C::*method)(A...)) {
    FMethods.Publish(name, method);
  }

 private:
  TComponent* FOwner;
  WideString FName;
  std::vector<TComponent*> FComponents;
  TMethodTable FMethods;
};
