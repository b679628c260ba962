// Our own ADO: Connection, Command with Parameters, Recordset with Fields
// and OpenSchema, with ADO's type numbers and Variant values.
//
// Engines, picked from the connection string:
//   - "Microsoft.Jet.OLEDB.4.0": the Data Source (mapped by the path layer)
//     opens in SQLite when it is an SQLite file or does not exist yet; a
//     genuine Jet file opens read-only through libmdb, each table copied into
//     an in-memory SQLite database the first time a statement names it.
//     Statements are Jet SQL, rewritten for SQLite.
//   - "Provider=SQLite": SQLite itself.
//   - "DSN=", "Driver=" or MSDASQL (ADO's default provider): unixODBC.
//
// Dates are stored in SQLite as ISO text ("yyyy-mm-dd hh:nn:ss").
// Objects are shared: a command keeps its connection, a recordset keeps
// what it needs to go on fetching.
#pragma once

#include <bit>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ado/AdoTypes.h"
#include "platform/ado/ConnectionString.h"
#include "platform/com/Variant.h"
#include "platform/win/Text.h"

namespace ado {

class Engine;
class Statement;
struct RowTable;
struct ColumnInfo;
class Recordset;
class Command;

// A prepared statement with the engine it runs on, kept alive together.
struct StatementHandle {
  std::shared_ptr<Engine> engine;
  std::unique_ptr<Statement> stmt;
  StatementHandle();
  StatementHandle(StatementHandle&&) noexcept;
  StatementHandle& operator=(StatementHandle&&) noexcept;
  ~StatementHandle();
  explicit operator bool() const { return stmt != nullptr; }
  void reset();
};

using ConnectionPtr = std::shared_ptr<class Connection>;
using CommandPtr = std::shared_ptr<Command>;
using RecordsetPtr = std::shared_ptr<Recordset>;
using ParameterPtr = std::shared_ptr<class Parameter>;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  static ConnectionPtr Create();
  ~Connection();

  // The text as it was given, parsed once as it is set. Refused while the
  // connection is open.
  const WideString& ConnectionString() const { return connectionString_; }
  void SetConnectionString(const WideString& s);
  // The Provider key of the string when it has one, else this property
  // (ADO's default, "MSDASQL").
  WideString Provider() const;
  void SetProvider(const WideString& p);
  int IsolationLevel() const { return isolationLevel_; }
  void SetIsolationLevel(int level) { isolationLevel_ = level; }
  int CommandTimeout() const { return commandTimeout_; }
  void SetCommandTimeout(int seconds) { commandTimeout_ = seconds; }
  // Where the recordsets of Execute fetch: adUseClient (the default) or adUseServer.
  int CursorLocation() const { return cursorLocation_; }
  void SetCursorLocation(int location) { cursorLocation_ = location; }
  int State() const { return engine_ ? adStateOpen : adStateClosed; }

  // An empty text keeps ConnectionString; user and password add to it.
  void Open(const WideString& connectionString = {}, const WideString& userId = {}, const WideString& password = {},
            int options = -1);
  void Close();

  // Returns the new nesting level. On an engine without transactions (a
  // genuine Jet file, read-only) these succeed and do nothing.
  int BeginTrans();
  void CommitTrans();
  void RollbackTrans();
  int TransactionLevel() const { return transactionLevel_; }

  // adSchemaTables, adSchemaProcedures or adSchemaIndexes, with OLE DB's
  // restriction columns (tables: catalog, schema, name, type; procedures:
  // catalog, schema, name, type; indexes: catalog, schema, index name,
  // type, table name). Restrictions are an array of variants; empty, Null
  // and "" items restrict nothing.
  RecordsetPtr OpenSchema(int schema, const Variant& restrictions = Variant());

  // Runs a command text; the recordset is closed when it yields no rows.
  RecordsetPtr Execute(const WideString& commandText, int64_t* recordsAffected = nullptr, int options = adCmdText);

  // Detaches every database a statement attached to the open connection
  // (SQLite's ATTACH); nothing on a closed one or another engine.
  void DetachAll();

  // For the layer's own objects.
  Engine& RequireEngine();

 private:
  Connection() = default;
  WideString connectionString_;
  ado::ConnectionString parsed_;  // connectionString_, parsed
  WideString provider_ = u"MSDASQL";
  int isolationLevel_ = adXactReadCommitted;
  int commandTimeout_ = 30;
  int cursorLocation_ = adUseClient;
  int transactionLevel_ = 0;
  std::shared_ptr<Engine> engine_;
  friend class Command;
};

