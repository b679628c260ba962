/*
 * Runs one SQL statement through a driver query chosen by the database's middleware name, and
 * copies rows into a request context. CreateQuery makes the driver object and sends the text,
 * GetPreparedQuery binds and prepares it, then ExecSQL runs it or Open, Next and Close walk its
 * rows. With pooling, FPreparedOn remembers the connection the statement was prepared on,
 * FParamValues lets it be prepared again on another, and FHoldsConnection pairs Open's acquire
 * with one release. The DAC functions at the end put these calls into a transaction and bind
 * parameters by name from the context.
 */
#include "data_access/DacQuery.h"

#include <exception>
#include <utility>

#include "data_access/DacDatabase.h"
#include "foundation/Errors.h"
#include "foundation/Secrets.h"
#include "foundation/ServerNames.h"
#include "foundation/Trace.h"
#include "platform/win/Exceptions.h"
#include "platform/win/Format.h"

namespace {

// Names under which FParamTypes holds settings of the query itself. ApplyTypes forwards the
// non-empty ones by name before it turns to the parameters.
const char16_t* const kQueryOptions[] = {u"CursorLocation", u"CommandTimeout", u"LockType", u"ShowPlan"};

}  // namespace

TDacQuery::TDacQuery(TDacComponent* owner)
    : TDacComponent(owner), FOpenStats(std::make_unique<TStats>()), FStats(std::make_unique<TStats>()) {
  // Edits of the statement text reach the driver through this hook, so an existing driver query
  // follows FSQL without a call from the user.
  FSQL.OnChange = [this](TWideStrings*) { SQLChanged(); };
}

TDacQuery::~TDacQuery() {
  MarkDestroying();
  try {
    // Closes the query, returns a held connection and unregisters from the database. An exception
    // must not leave a destructor, and SetDatabase drops the links even when Close fails, so it is
    // enough to trace the failure.
    SetDatabase(nullptr);
  } catch (...) {
    TraceSwallowed(u"TDacQuery", u"Destroy - SetDatabase");
  }
  FSQL.OnChange = nullptr;
}

// ---- checks and creation ----------------------------------------------------

void TDacQuery::CheckDatabase() {
  if (!FDatabaseComponent) throw Exception(Format(u"Database not assigned for query %s", {Name()}));
}

void TDacQuery::CheckQuery() {
  CheckDatabase();
  if (!FQuery) throw Exception(u"Query is not ready");
}

void TDacQuery::CreateQuery() {
  TDacDatabase* db = FDatabaseComponent;
  // Without a database this returns quietly and FQuery stays null; Prepare, ExecSQL and Open
  // therefore check the database first.
  if (!db) return;
  ReleaseQuery();
  const WideString& middleware = db->Middleware();
  if (const DacDriverFactory* driver = FindDacDriver(middleware)) FQuery = driver->CreateQuery();
  else FQuery = CreateOutsideDacQuery(middleware, DacOutsideProgId(middleware, u"Query"));
  if (!FQuery) throw Exception(u"TDacQuery.CreateQuery - FQuery = nil");
  // Both interfaces are optional, and a null pointer sends the accessors to the copying path. They
  // point into the object FQuery owns and must be renewed or cleared together with it.
  FFieldRefs = dynamic_cast<IDacFieldRefs*>(FQuery.get());
  FFieldUtf8 = dynamic_cast<IDacFieldUtf8*>(FQuery.get());
  // Binds to the database's own connection for now; a pooled query moves to a pool connection in
  // GetPreparedQuery.
  FQuery->SetDatabase(db->DriverDatabase().get());
  AssignQuerySQL();
}

void TDacQuery::AssignQuerySQL() {
  auto work = [&] {
    // Any SQLFormat but TEXT, a missing one included, sends the lines as one comma-separated text.
    if (UpperW(FDatabaseComponent->Params().GetValue(u"SQLFormat")) == u"TEXT") FQuery->SetSQL(FSQL.GetText());
    else FQuery->SetSQL(FSQL.GetCommaText());
  };
  AddFailureContext(work, [&] { ReRaiseCurrentWithContext(u"TDacQuery.AssignQuerySQL  - " + Name() + u" - "); });
}

void TDacQuery::SQLChanged() {
  // A new statement from the user forgets the values kept for the old one.
  if (!FInSQLChange) FParamValues.clear();
  // With no driver query yet there is nothing to update: CreateQuery sends the text when it makes
  // one.
  if (FQuery && FDatabaseComponent) AssignQuerySQL();
}

