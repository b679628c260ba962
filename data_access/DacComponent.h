// The small component base of the data access components: a name, an owner
// that frees the components it owns, the loading and destroying states, and
// free notifications (a component asks to be told when another one goes).
#pragma once

#include <vector>

#include "platform/win/Object.h"
#include "platform/win/Text.h"

enum class TOperation { opInsert, opRemove };

class TDacComponent : public TObject {
 public:
  explicit TDacComponent(TDacComponent* owner = nullptr);
  ~TDacComponent() override;
  TDacComponent(const TDacComponent&) = delete;
  TDacComponent& operator=(const TDacComponent&) = delete;

  const WideString& Name() const { return FName; }
  void SetName(WideString name) { FName = std::move(name); }
  TDacComponent* Owner() const { return FOwner; }

  bool Loading() const { return FLoading; }
  bool Destroying() const { return FDestroying; }
  // Stored-form loading: properties set between the two calls are deferred;
  // EndLoading runs Loaded.
  void BeginLoading() { FLoading = true; }
  void EndLoading() {
    FLoading = false;
    Loaded();
  }

  // Asks to be notified (opRemove) when Other is destroyed; mutual.
  void FreeNotification(TDacComponent* other);
  void RemoveFreeNotification(TDacComponent* other);

 protected:
  virtual void Loaded() {}
  virtual void Notification(TDacComponent* /*component*/, TOperation /*operation*/) {}
  // Derived destructors call these first: the state is seen by their Close
  // steps, and the others are told while this object is still whole.
  void MarkDestroying() { FDestroying = true; }
  void SendFreeNotifications();

 private:
  WideString FName;
  TDacComponent* FOwner = nullptr;
  std::vector<TDacComponent*> FComponents;    // owned
  std::vector<TDacComponent*> FFreeNotifies;  // told when this one goes
  bool FLoading = false;
  bool FDestroying = false;
};