class Parameter {
 public:
  Parameter(WideString name = {}, int type = adEmpty, int direction = adParamInput, int64_t size = 0,
            Variant value = Variant())
      : name_(std::move(name)), type_(type), direction_(direction), size_(size), value_(std::move(value)) {}
  const WideString& Name() const { return name_; }
  void SetName(const WideString& n) { name_ = n; }
  int Type() const { return type_; }
  void SetType(int t) { type_ = t; }
  int Direction() const { return direction_; }
  void SetDirection(int d) { direction_ = d; }
  int64_t Size() const { return size_; }
  void SetSize(int64_t s) { size_ = s; }
  const Variant& Value() const { return value_; }
  void SetValue(const Variant& v) { value_ = v; }
  void SetValue(Variant&& v) { value_ = std::move(v); }

 private:
  WideString name_;
  int type_;
  int direction_;
  int64_t size_;
  Variant value_;
};

// Parameters bind to the "?" markers by position.
class Parameters {
 public:
  int Count() const { return int(items_.size()); }
  // By position, or by name without regard to case; raises when absent.
  Parameter& Item(int index) const;
  Parameter& Item(const WideString& name) const;
  ParameterPtr ItemPtr(int index) const;
  void Append(ParameterPtr p);
  void Delete(int index);
  void Delete(const WideString& name);
  void Clear() { items_.clear(); }

 private:
  friend class Command;
  std::vector<ParameterPtr> items_;
};

class Command : public std::enable_shared_from_this<Command> {
 public:
  static CommandPtr Create();

  const ConnectionPtr& ActiveConnection() const { return connection_; }
  void SetActiveConnection(ConnectionPtr c);
  const WideString& CommandText() const { return commandText_; }
  void SetCommandText(const WideString& text);
  int CommandType() const { return commandType_; }
  void SetCommandType(int type);  // adCmdText, adCmdTable or adCmdStoredProc
  int CommandTimeout() const { return commandTimeout_; }
  void SetCommandTimeout(int seconds) { commandTimeout_ = seconds; }
  // Kept for the callers that set it: a command always keeps its prepared
  // statement while its text, type and connection stay the same.
  bool Prepared() const { return prepared_; }
  void SetPrepared(bool p) { prepared_ = p; }

  Parameters& GetParameters() { return parameters_; }
  ParameterPtr CreateParameter(const WideString& name = {}, int type = adEmpty, int direction = adParamInput,
                               int64_t size = 0, const Variant& value = Variant());

  // Prepares the statement now: raises the engine's message for a text
  // that does not prepare, else returns the number of "?" markers.
  int Prepare();
  // Fills Parameters with one unnamed text parameter per "?" marker.
  void RefreshParameters();

  // Runs the command. Parameters (when given, an array or one value)
  // replace the values of the collection for this run. The recordset is
  // closed when the command yields no rows; Options -1 keeps CommandType.
  RecordsetPtr Execute(int64_t* recordsAffected = nullptr, const Variant& parameters = Variant(), int options = -1);

 private:
  friend class Recordset;
  Command() = default;
  // The statement for the current text, prepared when needed; the command keeps it.
  Statement& PreparedStatement();
  // Binds the parameters, runs, and hands the result to Target.
  void RunInto(Recordset& target, const Variant& parameters, int64_t* recordsAffected, int cursorLocation);
  WideString EffectiveText(Engine& engine) const;
  void Unprepare() {
    statement_.reset();
    ++generation_;
  }
  // A statement a recordset read its rows from in place comes back, when
  // the command still runs the same preparation and has no other.
  void TakeBack(StatementHandle& handle, uint64_t generation) noexcept;

  ConnectionPtr connection_;
  WideString commandText_;
  int commandType_ = adCmdText;
  int commandTimeout_ = 30;
  bool prepared_ = false;
  Parameters parameters_;
  StatementHandle statement_;
  uint64_t generation_ = 0;  // counts the preparations dropped
};

class Field {
 public:
  const WideString& Name() const;
  int Type() const;
  int64_t DefinedSize() const;
  int NumericScale() const;
  int Precision() const;
  // Raises at EOF (no current row).
  const Variant& Value() const;
  // True when the current row holds the value as the engine's UTF-8 text
  // (a recordset that keeps texts in UTF-8; the value is that text as a
  // string): Text is valid until the recordset closes or the value is set.
  // False otherwise, also at EOF.
  bool Utf8Text(std::string_view& text) const;
  // The current row's cell as a recordset that keeps texts in UTF-8 holds
  // it (CellView); false for any other recordset, also at EOF. A text is
  // valid as Utf8Text's is.
  bool View(CellView& view) const;
  // Changes the value in the fetched row only; nothing is written back.
  void SetValue(const Variant& v);
  // The position in Fields.
  int Index() const { return index_; }