void TDacQuery::ReleaseQuery() {
  // The two raw pointers go before the object they point into. Forgetting FPreparedOn as well
  // makes a later pooled run compare unequal and prepare anew.
  FFieldRefs = nullptr;
  FFieldUtf8 = nullptr;
  FQuery.reset();
  FPreparedOn.reset();
  FParamValues.clear();
}

// ---- preparation ------------------------------------------------------------

void TDacQuery::InternalPrepare() {
  if (!FQuery) CreateQuery();
  GetPreparedQuery();
}

void TDacQuery::Prepare() {
  CheckDatabase();
  InternalPrepare();
}

bool TDacQuery::Prepared() { return FQuery && FQuery->GetPrepared(); }

void TDacQuery::SetQueryOption(const WideString& option) { FQuery->SetParamType(option, FParamTypes.GetValue(option)); }

void TDacQuery::ApplyTypes() {
  // Runs after each successful Prepare, in GetPreparedQuery and in PrepareOn, because the type
  // words are kept here and the new preparation has to be told them again.
  for (const char16_t* option : kQueryOptions)
    if (!FParamTypes.GetValue(option).empty()) SetQueryOption(option);
  const int32_t count = FQuery->ParamCount();
  for (int32_t i = 0; i < count; ++i) {
    const WideString name = FQuery->GetParamName(i);
    if (name.empty()) continue;
    // Words are compared in one form: " integer " is passed on as "INTEGER". A parameter without
    // an entry keeps the type the driver gave it.
    const WideString word = UpperW(TrimW(FParamTypes.GetValue(name)));
    if (!word.empty()) FQuery->SetParamNoType(i, word);
  }
}

void TDacQuery::GetPreparedQuery() {
  TDacDatabase* db = FDatabaseComponent;
  auto work = [&] {
    // A statement already prepared is left alone, its type words included.
    if (FQuery->GetPrepared()) return;
    if (!FPooled) {
      FQuery->Prepare();
    } else {
      try {
        // The pool connection is borrowed for the preparation alone and given back right after it.
        // Open and ExecSQL may later get a different one, which they notice by comparing it with
        // FPreparedOn. The acquire stands inside the try, so its own failure is followed by a
        // release too, as in Open.
        TDacDatabase* connection = db->AcquirePooledDatabase();
        FQuery->SetDatabase(connection->DriverDatabase().get());
        FPreparedOn = connection->DriverDatabase();
        FQuery->Prepare();
      } catch (...) {
        db->ReleasePooledDatabase();
        throw;
      }
      db->ReleasePooledDatabase();
    }
    ApplyTypes();
  };
  AddFailureContext(work, [&] {
    if (db) db->CheckConnection();
    RaiseCurrentAs<EDatabaseError>(u"TDacQuery.GetPreparedQuery - ");
  });
}

// Prepares the statement again on another connection of the pool: the text
// is sent again (which clears the driver's prepared state), the query is
// bound and prepared there, and the parameter values come back.
void TDacQuery::PrepareOn(const DacDatabaseRef& connection) {
  // Taken before the text is sent again, so that the values survive whatever the resend does to
  // FParamValues.
  const std::vector<std::optional<WideString>> values = FParamValues;
  FInSQLChange = true;
  try {
    AssignQuerySQL();
  } catch (...) {
    FInSQLChange = false;
    throw;
  }
  FInSQLChange = false;
  // The order matters: text, connection, prepare, types, values. Parameters can be typed and
  // filled only once the driver has prepared them on the new connection.
  FQuery->SetDatabase(connection.get());
  FPreparedOn = connection;
  FQuery->Prepare();
  ApplyTypes();
  FParamValues = values;
  // Slots never set stay unset in the driver as well: with kept values "7", none, "x", parameters
  // 0 and 2 are written and 1 is skipped. The driver is called directly because the values are
  // already kept.
  for (size_t i = 0; i < values.size(); ++i)
    if (values[i]) FQuery->SetParamNoAsString(int32_t(i), *values[i]);
}

// ---- execution --------------------------------------------------------------

// The run record, and the same time in the database's record: the time
// the pool's queries spend in the database.
void TDacQuery::BookRun() {
  // Both records count from FStats->Start, set by ExecSQL or Open. When Close books the run, the
  // time the caller spent between rows is therefore included.
  UpdateStats(*FStats, FStats->Start);
  if (FDatabaseComponent && FDatabaseComponent->Stats) FDatabaseComponent->Stats->Book(ElapsedTicks(FStats->Start));
}

