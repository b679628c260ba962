#include "app_server/Component.h"

#include <algorithm>

const TPublishedMethod* TMethodTable::Find(const WideString& name) const {
  auto it = FMethods.find(UpperW(name));
  return it == FMethods.end() ? nullptr : &it->second;
}

TComponent::TComponent(TComponent* Owner) : FOwner(Owner) {
  if (FOwner) FOwner->FComponents.push_back(this);
}

TComponent::~TComponent() {
  // Owned components go first, the last created first; each takes itself off the list.
  while (!FComponents.empty()) delete FComponents.back();
  if (FOwner) {
    auto& list = FOwner->FComponents;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
  }
}

TComponent* TComponent::FindComponent(const WideString& Name) const {
  if (Name.empty()) return nullptr;
  for (TComponent* c : FComponents)
    if (SameTextW(c->FName, Name)) return c;
  return nullptr;
}

TMethod TComponent::MethodAddress(const WideString& Name) {
  TMethod m;
  if (const TPublishedMethod* p = FMethods.Find(Name)) {
    m.Code = p;
    m.Data = this;
  }
  return m;
}
