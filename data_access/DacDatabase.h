// TDacDatabase: the component through which the framework reaches one
// database. Its Middleware chooses a driver (a registered one, or an outside
// automation server); every operation goes to the driver's IDacDatabase.
// Around it: a parameter list, deferred connection while loading, the
// registry of bound queries, transactions over several connections, an
// optional connection pool with a separate connection for statements
// without results, a connection probe, and the metadata lists (from the
// driver or from configured system tables).
//
// Not thread-safe: a database, its pool and its queries belong to one thread
// at a time.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "data_access/DacComponent.h"
#include "data_access/DacDriver.h"
#include "data_access/DacXml.h"
#include "foundation/Stats.h"
#include "platform/win/WideStrings.h"

class TDacQuery;

class TDacDatabase : public TDacComponent {
 public:
  explicit TDacDatabase(TDacComponent* owner = nullptr);
  ~TDacDatabase() override;

  // ---- properties ----
  bool Connected() { return GetConnected(); }
  void SetConnected(bool value);
  bool KeepConnection() const { return FKeepConnection; }
  void SetKeepConnection(bool value) { FKeepConnection = value; }
  const WideString& Middleware() const { return FMiddleware; }
  void SetMiddleware(const WideString& value);
  TWideStrings& Params() { return FParams; }
  void SetParams(const TWideStrings& value);

  void Open() { SetConnected(true); }
  void Close();
  bool GetConnected();

  void StartTransaction();
  void Commit();
  void Rollback();
  void ForceCommit();
  // Probes the connection; a dead one is closed so that the next use connects again.
  bool CheckConnection();

  void GetTableNames(TWideStrings& list);
  void GetFieldDefs(const WideString& tableName, TWideStrings& list);
  void GetDatabaseNames(TWideStrings& list);

  void LoadFromXML(const IXMLCursorPtr& cursor);

  // ---- for TDacQuery ----
  void RegisterQuery(TDacQuery* query);
  void UnregisterQuery(TDacQuery* query);
  TDacDatabase* AcquirePooledDatabase();
  void ReleasePooledDatabase();
  int32_t PoolInUse() const { return FPoolInUse; }
  int32_t PoolCount() const { return FPool ? int32_t(FPool->size()) : 0; }
  TDacDatabase* PoolItem(int32_t index) const { return (*FPool)[size_t(index)]; }
  bool IsPoolMember() const { return FIsPoolMember; }

  // ---- system tables ----
  void SystemGetDatabaseNames(TWideStrings& list);
  void SystemGetTableNames(TWideStrings& list);
  void SystemGetFieldDefs(const WideString& tableName, TWideStrings& list);
  bool UseSystemTables() const { return FUseSystemTables; }

  bool ConnectionPool = false;
  // The database statistics the owner hands over (its pool's; not owned,
  // nullptr: none): the queries bound to the database book their database
  // time there, as they book their own run records.
  TStats* Stats = nullptr;
  // The driver; empty while none exists.
  const DacDatabaseRef& DriverDatabase() const { return FDatabase; }
  // The pool's connection for statements without results; none without a pool.
  TDacDatabase* ExecDatabase() const { return FExecDatabase; }

 protected:
  void Loaded() override;
  void Notification(TDacComponent* component, TOperation operation) override;

 private:
  DacDatabaseRef FDatabase;
  TDacDatabase* FExecDatabase = nullptr;
  friend void LoadSystemTables(const IXMLCursorPtr& root, const WideString& server, TDacDatabase* database);
  struct SystemQuery {
    IXMLCursorPtr Fields;
    TDacQuery* Query = nullptr;
    TWideStrings Params;
    WideString Statement;
  };

  void CreateDatabase();
  void CreateExecDatabase();
  void GrowPool();
  void InternalOpen();
  void TearDownPool();
  void ForEachConnection(const std::function<void(DacDatabaseRef&)>& op);
  void Transaction(const char16_t* prefix, const std::function<void(DacDatabaseRef&)>& op);
  bool ProbeDriver();
  void FreeSystemQueries();
  WideString ReadRowColumn(SystemQuery& sq, const WideString& standardName, bool anySource);
  WideString MapType(TDacQuery* query, const WideString& type, const WideString& length);
  void RunSystemQuery(SystemQuery& sq, const char16_t* context, const std::function<void(TDacQuery*)>& row);

  std::unique_ptr<std::vector<TDacDatabase*>> FPool;  // item 0 is this database
  int32_t FPoolInUse = 0;
  bool FIsPoolMember = false;
  bool FKeepConnection = true;
  WideString FMiddleware = u"BDE";
  TWideStrings FParams;
  std::vector<TDacQuery*> FQueries;  // bound queries, not owned
  bool FConnectedOnLoad = false;
  SystemQuery FSystemDatabase, FSystemField, FSystemTable;
  IXMLCursorPtr FTypeMappings;
  bool FUseSystemTables = false;
};

// Raises a new exception of E's class whose message is Context, CR LF and
// E's message.
[[noreturn]] void RaiseDacError(const Exception& e, const WideString& context);