void TDacQuery::ExecSQL() {
  FReadsOnce = false;
  if (StatsActive) FStats->Start = GetTicks();
  TDacDatabase* db = FDatabaseComponent;
  auto work = [&] {
    // Checked inside the work so that a missing database gets the ExecSQL prefix too; this is why
    // the failure handler tests db for null.
    CheckDatabase();
    if (!db->GetConnected()) db->Open();
    // Prepares only when no driver query exists; one that is already there is used as it stands.
    if (!FQuery) InternalPrepare();
    if (FPooled) {
      // A pooled statement runs on the pool's separate ExecDatabase when there is one, else on the
      // database itself, and takes no connection from the pool. For the assembly named below it is
      // the database itself in either case.
      TDacDatabase* target = db->ExecDatabase() ? db->ExecDatabase() : db;
      if (SameTextW(db->Params().GetValue(u"AssemblyName"), u"FirebirdSql.Data.Firebird")) target = db;
      // The probe closes a dead ExecSQL connection like any other; it
      // connects again here, as the database itself does above.
      if (!target->GetConnected()) target->Open();
      if (target->DriverDatabase() != FPreparedOn) PrepareOn(target->DriverDatabase());
    }
    try {
      FQuery->ExecSQL();
    } catch (...) {
      // A failed run is booked as well, since it spent its time in the database too.
      if (StatsActive) BookRun();
      throw;
    }
    if (StatsActive) BookRun();
  };
  AddFailureContext(work, [&] {
    if (db) db->CheckConnection();
    RaiseCurrentAs<EDatabaseError>(u"TDacQuery.ExecSQL - ");
  });
}

void TDacQuery::Open() {
  // The wish to read once holds for a single Open. It is taken back here, before anything can
  // fail, so a failed Open does not pass it to the next one.
  const bool once = std::exchange(FReadOnce, false);
  FReadsOnce = false;
  if (StatsActive) FStats->Start = GetTicks();
  TDacDatabase* db = FDatabaseComponent;
  auto work = [&] {
    CheckDatabase();
    if (!db->GetConnected()) db->Open();
    if (!FQuery) InternalPrepare();
    // An Open repeated without a Close keeps the connection it already holds; acquiring again
    // would count two uses against one release.
    if (FPooled && !FHoldsConnection) {
      // The connection stays counted as in use until Close.
      FHoldsConnection = true;
      TDacDatabase* connection = db->AcquirePooledDatabase();
      if (connection->DriverDatabase() != FPreparedOn) PrepareOn(connection->DriverDatabase());
    }
    // FOpenStats covers the driver's Open alone, while FStats also includes connecting, preparing
    // and reading up to Close.
    if (StatsActive) FOpenStats->Start = GetTicks();
    // Both settings are handed over on each Open, so a false value also undoes what an earlier
    // Open asked for.
    if (FFieldUtf8) {
      FFieldUtf8->SetKeepUtf8(FKeepUtf8);
      FFieldUtf8->SetReadOnce(once);
    }
    try {
      FQuery->Open();
    } catch (...) {
      if (StatsActive) UpdateStats(*FOpenStats, FOpenStats->Start);
      throw;
    }
    if (StatsActive) UpdateStats(*FOpenStats, FOpenStats->Start);
    // A driver without the interface cannot have been asked to read once, so Next then takes its
    // plain path.
    FReadsOnce = once && FFieldUtf8;
    DoFetch();
  };
  AddFailureContext(work, [&] {
    // The connection goes back only if the driver query is not open. When the failure came later,
    // for instance from an OnFetch handler, the rows are still open on that connection and it
    // stays held until Close.
    if (FHoldsConnection && db && !GetActiveQuietly()) {
      FHoldsConnection = false;
      db->ReleasePooledDatabase();
    }
    if (db) db->CheckConnection();
    RaiseCurrentAs<EDatabaseError>(u"TDacQuery.Open - ");
  });
}

bool TDacQuery::GetActiveQuietly() {
  // Called while another failure is being handled: an exception from the driver here would replace
  // the one being reported. An unknown state counts as closed, which lets Open release the
  // connection.
  try {
    return FQuery && FQuery->GetActive();
  } catch (...) {
    return false;
  }
}

