#include "app_server/DataComponents.h"

TDacDatabaseComponent::TDacDatabaseComponent(TComponent* Owner)
    : TComponent(Owner), FDatabase(std::make_unique<TDacDatabase>()) {}

// The queries bound to the data source let it go through their free notifications.
TDacDatabaseComponent::~TDacDatabaseComponent() = default;

void TDacDatabaseComponent::SetName(const WideString& Value) {
  TComponent::SetName(Value);
  FDatabase->SetName(Value);
}

TDacQueryComponent::TDacQueryComponent(TComponent* Owner) : TComponent(Owner), FQuery(std::make_unique<TDacQuery>()) {}

TDacQueryComponent::~TDacQueryComponent() = default;

void TDacQueryComponent::SetName(const WideString& Value) {
  TComponent::SetName(Value);
  FQuery->SetName(Value);
}
