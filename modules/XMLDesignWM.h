// TXMLDesignWM: the design-time tools of a web application. Its actions list
// the databases a middleware reaches, the tables and columns of a data
// source and the parameters of a statement, show sample rows of a
// statement, and run a statement. Each is a BusinessService whose XMLGram
// handler does the work and appends its result to the output document;
// the caller's arguments are request values (DataSource, TableName,
// SQLStatement, ParamTypes, ParamValues, MaxRows).
//
// Running the caller's statements is what these actions are for, so they
// answer only a design installation (the initialization parameter
// Tavrik_Design is "1") and only a designer (an authenticated member of the
// group whose flag is Tavrik_Designer) or the supervisor; anyone else gets
// "Tavrik_ACCESS_DENIED"; their service security is kept for
// administrators unless a services file names others (the designers'
// group). A listing of databases connects only to a server
// a data source of the collection names: the request's connection items
// choose among the configured data sources of that middleware, whose own
// parameters are then used, and the middleware must be a built-in driver
// or an outside driver of the class registry. The caller's parameter
// values go into the request context with the client's mark, and the
// caller's statement text is never expanded.
#pragma once

#include "app_server/DataComponents.h"
#include "app_server/XMLComponent.h"
#include "app_server/XMLModule.h"
#include "foundation/ServerNames.h"

class TDacDatabase;

// The group flag of designers.
inline constexpr std::u16string_view kDesignerFlag = names::kDesigner;

class TXMLDesignWM : public TXMLModule {
 public:
  using TXMLModule::TXMLModule;
  WideString ClassName() const override { return u"TXMLDesignWM"; }

  // ---- published handlers ----
  void Tavrik_Design_ListDatabasesBeforeXMLGram(IXMLGram* Sender, TBeforeXMLGramEventArgs* e);
  void Tavrik_Design_ListTablesAfterXMLGram(IXMLGram* Sender, TAfterXMLGramEventArgs* e);
  void Tavrik_Design_ListFieldsAfterXMLGram(IXMLGram* Sender, TAfterXMLGramEventArgs* e);
  void Tavrik_Design_TableSampleBeforeXMLGram(IXMLGram* Sender, TBeforeXMLGramEventArgs* e);
  void Tavrik_Design_ListParamsBeforeXMLGram(IXMLGram* Sender, TBeforeXMLGramEventArgs* e);
  void Tavrik_Design_BatchSQLBeforeXMLGram(IXMLGram* Sender, TBeforeXMLGramEventArgs* e);

  TDacQueryComponent* qryBatchSQL = nullptr;

 protected:
  bool ReadStoredForm() override;

 private:
  // Refuses the request unless design is on and the user may design.
  void CheckDesigner();
  // The request value of Name (empty when absent).
  WideString Value(const WideString& Name);
  // The data source the request names; fails when it is missing or unknown.
  TDacDatabase* RequestDatabase();
  void Trace(const WideString& Text);
};