void TDacQuery::DoFetch() {
  // Counts the rows Open and Next land on, not those passed over in the loop below. With rows 1,
  // 2, 3 and a handler that skips 2, Open lands on 1 and Next on 2, so Fetches is 2 although row 3
  // was reached.
  if (!FQuery->Eof()) ++FStats->Fetches;
  if (!OnFetch) return;
  bool skip = true;
  while (skip && !FQuery->Eof()) {
    // Reset before each call, so a handler that leaves the flag alone accepts the row.
    skip = false;
    OnFetch(this, skip);
    // Moves the driver directly; going through the class's own Next would enter DoFetch again for
    // each skipped row.
    if (skip) FQuery->Next();
  }
}

void TDacQuery::Next() {
  CheckQuery();
  // In the plain case a driver failure passes on as it is, without a prefix or a connection check.
  if (!FReadsOnce) {
    FQuery->Next();
  } else {
    // The rows read once may come from the database as the query moves: a
    // failure there reads as the Open's would have, which read them all.
    TDacDatabase* db = FDatabaseComponent;
    AddFailureContext([&] { FQuery->Next(); },
                      [&] {
                        if (db) db->CheckConnection();
                        RaiseCurrentAs<EDatabaseError>(u"TDacQuery.Open - ");
                      });
  }
  DoFetch();
}

void TDacQuery::Close() {
  FReadsOnce = false;
  if (!FQuery) return;
  try {
    FQuery->Close();
  } catch (...) {
    // The connection returns to the pool even when the driver fails to close. The flag is cleared
    // before the release, so a failing release is not repeated by a later Close.
    if (FHoldsConnection) {
      FHoldsConnection = false;
      if (FDatabaseComponent) FDatabaseComponent->ReleasePooledDatabase();
    }
    throw;
  }
  if (FHoldsConnection) {
    FHoldsConnection = false;
    if (FDatabaseComponent) FDatabaseComponent->ReleasePooledDatabase();
  }
  // A query's run ends here rather than in Open, so that reading the rows is part of its time. A
  // Close that failed has left above and books nothing.
  if (StatsActive) BookRun();
}

// ---- accessors --------------------------------------------------------------

bool TDacQuery::Eof() {
  CheckQuery();
  return FQuery->Eof();
}

int32_t TDacQuery::FieldCount() {
  CheckQuery();
  return FQuery->FieldCount();
}

bool TDacQuery::GetActive() { return FQuery && FQuery->GetActive(); }

void TDacQuery::SetActive(bool value) {
  // While the component is loading, its database and SQL may not be set yet, so the wish is kept
  // for Loaded.
  if (Loading()) {
    FActiveOnLoad = value;
    return;
  }
  // Setting the current state again does nothing; in particular, true on an open query does not
  // run the statement anew.
  if (value == GetActive()) return;
  if (value) Open();
  else Close();
}

void TDacQuery::Loaded() {
  if (FActiveOnLoad) {
    // Cleared before opening, so an Open that fails is not tried again by a further Loaded.
    FActiveOnLoad = false;
    SetActive(true);
  }
}

WideString TDacQuery::GetFieldAsString(const WideString& name) {
  return AddFailureContext(
      [&] {
        CheckQuery();
        return FQuery->GetFieldAsString(name);
      },
      [&] { ReRaiseCurrentWithContext(u"TDacQuery.GetFieldAsString - " + Name() + u" FieldName[" + name + u"]"); });
}

namespace {

// The copy kept for Index (the first one for every negative index), which
// stays where it is while more are added.
WideString& CopySlot(std::deque<WideString>& copies, int32_t index) {
  // Index 2 uses slot 3, and -1 and -5 share slot 0.
  const size_t at = index < 0 ? 0 : size_t(index) + 1;
  // Growing a deque at its end keeps references to its elements valid, which callers of
  // FieldNameRef and FieldTextRef rely on; a vector would move the strings.
  if (copies.size() <= at) copies.resize(at + 1);
  return copies[at];
}

}  // namespace

WideString TDacQuery::IndexContext(const char16_t* operation, int32_t index) {
  return WideString(operation) + u" - " + Name() + u" Index[" + IntToStrW(index) + u"]";
}

