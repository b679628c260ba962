// The data sources and queries of modules as components: a module owns
// them like its action components, the collection registers them by name,
// and each holds the data-access object it stands for (a TDacDatabase or a
// TDacQuery, named like the component). Their class names are those of the
// data-access classes, as the collection's duplicate test and messages
// name them.
#pragma once

#include <memory>

#include "app_server/Component.h"
#include "data_access/DacDatabase.h"
#include "data_access/DacQuery.h"

class TDacDatabaseComponent : public TComponent {
 public:
  explicit TDacDatabaseComponent(TComponent* Owner);
  ~TDacDatabaseComponent() override;

  WideString ClassName() const override { return u"TDacDatabase"; }
  void SetName(const WideString& Value) override;

  TDacDatabase* Database() const { return FDatabase.get(); }
  // The statistics record of the pool that holds the collection (not owned).
  TStats* Stats = nullptr;
  // The driver and parameter text configuration last gave the data source
  // (an open connection adds parameters of its own to the database's list).
  bool Configured = false;
  WideString ConfiguredMiddleware;
  WideString ConfiguredParams;

 private:
  std::unique_ptr<TDacDatabase> FDatabase;
};

class TDacQueryComponent : public TComponent {
 public:
  explicit TDacQueryComponent(TComponent* Owner);
  ~TDacQueryComponent() override;

  WideString ClassName() const override { return u"TDacQuery"; }
  void SetName(const WideString& Value) override;

  TDacQuery* Query() const { return FQuery.get(); }
  // The data source a module's stored form names for the query; the
  // collection binds the query to its data source of that name.
  WideString DatabaseName;

 private:
  std::unique_ptr<TDacQuery> FQuery;
};
