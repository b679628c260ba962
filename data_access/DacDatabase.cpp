/*
 * Runs one logical database connection over a driver picked by middleware name, and with pooling
 * turned on spreads it over several connections. InternalOpen creates the driver, hands it the
 * parameters and opens it together with the pool members and the separate ExecSQL connection;
 * Close undoes all of that. The owning database is item 0 of its own pool, so opening, closing and
 * probing the pool treat it apart. Transactions go to the pool's connections as a group, and a
 * failed one leads to CheckConnection, which closes connections that no longer answer.
 */
#include "data_access/DacDatabase.h"

#include <exception>

#include "data_access/DacQuery.h"
#include "data_access/DacSystemTables.h"
#include "foundation/Errors.h"
#include "foundation/Trace.h"
#include "platform/win/Exceptions.h"

namespace {

const char16_t kSource[] = u"TDacDatabase";

}  // namespace

void RaiseDacError(const Exception& e, const WideString& context) {
  AddFailureContext([&] { e.Raise(); }, [&] { ReRaiseCurrentWithContext(context); });
  std::terminate();  // not reached: the work always raises
}

TDacDatabase::TDacDatabase(TDacComponent* owner) : TDacComponent(owner) {}

TDacDatabase::~TDacDatabase() {
  // Set first so that Close below skips its walk over the queries, which SendFreeNotifications
  // deals with.
  MarkDestroying();
  // Bound queries drop their link while this object is still whole.
  SendFreeNotifications();
  FreeSystemQueries();
  try {
    Close();
  } catch (...) {
    TraceSwallowed(u"TDacDatabase", u"Destroy - Close");
  }
  // Close returns at once when there is no driver, so a pool or an ExecSQL connection that still
  // exists is freed here.
  TearDownPool();
  delete FExecDatabase;
  FExecDatabase = nullptr;
}

void TDacDatabase::FreeSystemQueries() {
  for (SystemQuery* sq : {&FSystemDatabase, &FSystemField, &FSystemTable}) {
    delete sq->Query;
    sq->Query = nullptr;
  }
}

// ---- driver choice ----------------------------------------------------------

void TDacDatabase::CreateDatabase() {
  FDatabase.reset();
  const DacDriverFactory* driver = FindDacDriver(FMiddleware);
  if (driver) {
    FDatabase = driver->CreateDatabase();
  } else {
    const WideString progId = DacOutsideProgId(FMiddleware, u"Database");
    AddFailureContext(
        [&] { FDatabase = CreateOutsideDacDatabase(FMiddleware, progId); },
        [&] { ReRaiseCurrentWithContext(u"TDacDatabase.CreateDatabase - " + Name() + u" - Cannot create " + progId); });
  }
  if (ConnectionPool && !FIsPoolMember) CreateExecDatabase();
  if (!FDatabase) throw Exception(u"TDacDatabase.CreateDatabase - FDatabase = nil");
}

void TDacDatabase::CreateExecDatabase() {
  // A previous ExecSQL connection (left by a Close without connection) goes first.
  delete FExecDatabase;
  FExecDatabase = new TDacDatabase(nullptr);
  FExecDatabase->ConnectionPool = ConnectionPool;
  FExecDatabase->FMiddleware = FMiddleware;
  FExecDatabase->FParams.Assign(FParams);
  // Marked as a pool member so that opening it does not build a pool or an ExecSQL connection of
  // its own.
  FExecDatabase->FIsPoolMember = true;
  GrowPool();
}

// The first call only makes the list with this database as item 0; each later call adds one
// unopened connection with the same middleware and parameters. Three calls thus give three items,
// two of them new. A pool member does nothing here.
void TDacDatabase::GrowPool() {
  if (FIsPoolMember) return;
  if (!FPool) {
    FPool = std::make_unique<std::vector<TDacDatabase*>>();
    FPool->push_back(this);
    return;
  }
  auto* item = new TDacDatabase(nullptr);
  item->ConnectionPool = true;
  item->FIsPoolMember = true;
  item->FMiddleware = FMiddleware;
  item->FParams.Assign(FParams);
  FPool->push_back(item);
}

