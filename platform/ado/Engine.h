// The engines behind a connection: SQLite (files and the in-memory copy of
// a Jet file) and ODBC. Internal to the ADO layer.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ado/AdoTypes.h"
#include "platform/ado/ConnectionString.h"
#include "platform/com/Variant.h"
#include "platform/win/Text.h"

namespace ado {

// Raises the layer's error (an EOleException with E_FAIL), as the callers of ADO see it.
[[noreturn]] void RaiseAdoError(const WideString& message);

struct ColumnInfo {
  WideString Name;
  AdoColumnType Type;
  bool Inferred = false;  // an expression: the type follows the values
};

// A result of rows built in memory (schema lists).
struct RowTable {
  std::vector<ColumnInfo> Columns;
  std::vector<std::vector<Variant>> Rows;
};

// The string value of an engine's UTF-8 text: plain ASCII widened as it
// is, anything else decoded.
Variant Utf8TextValue(std::string_view utf8);

// The value of an integer of the kind varSmallint, varByte, varInteger or
// varInt64 (any other reads as varInt64).
Variant IntegerValue(int64_t value, TVarType kind);

// What Statement::FetchUtf8 hands over, cell by cell, in column order.
class RowReceiver {
 public:
  // A cell whose value is the string Utf8TextValue(Utf8); the bytes are
  // valid during the call only.
  virtual void Text(int column, std::string_view utf8) = 0;
  // A cell whose value is IntegerValue(Value, Kind).
  virtual void Integer(int column, int64_t value, TVarType kind) = 0;
  // A cell whose value is Variant(Value), a varDouble.
  virtual void Real(int column, double value) = 0;
  virtual void Value(int column, Variant&& value) = 0;

 protected:
  ~RowReceiver() = default;
};

// One prepared command text, possibly holding several statements.
class Statement {
 public:
  virtual ~Statement() = default;
  virtual int ParamCount() const = 0;
  // Values bind by 0-based position, converted to the parameter's type.
  virtual void Bind(int index, const Variant& value, int adoType) = 0;
  // Runs from the first statement; true when a statement yields rows.
  // Statements without rows before it are run on the way.
  virtual bool Execute() = 0;
  // Runs on to the next statement that yields rows; false at the end.
  virtual bool NextResult() = 0;
  virtual const std::vector<ColumnInfo>& Columns() const = 0;
  // The next row of the current result into Row[0..columns); false at the end.
  virtual bool Fetch(Variant* row) = 0;
  // Fetch, with each cell whose value would be a string given as the
  // engine's UTF-8 text instead, and integers and doubles as numbers where
  // the engine offers them so. The default passes on what Fetch gives,
  // every cell as its value.
  virtual bool FetchUtf8(RowReceiver& row);
  // Reading the current result where the engine holds its rows, one row
  // after the other, with no copy of them. Streams: whether the statement
  // offers it for the current result. HasRow: whether a row is current.
  // ViewCell: the current row's cell as FetchUtf8 would give it (its text
  // valid until the row moves), Value for a cell FetchUtf8 gives as its
  // value, which CellValue makes as Fetch would. Step: moves to the next
  // row; false at the end; raises the engine's message. Finish: ends the
  // result's run before its end (what the engine holds for it goes).
  virtual bool Streams() const { return false; }
  virtual bool HasRow() const { return false; }
  virtual void ViewCell(int /*column*/, CellView& view) { view.Kind = CellView::TKind::Value; }
  // ViewCell of the columns 0 to Count - 1, into Views.
  virtual void ViewRow(CellView* views, int count) {
    for (int i = 0; i < count; ++i) ViewCell(i, views[i]);
  }
  virtual Variant CellValue(int column);
  virtual bool Step();
  virtual void Finish() noexcept {}
  // Rows changed by the statements run so far, -1 when unknown.
  virtual int64_t RowsAffected() const = 0;
  // False when no statement follows the current one.
  virtual bool MayHaveMore() const { return true; }
};

class Engine {
 public:
  virtual ~Engine() = default;
  // Raises the engine's message when the text does not prepare.
  virtual std::unique_ptr<Statement> Prepare(const WideString& sql, int timeoutSeconds) = 0;
  // A statement its user is done with: the engine may keep it, reset, for a
  // later Prepare of the same text on this connection; else it goes.
  virtual void Release(std::unique_ptr<Statement> /*stmt*/) noexcept {}
  // Jet engines take Jet SQL, rewritten for SQLite.
  virtual bool TakesJetSql() const { return false; }
  virtual bool HasTransactions() const { return true; }
  virtual void Begin(int isolationLevel) = 0;
  virtual void Commit() = 0;
  virtual void Rollback() = 0;
  // Nested transactions, when the engine has them.
  virtual void SavePoint(int /*level*/) {}
  virtual void ReleaseSavePoint(int /*level*/) {}
  virtual void RollbackToSavePoint(int /*level*/) {}
  // Schema lists, in ADO's columns, before restrictions apply.
  virtual RowTable Tables() = 0;
  virtual RowTable Procedures() = 0;
  virtual RowTable Indexes(const WideString& tableName) = 0;  // empty name: every table
  // Leaves no other database attached to the connection (engines that
  // attach files); nothing for the others.
  virtual void DetachAll() {}
  // The stored-procedure call for a name, with Markers "?" markers.
  virtual WideString ProcedureCall(const WideString& name, int markers) const;
};

struct OpenRequest {
  WideString ConnectionString;
  WideString Provider;
  WideString UserId;
  WideString Password;
  // ConnectionString already parsed; nullptr: parsed here.
  const ::ado::ConnectionString* Parsed = nullptr;
};
// Picks the engine for a connection string and opens it.
std::unique_ptr<Engine> OpenEngine(const OpenRequest& request);

// Schema columns shared by the engines.
RowTable TablesTable();
RowTable ProceduresTable();
RowTable IndexesTable();
void AddTableRow(RowTable& t, const WideString& schema, const WideString& name, const WideString& type);
void AddProcedureRow(RowTable& t, const WideString& name, const Variant& definition);
void AddIndexRow(RowTable& t, const WideString& table, const WideString& index, bool primary, bool unique, int ordinal,
                 const WideString& column);

// SQLite's process-wide settings, made once before its first connection:
// no memory statistics (they take one lock for every allocation of every
// connection).
void ConfigureSqlite();
std::unique_ptr<Engine> OpenSqliteEngine(const std::string& path, bool create, bool jetSql, bool readOnly = false);
std::unique_ptr<Engine> OpenJetFileEngine(const std::string& path, const WideString& shownPath);
std::unique_ptr<Engine> OpenOdbcEngine(const WideString& odbcConnectionString);

}  // namespace ado