// A driver query without references hands its copy over as it is.
WideString TDacQuery::GetFieldName(int32_t index) {
  // FieldNameRef reports failures under the name GetFieldName, so the message is the same on both
  // paths.
  if (FFieldRefs) return FieldNameRef(index);
  return AddFailureContext(
      [&] {
        CheckQuery();
        return FQuery->GetFieldName(index);
      },
      [&] { ReRaiseCurrentWithContext(IndexContext(u"TDacQuery.GetFieldName", index)); });
}

WideString TDacQuery::GetFieldNoAsString(int32_t index) {
  if (FFieldRefs) return FieldTextRef(index);
  return AddFailureContext(
      [&] {
        CheckQuery();
        return FQuery->GetFieldNoAsString(index);
      },
      [&] { ReRaiseCurrentWithContext(IndexContext(u"TDacQuery.GetFieldNoAsString", index)); });
}

const WideString& TDacQuery::FieldNameRef(int32_t index) {
  return AddFailureContext(
      [&]() -> const WideString& {
        CheckQuery();
        if (FFieldRefs)
          if (const WideString* name = FFieldRefs->FieldNameRef(index)) return *name;
        // Reached when the driver offers no references or has none for this index. The right side
        // is evaluated first, so an index the driver refuses does not grow the copies. The
        // reference shows the new text once the same index is asked for again.
        return CopySlot(FNameCopies, index) = FQuery->GetFieldName(index);
      },
      [&] { ReRaiseCurrentWithContext(IndexContext(u"TDacQuery.GetFieldName", index)); });
}

const WideString& TDacQuery::FieldTextRef(int32_t index) {
  return AddFailureContext(
      [&]() -> const WideString& {
        CheckQuery();
        if (FFieldRefs)
          if (const WideString* text = FFieldRefs->FieldTextRef(index)) return *text;
        return CopySlot(FTextCopies, index) = FQuery->GetFieldNoAsString(index);
      },
      [&] { ReRaiseCurrentWithContext(IndexContext(u"TDacQuery.GetFieldNoAsString", index)); });
}

// Without a driver query this answers 0 where the other accessors raise.
int32_t TDacQuery::ParamCount() { return FQuery ? FQuery->ParamCount() : 0; }

WideString TDacQuery::GetParamName(int32_t index) {
  return AddFailureContext(
      [&] {
        CheckQuery();
        return FQuery->GetParamName(index);
      },
      [&] { ReRaiseCurrentWithContext(u"TDacQuery.GetParamName - " + Name() + u" Index[" + IntToStrW(index) + u"]"); });
}

WideString TDacQuery::GetParamNoAsString(int32_t index) {
  return AddFailureContext(
      [&] {
        CheckQuery();
        return FQuery->GetParamNoAsString(index);
      },
      [&] {
        ReRaiseCurrentWithContext(u"TDacQuery.GetParamNoAsString - " + Name() + u" Index[" + IntToStrW(index) + u"]");
      });
}

WideString TDacQuery::GetParamNoType(int32_t index) {
  CheckQuery();
  return FQuery->GetParamNoType(index);
}

void TDacQuery::KeepParamValue(int32_t index, const WideString& value) {
  if (index < 0) return;
  // Index 3 on an empty list makes four slots, of which 0 to 2 stay without a value; PrepareOn
  // skips such gaps.
  if (FParamValues.size() <= size_t(index)) FParamValues.resize(size_t(index) + 1);
  FParamValues[size_t(index)] = value;
}

void TDacQuery::SetParamAsString(const WideString& name, const WideString& value) {
  CheckQuery();
  const int32_t count = FQuery->ParamCount();
  int32_t index = -1;
  // Values are kept by position, so the name is looked up without regard to case and the first
  // match is taken.
  for (int32_t i = 0; i < count && index < 0; ++i)
    if (SameTextW(FQuery->GetParamName(i), name)) index = i;
  try {
    FQuery->SetParamAsString(name, value);
  } catch (const Exception& e) {
    // With no matching parameter there is nothing to add to the driver's message, so it goes on
    // unchanged.
    if (index < 0) throw;
    RaiseParamFailure(e, index);
  }
  if (index >= 0) KeepParamValue(index, value);
}