void TDacDatabase::TearDownPool() {
  if (!FPool) return;
  // Item 0 is this object itself, so it stays in the list and is not deleted.
  while (FPool->size() > 1) {
    TDacDatabase* item = FPool->back();
    FPool->pop_back();
    delete item;
  }
  FPool.reset();
}

// ---- connection -------------------------------------------------------------

void TDacDatabase::SetConnected(bool value) {
  if (Loading()) {
    FConnectedOnLoad = value;
    return;
  }
  if (value == GetConnected()) return;
  if (value) InternalOpen();
  else Close();
}

void TDacDatabase::Loaded() {
  if (FConnectedOnLoad) {
    FConnectedOnLoad = false;
    SetConnected(true);
  }
}

bool TDacDatabase::GetConnected() { return FDatabase && FDatabase->GetConnected(); }

void TDacDatabase::InternalOpen() {
  if (FMiddleware.empty()) return;
  auto work = [&] {
    if (!FDatabase) CreateDatabase();
    FParams.SetValue(u"SQLFormat", u"TEXT");
    FUseSystemTables = !UpperW(FParams.GetValue(u"UseSystemTables")).empty();
    // A built-in driver takes the list itself; an outside one its comma text.
    if (auto* list = dynamic_cast<IDacParamList*>(FDatabase.get())) list->SetParamList(FParams);
    else FDatabase->SetParams(FParams.GetCommaText());
    if (!ConnectionPool || FIsPoolMember) {
      FDatabase->Open();
    } else {
      if (!FPool) GrowPool();
      // This object opens its driver directly, since calling InternalOpen on itself would recurse
      // without end. The other items are marked as members, so their InternalOpen takes the
      // single-connection branch above.
      for (TDacDatabase* item : *FPool) {
        if (item == this) FDatabase->Open();
        else if (!item->GetConnected()) item->InternalOpen();
      }
      if (FExecDatabase) FExecDatabase->InternalOpen();
    }
  };
  // A failure part-way may leave some of the connections open, so everything is closed before the
  // error goes on as an EDatabaseError.
  AddFailureContext(work, [&] {
    try {
      Close();
    } catch (...) {  // the open's failure is the one reported
      TraceSwallowed(u"TDacDatabase", u"Open - Close");
    }
    RaiseCurrentAs<EDatabaseError>(u"TDacDatabase.Open - ");
  });
}

void TDacDatabase::Close() {
  if (!FDatabase) return;
  auto work = [&] {
    if (!Destroying()) {
      // The loop runs over a copy because UnregisterQuery and Notification erase from FQueries,
      // which would spoil the iteration.
      const std::vector<TDacQuery*> queries = FQueries;
      for (TDacQuery* query : queries) {
        try {
          query->Close();
        } catch (...) {  // each query is released below either way
          TraceSwallowed(u"TDacDatabase", u"Close - query Close");
        }
        query->ReleaseQuery();
      }
    }
    if (ConnectionPool && !FIsPoolMember && (FPool || FExecDatabase)) {
      // The pool goes whether or not this connection is still up, so that a
      // later Open starts from one item again.
      TearDownPool();
      if (FExecDatabase) {
        TDacDatabase* exec = FExecDatabase;
        FExecDatabase = nullptr;
        delete exec;
      }
      // Closed here too, in case a script still holds the driver.
      if (FDatabase->GetConnected()) FDatabase->Close();
    } else if (FDatabase->GetConnected()) {
      FDatabase->Close();
    }
  };
  AddFailureContext(work, [&] {
    FDatabase.reset();
    ReRaiseCurrentWithContext(u"TDacDatabase.Close - " + Name());
  });
  FDatabase.reset();
}