 private:
  friend class Recordset;
  friend class Fields;
  Field(Recordset* rs, int index) : rs_(rs), index_(index) {}
  Recordset* rs_;
  int index_;
};

class Fields {
 public:
  int Count() const { return int(items_.size()); }
  // By position, or by name without regard to case; raises when absent.
  Field& Item(int index);
  Field& Item(const WideString& name);
  Field* Find(const WideString& name);

 private:
  friend class Recordset;
  std::vector<Field> items_;
};

// The rows of a client cursor, in blocks, so growing never moves a value.
// Block k holds FirstRows << k rows: a short result takes one small block,
// a long one a few allocations.
class RowStore {
 public:
  void Reset(size_t width);
  Variant* Append();  // a new row of Width empty values
  void DropLast();
  int64_t Rows() const { return rows_; }
  Variant* Row(int64_t r) { return const_cast<Variant*>(static_cast<const RowStore*>(this)->Row(r)); }
  const Variant* Row(int64_t r) const {
    const size_t q = size_t(r) / FirstRows + 1;
    const size_t k = size_t(std::bit_width(q)) - 1;
    return blocks_[k].data() + (size_t(r) - FirstRows * ((size_t(1) << k) - 1)) * width_;
  }

 private:
  static constexpr size_t FirstRows = 16;
  size_t width_ = 0;
  int64_t rows_ = 0;
  std::vector<std::vector<Variant>> blocks_;
};

// The rows of a client cursor that keeps its texts in UTF-8: the bytes of
// every text cell in one buffer, integers and doubles in their cells, the
// other cells as values. The value of a text or number cell is made when
// it is first read, and stays where it was made.
class PackedRows {
 public:
  void Reset(size_t width);
  // Adds a row of Width cells: each cell is given once, as text, number or value.
  void BeginRow();
  void Text(size_t column, std::string_view utf8);
  void Integer(size_t column, int64_t value, TVarType kind);
  void Real(size_t column, double value);
  void Value(size_t column, Variant&& value);
  void DropLast();
  int64_t Rows() const { return rows_; }
  // The cell's UTF-8 text, when it holds text that no value was set over.
  bool Utf8(int64_t row, size_t column, std::string_view& text) const;
  // The cell as it was fetched (CellView).
  void View(int64_t row, size_t column, CellView& view) const;
  const Variant& Get(int64_t row, size_t column) const;
  void Set(int64_t row, size_t column, const Variant& value);
  // The kind of value the cell holds (varOleStr for text), without making it.
  TVarType Kind(int64_t row, size_t column) const;

 private:
  // What a cell was given as; a value set over a text or a number makes it a Value.
  enum class TCell : uint8_t { Text, Integer, Real, Value };
  struct Cell {
    uint64_t bits = 0;  // text: where its bytes start in bytes_; a number: its bits
    uint32_t size = 0;  // text: how many bytes; an integer: its TVarType
    TCell kind = TCell::Value;
    bool made = false;   // Value is an index in made_, else in values_
    int32_t value = -1;  // -1: a text or number whose value was not made yet
  };
  Cell& At(int64_t row, size_t column) const { return cells_[size_t(row) * width_ + column]; }
  size_t width_ = 0;
  int64_t rows_ = 0;
  std::string bytes_;
  mutable std::vector<Cell> cells_;
  std::vector<Variant> values_;       // the cells given as values (filled while fetching only)
  mutable std::deque<Variant> made_;  // the values made of texts and numbers (nothing there moves)
};

class Recordset : public std::enable_shared_from_this<Recordset> {
 public:
  static RecordsetPtr Create();
  ~Recordset();