// The driver's text says what failed; the line after it, which parameter.
void TDacQuery::RaiseParamFailure(const Exception& e, int32_t index) {
  WideString name, type;
  try {
    // The name is read first: if reading the type then fails, the added line still names the
    // parameter and just omits the type in parentheses.
    name = FQuery->GetParamName(index);
    type = FQuery->GetParamNoType(index);
  } catch (...) {  // the driver's failure goes on without the parameter's line
    TraceSwallowed(u"TDacQuery", u"SetParam - GetParamName");
  }
  if (name.empty()) e.Raise();
  const std::unique_ptr<Exception> failure =
      e.CloneWithMessage(e.Message() + u"\r\nThe value of parameter " + name +
                         (type.empty() ? WideString() : u" (" + type + u")") + u" of query " + Name());
  failure->Raise();
  std::terminate();  // never reached: gcc does not see through the virtual call that Raise throws
}

WideString TDacQuery::ShownValue(int32_t index, const WideString& value) {
  try {
    // The host's hidden names (HiddenParams) live in the trace settings.
    const std::vector<WideString>& hidden = LogSettings ? LogSettings->HiddenNames : DefaultHiddenNames();
    // Applies to the failure text of SetParamNoAsString: a parameter whose name is on the hidden
    // list appears there as the mask, and the value bound in the driver is unaffected.
    if (FQuery && IsSecretName(FQuery->GetParamName(index), hidden)) return WideString(kSecretMask);
  } catch (...) {  // the value is shown as it is
    TraceSwallowed(u"TDacQuery", u"ShownValue - GetParamName");
  }
  return value;
}

void TDacQuery::SetParamNoAsString(int32_t index, const WideString& value) {
  auto work = [&] {
    CheckQuery();
    try {
      FQuery->SetParamNoAsString(index, value);
    } catch (const Exception& e) {
      RaiseParamFailure(e, index);
    }
    // Kept only after the driver has accepted the value; a refused one leaves the earlier value to
    // be restored by PrepareOn.
    KeepParamValue(index, value);
  };
  AddFailureContext(work, [&] {
    ReRaiseCurrentWithContext(u"TDacQuery.SetParamNoAsString - " + Name() + u" #" + IntToStrW(index) + u" " +
                              ShownValue(index, value));
  });
}

void CloseAfter(TDacQuery* query, const std::function<void()>& work) {
  try {
    work();
  } catch (...) {
    try {
      query->Close();
    } catch (...) {  // the work's failure is the one that goes on
      TraceSwallowed(u"TDacQuery", u"CloseAfter - Close");
    }
    throw;
  }
  // Stands outside the try so that a failure of this Close reaches the caller and does not lead to
  // a second Close.
  query->Close();
}

// ---- database link ----------------------------------------------------------

void TDacQuery::SetDatabase(TDacDatabase* value) {
  if (value == FDatabaseComponent) return;
  try {
    // Must come before ReleaseLinks, because Close returns a held connection through
    // FDatabaseComponent. If it fails, the old links are still dropped, but the new database is
    // not taken.
    Close();
  } catch (...) {
    ReleaseLinks();
    throw;
  }
  ReleaseLinks();
  if (value) {
    // The pool setting is read once, when the database is assigned; changing ConnectionPool
    // afterwards does not reach this query.
    FPooled = value->ConnectionPool;
    FDatabaseComponent = value;
    value->RegisterQuery(this);
    FreeNotification(value);
  }
}

void TDacQuery::ReleaseLinks() {
  if (FDatabaseComponent) {
    FDatabaseComponent->UnregisterQuery(this);
    RemoveFreeNotification(FDatabaseComponent);
    FDatabaseComponent = nullptr;
  }
  // Only the flag is reset here: giving the connection back is the task of Close, which
  // SetDatabase calls first.
  FHoldsConnection = false;
  ReleaseQuery();
}

void TDacQuery::Notification(TDacComponent* component, TOperation operation) {
  // The database is being freed, so the pointer to it has to go before it dangles.
  if (operation == TOperation::opRemove && component == FDatabaseComponent) SetDatabase(nullptr);
}

// ---- binding to a request context --------------------------------------------

