// TDacQuery: one SQL statement bound to a TDacDatabase. It keeps the text,
// the parameter types and options and an optional row filter, creates the
// matching driver query on first use and delegates to it. Around the driver:
// the choice of pooled connection, re-preparation (with the parameter values
// kept) when the pool hands it another connection, timing statistics, and
// error messages that name the query.
//
// The namespace DAC holds the functions that bind a query to a request
// context: Batch, DBForEach, Extract, FetchQuery and Fetch.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "data_access/DacComponent.h"
#include "data_access/DacDriver.h"
#include "data_access/DacXml.h"
#include "foundation/Stats.h"
#include "platform/win/WideStrings.h"

class TDacDatabase;
class TDacQuery;

enum class TDacCommandType { cmdQuery, cmdStoredProc, cmdTable, cmdText };

// Row filter: set Skip to pass over the current row.
using TFetchEvent = std::function<void(TDacQuery* query, bool& skip)>;

class TDacQuery : public TDacComponent {
 public:
  explicit TDacQuery(TDacComponent* owner = nullptr);
  ~TDacQuery() override;

  // ---- properties ----
  bool Active() { return GetActive(); }
  void SetActive(bool value);
  TDacCommandType CommandType() const { return FCommandType; }
  void SetCommandType(TDacCommandType value) { FCommandType = value; }
  TDacDatabase* Database() const { return FDatabaseComponent; }
  void SetDatabase(TDacDatabase* value);
  TWideStrings& ParamTypes() { return FParamTypes; }
  TWideStrings& SQL() { return FSQL; }
  TFetchEvent OnFetch;

  void Prepare();
  bool Prepared();
  void ExecSQL();
  void Open();
  void Close();
  void Next();
  bool Eof();
  int32_t FieldCount();
  bool GetActive();
  WideString GetFieldAsString(const WideString& name);
  WideString GetFieldName(int32_t index);
  WideString GetFieldNoAsString(int32_t index);
  // GetFieldName and GetFieldNoAsString without a copy, with the same checks
  // and failures. A name stays valid until the query's result changes (Open,
  // Close, ExecSQL, a new statement or preparation); a text until the row
  // changes; either until the next call for the same index.
  const WideString& FieldNameRef(int32_t index);
  const WideString& FieldTextRef(int32_t index);
  int32_t ParamCount();
  WideString GetParamName(int32_t index);
  WideString GetParamNoAsString(int32_t index);
  WideString GetParamNoType(int32_t index);
  void SetParamAsString(const WideString& name, const WideString& value);
  void SetParamNoAsString(int32_t index, const WideString& value);

  // The driver query (empty until created) and the statistics.
  const DacQueryRef& DriverQuery() const { return FQuery; }
  // The driver query's references to names and texts; nullptr when it has none.
  IDacFieldRefs* DriverFieldRefs() const { return FFieldRefs; }
  // The driver query's UTF-8 texts; nullptr when it has none.
  IDacFieldUtf8* DriverFieldUtf8() const { return FFieldUtf8; }
  // Whether the opens ask the driver query to keep the texts in UTF-8
  // (IDacFieldUtf8::SetKeepUtf8; nothing else reads differently).
  void SetKeepUtf8(bool keep) { FKeepUtf8 = keep; }
  // Whether the next Open (that one only) asks the driver query for rows
  // read forward once (IDacFieldUtf8::SetReadOnce); a failure of the
  // database met on the way is then raised by Next as Open's would be.
  void SetReadOnce(bool once) { FReadOnce = once; }
  TStats& Stats() { return *FStats; }
  TStats& OpenStats() { return *FOpenStats; }
  bool Pooled() const { return FPooled; }
  // The database drops the driver query when it closes.
  void ReleaseQuery();

 protected:
  void Loaded() override;
  void Notification(TDacComponent* component, TOperation operation) override;

 private:
  DacQueryRef FQuery;
  IDacFieldRefs* FFieldRefs = nullptr;  // FQuery's, when it offers them
  IDacFieldUtf8* FFieldUtf8 = nullptr;  // likewise
  bool FKeepUtf8 = false;
  bool FReadOnce = false;   // for the next Open
  bool FReadsOnce = false;  // the open result was asked for so
  // The copies handed out by reference when the driver query keeps none, by index.
  std::deque<WideString> FNameCopies, FTextCopies;
  void CheckDatabase();
  void CheckQuery();
  void CreateQuery();
  void AssignQuerySQL();
  void SQLChanged();
  void InternalPrepare();
  void GetPreparedQuery();
  void SetQueryOption(const WideString& option);
  void ApplyTypes();
  void PrepareOn(const DacDatabaseRef& connection);
  void DoFetch();
  // Books the time since the run record's Start (StatsActive is checked by the caller).
  void BookRun();
  bool GetActiveQuietly();
  void KeepParamValue(int32_t index, const WideString& value);
  void ReleaseLinks();
  // "Operation - Name Index[i]", the context line of a failure at a field.
  WideString IndexContext(const char16_t* operation, int32_t index);
  // The value shown for parameter Index in an error message: masked when its name is secret.
  WideString ShownValue(int32_t index, const WideString& value);
  // Raises E again with a line naming the parameter at Index.
  [[noreturn]] void RaiseParamFailure(const Exception& e, int32_t index);

  TDacCommandType FCommandType = TDacCommandType::cmdQuery;
  bool FPooled = false;
  TDacDatabase* FDatabaseComponent = nullptr;
  DacDatabaseRef FPreparedOn;
  std::unique_ptr<TStats> FOpenStats;
  TWideStrings FParamTypes;
  TWideStrings FSQL;
  std::unique_ptr<TStats> FStats;
  bool FActiveOnLoad = false;
  // The values last set, by index, so that a new preparation keeps them on every driver.
  std::vector<std::optional<WideString>> FParamValues;
  bool FInSQLChange = false;
  bool FHoldsConnection = false;  // a pooled Open counted a connection in use until Close
};

// Runs Work and closes the query afterwards, also after a failure.
void CloseAfter(TDacQuery* query, const std::function<void()>& work);

namespace DAC {

// Callback of DBForEach, called for every row.
using TDBForEachProc = std::function<void(TDacQuery* query, const IXMLContextPtr& context)>;

// Binds every parameter from the context and executes, inside a transaction.
void Batch(const IXMLContextPtr& context, TDacQuery* query);
// Opens and runs the callback for every row (the current row copied into the
// context first), until the context value "Tavrik_Break" is "1".
void DBForEach(TDacQuery* query, const IXMLContextPtr& context, const TDBForEachProc& callback);
// Opens and copies the first row into the context.
void Extract(TDacQuery* query, const IXMLContextPtr& context);
// Copies the current row into the context (empty values at the end).
void FetchQuery(const DacQueryRef& query, const IXMLContextPtr& context);
void Fetch(TDacQuery* query, const IXMLContextPtr& context);

}  // namespace DAC
