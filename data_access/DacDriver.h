// The driver side of the data access layer: references to the driver
// interfaces IDacDatabase and IDacQuery, and the registry that maps a
// middleware name to the factories of a driver.
//
// The driver contract (what every implementation of the two interfaces
// does):
//  - every value crosses as UTF-16 text, including the type words
//    ("INTEGER", "INT64", "FLOAT", "MONEY", "DATE", "VARCHAR(n)", "MEMO",
//    "BLOB"; see data_access/SQLDefs.h); there is no separate NULL;
//  - SetParams reads its comma text keeping every character
//    (SetCommaTextKeepingUtf16): a password or a database name outside the
//    8-bit code page arrives whole; a built-in driver also takes the list
//    itself (IDacParamList), which the component hands it, so that its
//    parameters never pass through comma text on the server's own path;
//  - counts and indexes are 32-bit, field and parameter indexes start at 0;
//  - every call returns a status; a failure inside the driver reaches the
//    caller as EOleException carrying the driver's message (the class of
//    the driver's exception does not cross);
//  - listing operations return comma text: GetTableNames and
//    GetProcedureNames one item per name, GetFieldDefs "Name=TYPE" items,
//    GetIndexDefs "Index=CREATE ... INDEX ..." items (BuildCreateIndexSQL);
//  - a database keeps one nesting level of transactions: StartTransaction
//    begins the real transaction at level 0 and counts up, Commit counts
//    down and commits at 0, Rollback rolls the whole transaction back,
//    ForceCommit commits at once; after a failed commit or rollback the
//    level is 0; a driver whose transactions are off keeps the level at 0;
//  - a query runs PreprocessSQL over SetSQL's text (which clears the
//    prepared state), keeps the names as "Name=" items in order, and is
//    bound to a database of the same driver by SetDatabase, which reaches
//    the driver object through GetDriverObject;
//  - FieldCount and GetFieldName work at Eof after Open; GetParamNoAsString
//    returns the value last set (a driver that cannot fails with its own
//    "not implemented" message);
//  - SetParamType takes the option names "CursorLocation",
//    "CommandTimeout", "LockType" and "ShowPlan" (any case) as query
//    options; the driver takes those it knows.
//
// Registration: a built-in driver registers its factories under its
// middleware name (compared without regard to case) with RegisterDacDriver,
// from RegisterBuiltInDacDrivers (data_access/DacBuiltInDrivers.cpp), which
// the registry runs once before its first lookup (a static library drops
// self-registering objects nobody refers to). A name without a registered
// driver is an outside driver: the automation object "LibDac" + M + ".Dac"
// + M + "Database" (or "Query") from the class registry of the automation
// layer, where M is the middleware name as typed. That name must be
// letters, digits and "_" only, so no library name can be built from
// anything else.
#pragma once

#include <functional>
#include <string_view>

#include "platform/com/DAC.h"
#include "platform/win/WideStrings.h"

using DacDatabaseRef = TComPtr<IDacDatabase>;
using DacQueryRef = TComPtr<IDacQuery>;

// What a built-in driver query may offer beside IDacQuery: the field names
// and the current row's field texts (GetFieldName, GetFieldNoAsString) by
// reference, without a copy. A name stays valid until the query's result
// changes (Open, Close, ExecSQL, a new statement); a text until the row
// changes or the next call for the same index. nullptr where the
// interface's call would fail or needs to run (no result, an index out of
// range, a value without text): the caller then makes that call.
class IDacFieldRefs {
 public:
  virtual const WideString* FieldNameRef(int32_t index) noexcept = 0;
  virtual const WideString* FieldTextRef(int32_t index) noexcept = 0;

 protected:
  ~IDacFieldRefs() = default;
};

// What a built-in driver query may offer to a reader that writes texts as
// UTF-8 (into XML): the current row's field texts (GetFieldNoAsString) in
// UTF-8. SetKeepUtf8 asks the following opens to keep the texts as the
// database gives them, which changes nothing any call reads. A text stays
// valid until the row changes or the next call for the same index. False
// where the interface's call would fail or needs to run, and where the
// text would not read back the same from UTF-8: the caller then makes
// that call.
class IDacFieldUtf8 {
 public:
  virtual void SetKeepUtf8(bool keep) noexcept = 0;
  virtual bool FieldTextUtf8(int32_t index, std::string_view& text) noexcept = 0;
  // FieldTextUtf8 of the fields 0 to Count - 1 of the current row, into
  // Texts, in one call: returns how many of the first fields it gave (all
  // Count, or fewer where FieldTextUtf8 would have been false at the next).
  virtual int32_t RowTextsUtf8(std::string_view* texts, int32_t count) noexcept = 0;
  // Asks the next open only, when it keeps its texts in UTF-8, for rows
  // read forward once, each before the next: the driver may then read them
  // from the database as the query moves rather than all at the open (a
  // failure on the way then reaches Next). The reader does nothing else on
  // the query's connection until it closes the query.
  virtual void SetReadOnce(bool /*once*/) noexcept {}

 protected:
  ~IDacFieldUtf8() = default;
};

// What a built-in driver database offers beside IDacDatabase: its
// parameters as the list of Key=Value items the component keeps, read
// where SetParams would read its comma text. SetParams of such a driver
// reads its text into a list once and hands it here.
class IDacParamList {
 public:
  virtual void SetParamList(const TWideStrings& Params) = 0;

 protected:
  ~IDacParamList() = default;
};

struct DacDriverFactory {
  std::function<DacDatabaseRef()> CreateDatabase;
  std::function<DacQueryRef()> CreateQuery;
};

// Registers every built-in driver; run once by the registry itself.
void RegisterBuiltInDacDrivers();
// The unit's initialisation: the registry's built-ins, registered once, as
// its first lookup would. BuiltInDacDriversRegistered tells whether that
// has happened, without causing it.
void InitializeDacDrivers();
bool BuiltInDacDriversRegistered();
// Registers (or replaces) the driver of a middleware name.
void RegisterDacDriver(const WideString& middleware, DacDriverFactory factory);
void UnregisterDacDriver(const WideString& middleware);
// The registered driver of a middleware name; nullptr when none.
const DacDriverFactory* FindDacDriver(const WideString& middleware);

// "LibDac" + M + ".Dac" + M + Kind, Kind being "Database" or "Query".
WideString DacOutsideProgId(const WideString& middleware, const WideString& kind);
// True when the name holds letters, digits and "_" only (and is not empty).
bool IsValidMiddlewareName(const WideString& middleware);
// Creates an outside driver's object by its program identifier and asks it
// for the interface; raises when the name is not valid, the object cannot
// be created or lacks the interface.
DacDatabaseRef CreateOutsideDacDatabase(const WideString& middleware, const WideString& progId);
DacQueryRef CreateOutsideDacQuery(const WideString& middleware, const WideString& progId);