  // adUseClient (the default) fetches every row at Open; adUseServer steps
  // through the engine's rows as MoveNext asks.
  int CursorLocation() const { return cursorLocation_; }
  void SetCursorLocation(int location) { cursorLocation_ = location; }
  int State() const { return open_ ? adStateOpen : adStateClosed; }
  // A client cursor that keeps the texts it fetches as the engine's UTF-8
  // (Field::Utf8Text) and makes their string values when they are read:
  // everything else reads as from any client cursor.
  bool KeepsUtf8() const { return keepsUtf8_; }
  void SetKeepsUtf8(bool keep) { keepsUtf8_ = keep; }
  // A client cursor that keeps its texts in UTF-8 and is read forward once,
  // each row before the next: where the engine can, its Open leaves the
  // rows where the engine holds them and each move reads the next one from
  // there, with no copy of them (one result of named columns of declared
  // types). Such a cursor reads forward only (MoveFirst is refused,
  // RecordCount is -1) and holds its statement until it closes; a failure
  // of the engine on the way is raised by MoveNext. Anything else reads as
  // from any client cursor that keeps its texts in UTF-8.
  bool ReadsOnce() const { return readsOnce_; }
  void SetReadsOnce(bool once) { readsOnce_ = once; }
  // Whether the open cursor reads its rows in place (see SetReadsOnce).
  bool ReadsInPlace() const { return inPlace_; }

  // Source: a command, or a command text run on ActiveConnection.
  void Open(const CommandPtr& source, const ConnectionPtr& activeConnection = nullptr,
            int cursorType = adOpenForwardOnly, int lockType = adLockUnspecified, int options = -1);
  void Open(const WideString& source, const ConnectionPtr& activeConnection, int cursorType = adOpenForwardOnly,
            int lockType = adLockUnspecified, int options = adCmdText);
  void Close();

  bool EOF_() const;  // ADO's EOF (the name EOF is a macro of <cstdio>)
  bool IsEOF() const { return EOF_(); }
  bool BOF() const;
  void MoveNext();
  void MoveFirst();  // client cursors only
  // The next result of a text holding several statements, or nullptr when
  // there is none. This recordset is closed.
  RecordsetPtr NextRecordset();
  // Client cursors: the number of rows; server cursors: -1.
  int64_t RecordCount() const;
  Fields& GetFields() { return fields_; }
  int64_t RecordsAffected() const { return recordsAffected_; }

  // What a reader needs to keep values of the current row: Serial is this
  // object's own number (no two recordsets of the process share one), and
  // RowVersion changes whenever the current row may read differently (a
  // move, an open or close, a value set).
  uint64_t Serial() const { return serial_; }
  uint64_t RowVersion() const { return rowVersion_; }

  // For the layer's own objects: rows built in memory, or a statement that has just run.
  void AttachRows(const RowTable& table);
  void AttachStatement(Statement& st, StatementHandle keep, int cursorLocation);
  void AttachNothing(int64_t recordsAffected);
  // Whether the statement that has just run would be read in place (see
  // SetReadsOnce), and reading it so, the statement lent by its command.
  bool ReadsInPlaceFrom(const Statement& st, int cursorLocation) const;
  void AttachInPlace(Statement& st, StatementHandle lent, const CommandPtr& lender, uint64_t generation);
  // Field::View of the fields 0 to Count - 1 of the current row into
  // Views, in one call; false where Field::View would be (Count is at most
  // the number of fields).
  bool ViewRow(CellView* views, int count) const;

 private:
  friend class Field;
  Recordset();
  void RequireOpen() const;
  void Reset();
  void BuildFields();
  void Refine();
  const Variant& Cell(int index) const;
  void SetCell(int index, const Variant& value);
  bool CellUtf8(int index, std::string_view& text) const;
  bool ViewCell(int index, CellView& view) const;
  // The statement read in place, back to its command (or its engine).
  void GiveBack() noexcept;

  int cursorLocation_ = adUseClient;
  bool open_ = false;
  bool server_ = false;
  std::vector<ColumnInfo> columns_;
  RowStore rows_;  // client cursors
  bool keepsUtf8_ = false;
  bool readsOnce_ = false;
  // The rows are read in place from stmt_: current_ holds the values made
  // of the current row's cells, by cellState_ (0 none, 1 made, 2 set).
  bool inPlace_ = false;
  std::vector<uint8_t> cellState_;
  std::weak_ptr<Command> lender_;
  uint64_t lenderGeneration_ = 0;
  bool packed_ = false;  // a client cursor's rows are in packed_rows_
  PackedRows packedRows_;
  int64_t rowCount_ = 0;
  int64_t pos_ = 0;
  std::vector<Variant> current_;  // server, or in place: the current row
  bool serverEof_ = true;
  StatementHandle stmt_;  // kept for a server cursor, and for NextRecordset
  Fields fields_;
  int64_t recordsAffected_ = -1;
  uint64_t serial_;
  uint64_t rowVersion_ = 0;
};

}  // namespace ado
