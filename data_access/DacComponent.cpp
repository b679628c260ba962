/*
 * Ties components together by ownership and by mutual free notifications, and unties both on
 * destruction. The constructor enters a component in its owner's list. The destructor first tells
 * the linked components, then frees the owned ones from the last back, and finally leaves its own
 * owner.
 */
#include "data_access/DacComponent.h"

#include <algorithm>

namespace {

void Erase(std::vector<TDacComponent*>& v, TDacComponent* c) { v.erase(std::remove(v.begin(), v.end(), c), v.end()); }

}  // namespace

TDacComponent::TDacComponent(TDacComponent* owner) : FOwner(owner) {
  if (owner) owner->FComponents.push_back(this);
}

TDacComponent::~TDacComponent() {
  FDestroying = true;
  SendFreeNotifications();
  while (!FComponents.empty()) {
    TDacComponent* child = FComponents.back();
    FComponents.pop_back();
    // Cleared so that the child's destructor does not search the list this loop is emptying.
    child->FOwner = nullptr;
    delete child;
  }
  if (FOwner) Erase(FOwner->FComponents, this);
}

void TDacComponent::SendFreeNotifications() {
  while (!FFreeNotifies.empty()) {
    TDacComponent* other = FFreeNotifies.back();
    FFreeNotifies.pop_back();
    Erase(other->FFreeNotifies, this);
    other->Notification(this, TOperation::opRemove);
  }
}

void TDacComponent::FreeNotification(TDacComponent* other) {
  if (!other || other == this) return;
  if (std::find(FFreeNotifies.begin(), FFreeNotifies.end(), other) == FFreeNotifies.end())
    FFreeNotifies.push_back(other);
  if (std::find(other->FFreeNotifies.begin(), other->FFreeNotifies.end(), this) == other->FFreeNotifies.end())
    other->FFreeNotifies.push_back(this);
}

void TDacComponent::RemoveFreeNotification(TDacComponent* other) {
  if (!other) return;
  Erase(FFreeNotifies, other);
  Erase(other->FFreeNotifies, this);
}