void TDacDatabase::SetMiddleware(const WideString& value) {
  if (value == FMiddleware) return;
  Close();
  FMiddleware = value;
  // With a driver present, Close has already removed the pool and the ExecSQL connection. Without
  // one it returns early and leaves them, so they take the new value here.
  if (ConnectionPool && !FIsPoolMember) {
    if (FPool)
      for (TDacDatabase* item : *FPool)
        if (item != this) item->SetMiddleware(value);
    if (FExecDatabase) FExecDatabase->SetMiddleware(value);
  }
}

void TDacDatabase::SetParams(const TWideStrings& value) {
  // The texts are compared as they stand, so the same keys in another order count as a change and
  // close the connection.
  if (value.GetText() == FParams.GetText()) return;
  Close();
  FParams.Assign(value);
  if (ConnectionPool && !FIsPoolMember) {
    if (FPool)
      for (TDacDatabase* item : *FPool)
        if (item != this) item->SetParams(value);
    if (FExecDatabase) FExecDatabase->SetParams(value);
  }
}

// ---- transactions -----------------------------------------------------------

void TDacDatabase::ForEachConnection(const std::function<void(DacDatabaseRef&)>& op) {
  // A pool member stays out: its transactions are driven by the database that owns the pool. With
  // three pool items and an ExecSQL connection, all with drivers, op runs four times.
  if (FIsPoolMember) return;
  if (!ConnectionPool) {
    op(FDatabase);
    return;
  }
  if (FPool) {
    for (TDacDatabase* item : *FPool)
      if (item->FDatabase) op(item->FDatabase);
  } else if (FDatabase) {
    op(FDatabase);
  }
  if (FExecDatabase && FExecDatabase->FDatabase) op(FExecDatabase->FDatabase);
}

void TDacDatabase::Transaction(const char16_t* prefix, const std::function<void(DacDatabaseRef&)>& op) {
  AddFailureContext([&] { ForEachConnection(op); },
                    [&] {
                      // Runs before the error is passed on. It probes this database's connections,
                      // rolling back what is open in them and closing those that are dead.
                      CheckConnection();
                      RaiseCurrentAs<EDatabaseError>(prefix);
                    });
}

void TDacDatabase::StartTransaction() {
  if (!GetConnected()) throw Exception(u"Database is not connected");
  Transaction(u"TDacDatabase.StartTransaction - ", [](DacDatabaseRef& d) { d->StartTransaction(); });
}

void TDacDatabase::Commit() {
  if (!FDatabase) return;
  Transaction(u"TDacDatabase.Commit - ", [](DacDatabaseRef& d) { d->Commit(); });
}

void TDacDatabase::Rollback() {
  if (!FDatabase) return;
  Transaction(u"TDacDatabase.Rollback - ", [](DacDatabaseRef& d) { d->Rollback(); });
}

void TDacDatabase::ForceCommit() {
  if (FDatabase) FDatabase->ForceCommit();
}

// ---- probe ------------------------------------------------------------------

bool TDacDatabase::ProbeDriver() {
  if (!FDatabase) return false;
  try {
    // Starting a transaction is the real test. The rollback before it clears a transaction still
    // open, which could make a live connection refuse; the one after undoes the test. Failures of
    // both rollbacks are ignored, and uncommitted work on the connection is lost.
    FDatabase->Rollback();
  } catch (const Exception&) {}
  bool alive = true;
  try {
    FDatabase->StartTransaction();
  } catch (const Exception&) {
    alive = false;
  }
  try {
    FDatabase->Rollback();
  } catch (const Exception&) {}
  return alive;
}

bool TDacDatabase::CheckConnection() {
  if (ConnectionPool && !FIsPoolMember) {
    // Starts at 1 because item 0 is this database, probed below; including it would recurse
    // without end.
    if (FPool)
      for (size_t i = 1; i < FPool->size(); ++i) (*FPool)[i]->CheckConnection();
    if (FExecDatabase) FExecDatabase->CheckConnection();
  }
  const bool alive = ProbeDriver();
  // Without a driver there is nothing to close.
  if (!alive && FDatabase) {
    if (LogLevelInfo) TraceInfo(LogSettings, nullptr, kSource, u"CheckConnection - Closing Database");
    try {
      Close();
      if (LogLevelInfo) TraceInfo(LogSettings, nullptr, kSource, u"CheckConnection - Database closed");
    } catch (const Exception& e) {
      if (LogLevelWarning)
        TraceWarning(LogSettings, nullptr, kSource, u"CheckConnection - Closing database failed: " + e.Message());
    }
  }
  // Speaks for this connection alone, not for the pool members probed above.
  return alive;
}