namespace DAC {

namespace {

void BindFromContext(TDacQuery* query, const IXMLContextPtr& context) {
  const int32_t count = query->ParamCount();
  // Sets each parameter on every run, so that values bound for an earlier context do not carry
  // over.
  for (int32_t i = 0; i < count; ++i) query->SetParamNoAsString(i, context->GetValue(query->GetParamName(i)));
}

// The transaction frame: start, prepare and bind, work, roll back on failure,
// commit in every case; failures get the prefix, the query's name and its SQL.
void Framed(const char16_t* prefix, TDacQuery* query, const IXMLContextPtr& context,
            const std::function<void()>& work) {
  auto frame = [&] {
    TDacDatabase* db = query->Database();
    // Stands before the inner try: a transaction that did not start is neither rolled back nor
    // committed.
    if (db) db->StartTransaction();
    std::exception_ptr failure;
    try {
      if (!query->Prepared()) query->Prepare();
      BindFromContext(query, context);
      work();
    } catch (...) {
      // Held as a pointer, so that rollback and commit both run before the failure is raised again
      // below.
      failure = std::current_exception();
      if (db) {
        try {
          db->Rollback();
        } catch (...) {  // the work's failure is the one that goes on
          TraceSwallowed(u"TDacQuery", u"Rollback");
        }
      }
    }
    if (db) {
      try {
        db->Commit();
      } catch (...) {
        // A commit failure is reported only when the work itself succeeded; otherwise the first
        // failure is the one kept.
        if (!failure) failure = std::current_exception();
      }
    }
    if (failure) std::rethrow_exception(failure);
  };
  AddFailureContext(frame,
                    [&] { ReRaiseCurrentWithContext(prefix + query->Name() + u"\r\n" + query->SQL().GetText()); });
}

}  // namespace

void Batch(const IXMLContextPtr& context, TDacQuery* query) {
  Framed(u"DAC.Batch - ", query, context, [&] { query->ExecSQL(); });
}

void DBForEach(TDacQuery* query, const IXMLContextPtr& context, const TDBForEachProc& callback) {
  Framed(u"DAC.DBForEach - ", query, context, [&] {
    query->Open();
    CloseAfter(query, [&] {
      // Cleared first, so a "1" left by an earlier loop over the same context does not end this
      // one after its first row.
      context->SetValue(names::kBreak, u"");
      while (!query->Eof()) {
        FetchQuery(query->DriverQuery(), context);
        callback(query, context);
        // Exactly "1" stops the loop, and the query stays on that row until it is closed. Stopping
        // is no failure: the transaction is committed as usual.
        if (context->GetValue(names::kBreak) == u"1") break;
        query->Next();
      }
    });
  });
}

void Extract(TDacQuery* query, const IXMLContextPtr& context) {
  Framed(u"DAC.Extract - ", query, context, [&] {
    query->Open();
    // Copies the first row only. A result without rows still sets each column's name, with an
    // empty text.
    CloseAfter(query, [&] { Fetch(query, context); });
  });
}

namespace {

// The current row into the context; names and texts by reference where the
// driver query offers them, else through its interface.
void FetchRow(IDacQuery* query, IDacFieldRefs* refs, const IXMLContextPtr& context) {
  auto work = [&] {
    if (!query) throw Exception(u"Query is not ready");
    const int32_t count = query->FieldCount();
    // Past the last row the columns still have names but no values, so each is written as empty.
    // This keeps a previous row's texts from staying in the context.
    const bool eof = query->Eof();
    const WideString none;
    for (int32_t i = 0; i < count; ++i) {
      const WideString* name = refs ? refs->FieldNameRef(i) : nullptr;
      const WideString nameCopy = name ? WideString() : query->GetFieldName(i);
      const WideString* text = eof ? &none : refs ? refs->FieldTextRef(i) : nullptr;
      // The copies live until the end of this pass, long enough for SetValue, and are filled only
      // where no reference was given.
      const WideString textCopy = text ? WideString() : query->GetFieldNoAsString(i);
      context->SetValue(name ? *name : nameCopy, text ? *text : textCopy);
    }
  };
  AddFailureContext(work, [] { ReRaiseCurrentWithContext(u"DAC.FetchQuery - "); });
}

}  // namespace

void FetchQuery(const DacQueryRef& query, const IXMLContextPtr& context) {
  // A null query casts to null and is then reported by FetchRow as not ready.
  FetchRow(query.get(), dynamic_cast<IDacFieldRefs*>(query.get()), context);
}

void Fetch(TDacQuery* query, const IXMLContextPtr& context) {
  // Uses the interface pointer found by CreateQuery instead of casting for each row. A failure
  // carries both contexts, FetchRow's and this one with the query's name and SQL.
  AddFailureContext(
      [&] { FetchRow(query->DriverQuery().get(), query->DriverFieldRefs(), context); },
      [&] { ReRaiseCurrentWithContext(u"DAC.Fetch - " + query->Name() + u"\r\n" + query->SQL().GetText()); });
}

}  // namespace DAC