// ---- pool -------------------------------------------------------------------

TDacDatabase* TDacDatabase::AcquirePooledDatabase() {
  ++FPoolInUse;
  // A pool member hands out itself: it never grows a pool of its own.
  if (FIsPoolMember) {
    if (!GetConnected()) Open();
    return this;
  }
  while (!FPool || int32_t(FPool->size()) < FPoolInUse) GrowPool();
  // FPoolInUse is both the count and the position: the first caller gets item 0, this database,
  // and a third one at the same time gets item 2, for which the pool is grown if needed.
  TDacDatabase* item = (*FPool)[size_t(FPoolInUse - 1)];
  if (!item->GetConnected()) item->Open();
  return item;
}

void TDacDatabase::ReleasePooledDatabase() {
  // Only the count goes down, and the connection stays open for the next caller. No item is named,
  // so the last one taken has to be given back first.
  if (FPoolInUse > 0) --FPoolInUse;
}

// ---- queries ----------------------------------------------------------------

void TDacDatabase::RegisterQuery(TDacQuery* query) {
  for (TDacQuery* q : FQueries)
    if (q == query) return;
  FQueries.push_back(query);
}

void TDacDatabase::UnregisterQuery(TDacQuery* query) {
  for (auto it = FQueries.begin(); it != FQueries.end(); ++it)
    if (*it == query) {
      FQueries.erase(it);
      return;
    }
}

void TDacDatabase::Notification(TDacComponent* component, TOperation operation) {
  if (operation != TOperation::opRemove) return;
  for (auto it = FQueries.begin(); it != FQueries.end(); ++it)
    if (static_cast<TDacComponent*>(*it) == component) {
      FQueries.erase(it);
      return;
    }
}

// ---- metadata ---------------------------------------------------------------

void TDacDatabase::GetTableNames(TWideStrings& list) {
  if (!FDatabase) return;
  if (FUseSystemTables && !FSystemTable.Statement.empty()) SystemGetTableNames(list);
  else list.SetCommaText(FDatabase->GetTableNames());
}

void TDacDatabase::GetFieldDefs(const WideString& tableName, TWideStrings& list) {
  if (!FDatabase) return;
  if (FUseSystemTables && !FSystemField.Statement.empty()) SystemGetFieldDefs(tableName, list);
  else list.SetCommaText(FDatabase->GetFieldDefs(tableName));
}

// The drivers have no list of their own: only the system tables name the
// statement that lists a server's databases.
void TDacDatabase::GetDatabaseNames(TWideStrings& list) {
  if (FSystemDatabase.Statement.empty())
    throw EDatabaseError(u"TDacDatabase.GetDatabaseNames - The middleware " + FMiddleware +
                         u" has no list of databases: the system tables name no DatabaseNames query for it");
  SystemGetDatabaseNames(list);
}

// Unlike SetParams, this merges into the present list without closing: keys the XML does not name
// stay, and the values take effect at the next open. Only a changed middleware closes the
// connection.
void TDacDatabase::LoadFromXML(const IXMLCursorPtr& cursor) {
  if (!cursor || cursor->GetEOF()) return;
  SetMiddleware(cursor->GetValue(u"Middleware"));
  IXMLCursorPtr params = cursor->Select(u"Params/Param");
  while (!params->GetEOF()) {
    // An empty value removes the key (name=value semantics of the list).
    FParams.SetValue(params->GetValue(u"Name"), params->GetValue(u"Value"));
    params->Next();
  }
}
