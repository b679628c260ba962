/*
 * Runs commands against a database engine and presents their results through ADO-style
 * connections, commands and recordsets. A command prepares its text on the connection's engine,
 * binds parameters, executes, and hands the outcome to a recordset. The recordset then copies the
 * rows, keeps the statement as a forward-only server cursor, or borrows the statement and reads
 * each row in place. A StatementHandle holds a statement together with its engine, so the engine
 * stays alive while a statement is in use, even after its connection closes. A borrowed statement
 * goes back to its command when the recordset closes, if that command can still use it. Copied
 * rows are stored as values or, where UTF-8 is kept, in a packed form that makes values on demand.
 */
#include "platform/ado/Ado.h"

#include <algorithm>
#include <atomic>

#include "platform/ado/Engine.h"

namespace ado {

namespace {
const char16_t* const ClosedMessage = u"Operation is not allowed when the object is closed.";
const char16_t* const OpenMessage = u"Operation is not allowed when the object is open.";
const char16_t* const NoCurrentRecord =
    u"Either BOF or EOF is True, or the current record has been deleted. Requested operation requires a current "
    u"record.";
const char16_t* const NotInCollection =
    u"Item cannot be found in the collection corresponding to the requested name or ordinal.";

// Empty, null and the empty string all mean that the column is not restricted.
bool Restricts(const Variant& r) { return !(r.IsEmpty() || r.IsNull() || (VarIsStr(r) && VarToStr(r).empty())); }

// Keeps the rows whose restricted columns match (without regard to case).
void ApplyRestrictions(RowTable& t, const Variant& restrictions, std::initializer_list<const char16_t*> columns) {
  if (!restrictions.IsArray()) return;
  int low = restrictions.ArrayLowBound(1), high = restrictions.ArrayHighBound(1);
  int k = 0;
  for (const char16_t* name : columns) {
    // Positions count from the array's own lower bound: with bounds 1 to 4 the third name reads
    // element 3. A shorter array restricts only the leading columns.
    int at = low + k++;
    if (at > high) break;
    const Variant& r = restrictions[at];
    if (!Restricts(r)) continue;
    int col = -1;
    for (size_t c = 0; c < t.Columns.size(); ++c)
      if (t.Columns[c].Name == name) col = int(c);
    // A restriction on a column the engine does not report is ignored and removes no rows.
    if (col < 0) continue;
    WideString want = VarToStr(r);
    std::vector<std::vector<Variant>> kept;
    for (auto& row : t.Rows) {
      const Variant& v = row[col];
      // Booleans are compared by the words True and False, so a restriction has to spell them that
      // way.
      WideString have = v.Type() == varBoolean ? (v.ToBool() ? u"True" : u"False") : VarToStr(v);
      if (SameTextW(have, want)) kept.push_back(std::move(row));
    }
    t.Rows = std::move(kept);
  }
}
}  // namespace

// ---- StatementHandle --------------------------------------------------------

StatementHandle::StatementHandle() = default;
StatementHandle::StatementHandle(StatementHandle&&) noexcept = default;
// The statement held so far is released to its own engine before the new pair moves in. Without
// the self test, reset would discard the very statement being assigned.
StatementHandle& StatementHandle::operator=(StatementHandle&& o) noexcept {
  if (this != &o) {
    reset();
    stmt = std::move(o.stmt);
    engine = std::move(o.engine);
  }
  return *this;
}
StatementHandle::~StatementHandle() { reset(); }
void StatementHandle::reset() {
  // The statement goes back to its engine (or away) before the engine goes.
  if (stmt && engine) engine->Release(std::move(stmt));
  // Leaves the handle empty whether or not Release took the pointer, and drops a statement that
  // came without an engine.
  stmt.reset();
  engine.reset();
}

// ---- Connection ---------------------------------------------------------------

ConnectionPtr Connection::Create() { return ConnectionPtr(new Connection()); }

Connection::~Connection() {
  try {
    Close();
  } catch (...) {
    // Close may raise while rolling back, and an exception must not leave a destructor, so it is
    // reported instead.
    ReportSwallowed(u"Connection", u"Destroy - Close");
  }
}

void Connection::SetConnectionString(const WideString& s) {
  if (engine_) RaiseAdoError(OpenMessage);
  if (s == connectionString_) return;
  connectionString_ = s;
  // Kept in step with connectionString_, since Provider reads the parsed form and Open passes it
  // to the engine.
  parsed_ = ado::ConnectionString(s);
}

// A provider named in the connection string wins over one given to SetProvider.
WideString Connection::Provider() const { return parsed_.Has(u"Provider") ? parsed_.Value(u"Provider") : provider_; }

void Connection::SetProvider(const WideString& p) {
  if (engine_) RaiseAdoError(OpenMessage);
  provider_ = p;
}

void Connection::Open(const WideString& connectionString, const WideString& userId, const WideString& password, int) {
  if (engine_) RaiseAdoError(OpenMessage);
  // An empty argument keeps the string set earlier.
  if (!connectionString.empty()) SetConnectionString(connectionString);
  // The engine is assigned only once OpenEngine has returned, so a failed open leaves the
  // connection closed and ready for another try.
  engine_ = std::shared_ptr<Engine>(OpenEngine({connectionString_, provider_, userId, password, &parsed_}));
  transactionLevel_ = 0;
}

void Connection::Close() {
  if (!engine_) return;
  // Taking the engine out first makes the connection closed even if the rollback raises. The local
  // reference keeps the engine alive for that rollback, and statement handles elsewhere may keep
  // it longer.
  std::shared_ptr<Engine> engine = std::move(engine_);
  if (transactionLevel_ > 0 && engine->HasTransactions()) {
    transactionLevel_ = 0;
    engine->Rollback();  // what was not committed is lost, as when the process ends
  }
  transactionLevel_ = 0;
}

Engine& Connection::RequireEngine() {
  if (!engine_) RaiseAdoError(ClosedMessage);
  return *engine_;
}

void Connection::DetachAll() {
  if (engine_) engine_->DetachAll();
}

// The outermost call begins a transaction and nested calls set savepoints numbered by the new
// level: at level 1 the next call sets savepoint 2 and returns 2. The count rises last, so a
// failed begin leaves it unchanged. An engine without transactions is only counted for.
int Connection::BeginTrans() {
  Engine& e = RequireEngine();
  if (e.HasTransactions()) {
    if (transactionLevel_ == 0) e.Begin(isolationLevel_);
    else e.SavePoint(transactionLevel_ + 1);
  }
  return ++transactionLevel_;
}

void Connection::CommitTrans() {
  Engine& e = RequireEngine();
  if (transactionLevel_ == 0) RaiseAdoError(u"No transaction is active.");
  // level is the one being ended. With two levels open, the first commit releases savepoint 2 and
  // leaves the count at 1; the second commits the transaction itself.
  const int level = transactionLevel_--;
  if (!e.HasTransactions()) return;
  if (level == 1) e.Commit();
  else e.ReleaseSavePoint(level);
}

void Connection::RollbackTrans() {
  Engine& e = RequireEngine();
  if (transactionLevel_ == 0) RaiseAdoError(u"No transaction is active.");
  const int level = transactionLevel_--;
  if (!e.HasTransactions()) return;
  // An inner rollback undoes the work since its savepoint and leaves the outer transaction open.
  if (level == 1) e.Rollback();
  else e.RollbackToSavePoint(level);
}

RecordsetPtr Connection::OpenSchema(int schema, const Variant& restrictions) {
  Engine& e = RequireEngine();
  RowTable t;
  switch (schema) {
    case adSchemaTables:
      t = e.Tables();
      ApplyRestrictions(t, restrictions, {u"TABLE_CATALOG", u"TABLE_SCHEMA", u"TABLE_NAME", u"TABLE_TYPE"});
      break;
    case adSchemaProcedures:
      t = e.Procedures();
      ApplyRestrictions(t, restrictions,
                        {u"PROCEDURE_CATALOG", u"PROCEDURE_SCHEMA", u"PROCEDURE_NAME", u"PROCEDURE_TYPE"});
      break;
    case adSchemaIndexes: {
      WideString table;
      // The table name is the fifth element, at the lower bound plus 4, so the bounds must span at
      // least 4, as 0 to 4 do. It goes to the engine to limit the lookup, and the filter below
      // checks it again.
      if (restrictions.IsArray() && restrictions.ArrayHighBound(1) - restrictions.ArrayLowBound(1) >= 4 &&
          Restricts(restrictions[restrictions.ArrayLowBound(1) + 4]))
        table = VarToStr(restrictions[restrictions.ArrayLowBound(1) + 4]);
      t = e.Indexes(table);
      ApplyRestrictions(t, restrictions, {u"TABLE_CATALOG", u"TABLE_SCHEMA", u"INDEX_NAME", u"TYPE", u"TABLE_NAME"});
      break;
    }
    default:
      RaiseAdoError(u"Object or provider is not capable of performing requested operation.");
  }
  RecordsetPtr rs = Recordset::Create();
  // The rows are copied, so the recordset needs neither a statement nor the engine afterwards.
  rs->AttachRows(t);
  return rs;
}

RecordsetPtr Connection::Execute(const WideString& commandText, int64_t* recordsAffected, int options) {
  CommandPtr cmd = Command::Create();
  // shared_from_this requires the connection to be held by a shared pointer, as Create provides.
  cmd->SetActiveConnection(shared_from_this());
  cmd->SetCommandText(commandText);
  if (options == adCmdTable || options == adCmdStoredProc) cmd->SetCommandType(options);
  cmd->SetCommandTimeout(commandTimeout_);
  // The command ends with this call. A result that still needs the statement has taken over its
  // handle, so it does not depend on the command.
  return cmd->Execute(recordsAffected);
}

// ---- Parameters -------------------------------------------------------------

Parameter& Parameters::Item(int index) const {
  if (index < 0 || index >= Count()) RaiseAdoError(NotInCollection);
  return *items_[size_t(index)];
}

ParameterPtr Parameters::ItemPtr(int index) const {
  if (index < 0 || index >= Count()) RaiseAdoError(NotInCollection);
  return items_[index];
}

Parameter& Parameters::Item(const WideString& name) const {
  // Names match without regard to case, and the first of several equal names wins.
  for (const auto& p : items_)
    if (SameTextW(p->Name(), name)) return *p;
  RaiseAdoError(NotInCollection);
}

void Parameters::Append(ParameterPtr p) {
  // A null entry is refused here because lookups by name and binding dereference the items without
  // a test.
  if (!p) RaiseAdoError(u"No parameter to append");
  items_.push_back(std::move(p));
}

void Parameters::Delete(int index) {
  if (index < 0 || index >= Count()) RaiseAdoError(NotInCollection);
  items_.erase(items_.begin() + index);
}

void Parameters::Delete(const WideString& name) {
  for (size_t i = 0; i < items_.size(); ++i)
    if (SameTextW(items_[i]->Name(), name)) {
      // Returning at once removes only the first match and avoids going on with a loop over a
      // vector that has just shifted.
      items_.erase(items_.begin() + long(i));
      return;
    }
  RaiseAdoError(NotInCollection);
}

// ---- Command ------------------------------------------------------------------

CommandPtr Command::Create() { return CommandPtr(new Command()); }

void Command::SetActiveConnection(ConnectionPtr c) {
  // A prepared statement belongs to the engine of the connection it was made on.
  Unprepare();
  connection_ = std::move(c);
}

void Command::SetCommandText(const WideString& text) {
  // Setting the same text again keeps the prepared statement, so repeated runs avoid another
  // prepare.
  if (text != commandText_) Unprepare();
  commandText_ = text;
}

void Command::SetCommandType(int type) {
  if (type == adCmdUnspecified || type == adCmdUnknown) type = adCmdText;
  if (type != adCmdText && type != adCmdTable && type != adCmdStoredProc)
    RaiseAdoError(u"Unsupported command type " + IntToStrW(type));
  if (type != commandType_) Unprepare();
  commandType_ = type;
}

ParameterPtr Command::CreateParameter(const WideString& name, int type, int direction, int64_t size,
                                      const Variant& value) {
  return std::make_shared<Parameter>(name, type, direction, size, value);
}

WideString Command::EffectiveText(Engine& engine) const {
  switch (commandType_) {
    case adCmdTable: {
      WideString name = TrimW(commandText_);
      // A name that opens with a quote character is taken as already quoted. Otherwise one with
      // characters outside the plain set gets brackets: "Order Details" becomes [Order Details],
      // while "dbo.Orders" stays as it is.
      bool quoted = !name.empty() && (name[0] == u'"' || name[0] == u'[' || name[0] == u'`');
      bool plain = true;
      for (char16_t c : name)
        if (!(c == u'_' || (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') ||
              c >= 0x80 || c == u'.'))
          plain = false;
      if (!quoted && !plain) name = u"[" + name + u"]";
      return u"SELECT * FROM " + name;
    }
    case adCmdStoredProc:
      return engine.ProcedureCall(commandText_, parameters_.Count());
    default:
      return commandText_;
  }
}

Statement& Command::PreparedStatement() {
  if (!connection_) RaiseAdoError(u"The command has no active connection.");
  Engine& e = connection_->RequireEngine();
  // The engine comparison catches a connection closed and opened again since the last run: its new
  // engine cannot run a statement of the old one, so the text is prepared afresh.
  if (!statement_ || statement_.engine != connection_->engine_) {
    statement_.reset();
    statement_.stmt = e.Prepare(EffectiveText(e), commandTimeout_);
    // Set only after Prepare has succeeded; a failure leaves the handle empty and the next call
    // tries again.
    statement_.engine = connection_->engine_;
  }
  return *statement_.stmt;
}

int Command::Prepare() { return PreparedStatement().ParamCount(); }

// Replaces the whole collection with Param1, Param2 and so on, one for each parameter the
// statement reports. All are wide-text inputs, and values set earlier are lost.
void Command::RefreshParameters() {
  int n = Prepare();
  parameters_.Clear();
  for (int i = 0; i < n; ++i)
    parameters_.Append(CreateParameter(u"Param" + IntToStrW(i + 1), adVarWChar, adParamInput, 0));
}

void Command::RunInto(Recordset& target, const Variant& parameters, int64_t* recordsAffected, int cursorLocation) {
  Statement& st = PreparedStatement();
  const int n = st.ParamCount();
  // Values passed in replace those of the collection entirely; the collection then supplies only
  // the type at the same position, or adEmpty beyond its end. A single value that is no array
  // serves as the first parameter, and surplus values are ignored.
  if (!parameters.IsEmpty()) {
    std::vector<Variant> values;
    if (parameters.IsArray()) {
      for (int i = parameters.ArrayLowBound(1); i <= parameters.ArrayHighBound(1); ++i) values.push_back(parameters[i]);
    } else {
      values.push_back(parameters);
    }
    if (int(values.size()) < n) RaiseAdoError(u"No value given for one or more required parameters.");
    for (int i = 0; i < n; ++i) st.Bind(i, values[i], i < parameters_.Count() ? parameters_.Item(i).Type() : adEmpty);
  } else {
    if (parameters_.Count() < n) RaiseAdoError(u"No value given for one or more required parameters.");
    for (int i = 0; i < n; ++i) {
      // Binding goes by position; parameter names play no part.
      const Parameter& p = *parameters_.items_[i];
      st.Bind(i, p.Value(), p.Type());
    }
  }
  // From here the statement may change owner. Moving the handle passes on the pointer, not the
  // statement object, so st stays valid in the calls below.
  const bool rows = st.Execute();
  if (recordsAffected) *recordsAffected = st.RowsAffected();
  if (!rows) {
    target.AttachNothing(st.RowsAffected());
    return;
  }
  if (cursorLocation == adUseServer || st.MayHaveMore())
    target.AttachStatement(st, std::move(statement_), cursorLocation);  // the next run prepares again
  else if (target.ReadsInPlaceFrom(st, cursorLocation))
    target.AttachInPlace(st, std::move(statement_), shared_from_this(), generation_);  // lent until it closes
  else target.AttachStatement(st, StatementHandle(), cursorLocation);                  // only the rows are taken
}

// Accepts the statement only if no other was prepared meanwhile, the command's generation is the
// one it was lent under, and the connection still has the same engine. Otherwise the handle is
// left untouched and its holder releases it.
void Command::TakeBack(StatementHandle& handle, uint64_t generation) noexcept {
  if (handle && !statement_ && generation == generation_ && connection_ && handle.engine == connection_->engine_)
    statement_ = std::move(handle);
}

RecordsetPtr Command::Execute(int64_t* recordsAffected, const Variant& parameters, int options) {
  // Other option values leave the command's type alone; one that is accepted stays set for later
  // runs.
  if (options != -1 && (options == adCmdText || options == adCmdTable || options == adCmdStoredProc))
    SetCommandType(options);
  RecordsetPtr rs = Recordset::Create();
  // Without a connection the default merely lets the code go on to RunInto, which raises the error
  // about the missing connection.
  const int location = connection_ ? connection_->CursorLocation() : adUseClient;
  rs->SetCursorLocation(location);
  RunInto(*rs, parameters, recordsAffected, location);
  return rs;
}

// ---- Fields -------------------------------------------------------------------

const WideString& Field::Name() const { return rs_->columns_[index_].Name; }
int Field::Type() const { return rs_->columns_[index_].Type.Type; }
int64_t Field::DefinedSize() const { return rs_->columns_[index_].Type.DefinedSize; }
int Field::NumericScale() const { return rs_->columns_[index_].Type.NumericScale; }
int Field::Precision() const { return rs_->columns_[index_].Type.Precision; }
// A field holds only its recordset and a column index, so the same field follows the recordset
// from row to row.
const Variant& Field::Value() const { return rs_->Cell(index_); }
bool Field::Utf8Text(std::string_view& text) const { return rs_->CellUtf8(index_, text); }
bool Field::View(CellView& view) const { return rs_->ViewCell(index_, view); }
void Field::SetValue(const Variant& v) {
  rs_->SetCell(index_, v);
  // Raised once the cell has changed, as a row move also does, so the version differs whenever the
  // current row's content may.
  ++rs_->rowVersion_;
}

Field& Fields::Item(int index) {
  if (index < 0 || index >= Count()) RaiseAdoError(NotInCollection);
  return items_[index];
}

Field* Fields::Find(const WideString& name) {
  for (Field& f : items_)
    if (SameTextW(f.Name(), name)) return &f;
  return nullptr;
}

Field& Fields::Item(const WideString& name) {
  if (Field* f = Find(name)) return *f;
  RaiseAdoError(NotInCollection);
}

// ---- RowStore -----------------------------------------------------------------

void RowStore::Reset(size_t width) {
  blocks_.clear();
  width_ = width;
  rows_ = 0;
}

Variant* RowStore::Append() {
  const size_t r = size_t(rows_);
  // Block k holds FirstRows << k rows. Writing F for FirstRows, rows 0 to F-1 give k = 0, rows F
  // to 3F-1 give 1, and rows 3F to 7F-1 give 2. Growth adds a block instead of moving rows, so
  // pointers to earlier cells stay valid.
  const size_t k = size_t(std::bit_width(r / FirstRows + 1)) - 1;
  if (k == blocks_.size()) {
    blocks_.emplace_back();
    blocks_.back().reserve((FirstRows << k) * width_);
  }
  std::vector<Variant>& block = blocks_[k];
  block.resize(block.size() + width_);  // within the reserved room: nothing moves
  ++rows_;
  return block.data() + block.size() - width_;
}

void RowStore::DropLast() {
  if (rows_ == 0) return;
  const size_t r = size_t(rows_ - 1);
  std::vector<Variant>& block = blocks_[size_t(std::bit_width(r / FirstRows + 1)) - 1];
  // A block emptied this way stays in place with its reserved room, and the next Append computes
  // the same k and fills it again.
  block.resize(block.size() - width_);
  --rows_;
}

// ---- PackedRows ---------------------------------------------------------------

void PackedRows::Reset(size_t width) {
  width_ = width;
  rows_ = 0;
  bytes_.clear();
  cells_.clear();
  values_.clear();
  made_.clear();
}

// Must come before the row's cells are written, because Text, Integer, Real and Value address the
// last row.
void PackedRows::BeginRow() {
  cells_.resize(cells_.size() + width_);
  ++rows_;
}

void PackedRows::Text(size_t column, std::string_view utf8) {
  if (utf8.size() > UINT32_MAX) {  // never from an engine; kept as a value all the same
    Value(column, Utf8TextValue(utf8));
    return;
  }
  Cell& c = At(rows_ - 1, column);
  // An offset rather than a pointer, since bytes_ may move as it grows.
  c.bits = bytes_.size();
  c.size = uint32_t(utf8.size());
  c.kind = TCell::Text;
  bytes_.append(utf8);
}

void PackedRows::Integer(size_t column, int64_t value, TVarType kind) {
  Cell& c = At(rows_ - 1, column);
  c.bits = uint64_t(value);
  // An integer needs no length, so size carries its variant type, and Get can give back the same
  // integer type the engine reported.
  c.size = kind;
  c.kind = TCell::Integer;
}

void PackedRows::Real(size_t column, double value) {
  Cell& c = At(rows_ - 1, column);
  c.bits = std::bit_cast<uint64_t>(value);
  c.kind = TCell::Real;
}

// Does not set the kind, so it relies on a cell fresh from BeginRow.
void PackedRows::Value(size_t column, Variant&& value) {
  Cell& c = At(rows_ - 1, column);
  c.value = int32_t(values_.size());
  values_.push_back(std::move(value));
}

void PackedRows::DropLast() {
  if (rows_ == 0) return;
  --rows_;
  cells_.resize(size_t(rows_) * width_);
}

bool PackedRows::Utf8(int64_t row, size_t column, std::string_view& text) const {
  const Cell& c = At(row, column);
  if (c.kind != TCell::Text) return false;
  // Points into bytes_ without copying, so the text is good only until the store is reset or takes
  // in more text.
  text = std::string_view(bytes_.data() + c.bits, c.size);
  return true;
}

void PackedRows::View(int64_t row, size_t column, CellView& view) const {
  const Cell& c = At(row, column);
  switch (c.kind) {
    case TCell::Text:
      view.Kind = CellView::TKind::Text;
      view.Text = std::string_view(bytes_.data() + c.bits, c.size);
      return;
    case TCell::Integer:
      view.Kind = CellView::TKind::Integer;
      view.Integer = int64_t(c.bits);
      return;
    case TCell::Real:
      view.Kind = CellView::TKind::Real;
      view.Real = std::bit_cast<double>(c.bits);
      return;
    case TCell::Value:
      // The view carries no content for this kind; the caller has to ask for the value itself.
      view.Kind = CellView::TKind::Value;
      return;
  }
}

const Variant& PackedRows::Get(int64_t row, size_t column) const {
  Cell& c = At(row, column);
  // Tested before the kind, because a cell changed by Set has the kind Value while its value lies
  // in made_, not in values_.
  if (c.made) return made_[size_t(c.value)];
  switch (c.kind) {
    case TCell::Text:
      made_.push_back(Utf8TextValue(std::string_view(bytes_.data() + c.bits, c.size)));
      break;
    case TCell::Integer:
      made_.push_back(IntegerValue(int64_t(c.bits), TVarType(c.size)));
      break;
    case TCell::Real:
      made_.push_back(Variant(std::bit_cast<double>(c.bits)));
      break;
    case TCell::Value:
      return values_[size_t(c.value)];
  }
  // The first read stores the value's place so that later reads find it. The kind and bits stay as
  // they were, so Utf8 and View still read the packed form.
  c.value = int32_t(made_.size() - 1);
  c.made = true;
  return made_.back();
}

void PackedRows::Set(int64_t row, size_t column, const Variant& value) {
  Cell& c = At(row, column);
  if (c.kind != TCell::Value || c.made) {
    Get(row, column);  // the value's place, where a reader of the value finds it
    // Once the kind is Value, Utf8 and View no longer show the old packed content. For a text
    // cell, Get has first created an entry in made_, and that entry is what gets overwritten.
    c.kind = TCell::Value;
    made_[size_t(c.value)] = value;
    return;
  }
  values_[size_t(c.value)] = value;
}

// Finds the type without making a value, which matters to Refine as it looks at whole columns.
TVarType PackedRows::Kind(int64_t row, size_t column) const {
  const Cell& c = At(row, column);
  switch (c.kind) {
    case TCell::Text:
      return varOleStr;
    case TCell::Integer:
      return TVarType(c.size);
    case TCell::Real:
      return varDouble;
    case TCell::Value:
      break;
  }
  return c.made ? made_[size_t(c.value)].Type() : values_[size_t(c.value)].Type();
}

// ---- Recordset ----------------------------------------------------------------

RecordsetPtr Recordset::Create() { return RecordsetPtr(new Recordset()); }

Recordset::Recordset() {
  static std::atomic<uint64_t> serials{0};
  // Serials start at 1 and do not repeat among recordsets in the process. Relaxed order is enough,
  // as only the number itself has to be distinct.
  serial_ = serials.fetch_add(1, std::memory_order_relaxed) + 1;
}
Recordset::~Recordset() {
  // A lent statement must return to its command even when the recordset is dropped without Close.
  if (inPlace_) GiveBack();
}

void Recordset::RequireOpen() const {
  if (!open_) RaiseAdoError(ClosedMessage);
}

void Recordset::Reset() {
  ++rowVersion_;
  // Has to precede the reset of stmt_, which would release the statement to the engine instead of
  // the command that lent it.
  if (inPlace_) GiveBack();
  stmt_.reset();
  columns_.clear();
  rows_.Reset(0);
  packedRows_.Reset(0);
  packed_ = false;
  current_.clear();
  fields_.items_.clear();
  rowCount_ = pos_ = 0;
  serverEof_ = true;
  open_ = server_ = false;
  recordsAffected_ = -1;
}

void Recordset::Open(const CommandPtr& source, const ConnectionPtr& activeConnection, int, int, int options) {
  if (open_) RaiseAdoError(OpenMessage);
  if (!source) RaiseAdoError(u"No source to open the recordset from.");
  // A connection the command already has takes precedence over the argument.
  if (activeConnection && !source->ActiveConnection()) source->SetActiveConnection(activeConnection);
  if (options == adCmdText || options == adCmdTable || options == adCmdStoredProc) source->SetCommandType(options);
  // The empty Variant makes RunInto bind the command's own parameters.
  source->RunInto(*this, Variant(), nullptr, cursorLocation_);
}

void Recordset::Open(const WideString& source, const ConnectionPtr& activeConnection, int cursorType, int lockType,
                     int options) {
  if (!activeConnection) RaiseAdoError(u"The recordset has no active connection.");
  CommandPtr cmd = Command::Create();
  cmd->SetActiveConnection(activeConnection);
  cmd->SetCommandText(source);
  cmd->SetCommandTimeout(activeConnection->CommandTimeout());
  Open(cmd, nullptr, cursorType, lockType, options);
}

void Recordset::Close() {
  RequireOpen();
  Reset();
}

void Recordset::AttachNothing(int64_t recordsAffected) {
  // A statement without rows leaves the recordset closed, with only the affected count to read.
  Reset();
  recordsAffected_ = recordsAffected;
}

void Recordset::AttachRows(const RowTable& table) {
  Reset();
  columns_ = table.Columns;
  rows_.Reset(columns_.size());
  for (const auto& row : table.Rows) {
    Variant* cells = rows_.Append();
    // Cells beyond a short row stay empty, and surplus values in a long one are ignored.
    for (size_t i = 0; i < columns_.size() && i < row.size(); ++i) cells[i] = row[i];
  }
  rowCount_ = rows_.Rows();
  open_ = true;
  BuildFields();
}

void Recordset::AttachStatement(Statement& st, StatementHandle keep, int cursorLocation) {
  Reset();
  cursorLocation_ = cursorLocation;
  columns_ = st.Columns();
  recordsAffected_ = st.RowsAffected();
  open_ = true;
  const size_t n = columns_.size();
  if (cursorLocation == adUseServer) {
    server_ = true;
    current_.resize(n);
    // The first row is read at once so that EOF_ and the fields are right before any MoveNext.
    serverEof_ = !st.Fetch(current_.data());
  } else if (keepsUtf8_) {
    packed_ = true;
    packedRows_.Reset(n);
    struct Receiver : RowReceiver {
      PackedRows& rows;
      explicit Receiver(PackedRows& r) : rows(r) {}
      void Text(int column, std::string_view utf8) override { rows.Text(size_t(column), utf8); }
      void Integer(int column, int64_t value, TVarType kind) override { rows.Integer(size_t(column), value, kind); }
      void Real(int column, double value) override { rows.Real(size_t(column), value); }
      void Value(int column, Variant&& value) override { rows.Value(size_t(column), std::move(value)); }
    } receiver(packedRows_);
    for (;;) {
      // The receiver writes into the last row, so a row must exist before the fetch. Three result
      // rows mean four calls of BeginRow, and the last, unfilled row is dropped.
      packedRows_.BeginRow();
      if (!st.FetchUtf8(receiver)) {
        packedRows_.DropLast();
        break;
      }
    }
    rowCount_ = packedRows_.Rows();
    Refine();
  } else {
    rows_.Reset(n);
    for (;;) {
      // Fetch fills the new row's cells directly; the row appended for the fetch that finds
      // nothing is removed again.
      if (!st.Fetch(rows_.Append())) {
        rows_.DropLast();
        break;
      }
    }
    rowCount_ = rows_.Rows();
    Refine();
  }
  // An empty handle when only the rows were wanted; otherwise it serves MoveNext on a server
  // cursor and NextRecordset.
  stmt_ = std::move(keep);
  BuildFields();
}

bool Recordset::ReadsInPlaceFrom(const Statement& st, int cursorLocation) const {
  // Reading in place suits only a caller that goes through the rows once and accepts UTF-8 views,
  // on a client cursor whose statement can stream.
  if (!readsOnce_ || !keepsUtf8_ || cursorLocation == adUseServer || !st.Streams()) return false;
  // An expression column takes its type from every row's value (Refine).
  for (const ColumnInfo& column : st.Columns())
    if (column.Inferred) return false;
  return true;
}

void Recordset::AttachInPlace(Statement& st, StatementHandle lent, const CommandPtr& lender, uint64_t generation) {
  Reset();
  cursorLocation_ = adUseClient;
  columns_ = st.Columns();
  recordsAffected_ = st.RowsAffected();
  open_ = true;
  inPlace_ = true;
  current_.resize(columns_.size());
  // One state for each column of the current row: 0 not read yet, 1 value made and kept in
  // current_, 2 value replaced by SetCell.
  cellState_.assign(columns_.size(), 0);
  // Executing has already placed the statement on its first row, if there is one, so no step is
  // taken here.
  serverEof_ = !st.HasRow();
  stmt_ = std::move(lent);
  lender_ = lender;
  lenderGeneration_ = generation;
  BuildFields();
}

void Recordset::GiveBack() noexcept {
  inPlace_ = false;
  if (stmt_) {
    // The run is ended before the statement changes hands, so the command gets it back ready for
    // another run.
    stmt_.stmt->Finish();
    // The command may be gone by now, or may decline the statement; the reset below then releases
    // whatever stmt_ still holds to the engine.
    if (std::shared_ptr<Command> lender = lender_.lock()) lender->TakeBack(stmt_, lenderGeneration_);
  }
  lender_.reset();
  stmt_.reset();
}

// An expression column takes its type from its values: the first that is
// not null, widened to a 64-bit integer when a value needs it.
void Recordset::Refine() {
  const size_t n = columns_.size();
  for (size_t c = 0; c < n; ++c) {
    ColumnInfo& col = columns_[c];
    if (!col.Inferred) continue;
    TVarType kind = varEmpty;
    bool wide = false;
    for (int64_t r = 0; r < rowCount_; ++r) {
      const TVarType type = packed_ ? packedRows_.Kind(r, c) : rows_.Row(r)[c].Type();
      // Nulls say nothing about the type. For null, a varInteger and a varInt64, kind is
      // varInteger and wide is true, which gives BIGINT. A column of nulls alone matches no branch
      // below and keeps the type it had.
      if (type == varNull) continue;
      if (kind == varEmpty) kind = type;
      if (type == varInt64) wide = true;
    }
    if (kind == varInteger || kind == varInt64) col.Type = TypeFromSqliteDecl(wide ? "BIGINT" : "INTEGER");
    else if (kind == varDouble) col.Type = TypeFromSqliteDecl("DOUBLE");
    else if (kind == varOleStr) col.Type = TypeFromSqliteDecl("VARCHAR(255)");
    else if (kind & varArray) col.Type = TypeFromSqliteDecl("LONGBINARY");
  }
}

void Recordset::BuildFields() {
  fields_.items_.clear();
  for (size_t i = 0; i < columns_.size(); ++i) fields_.items_.push_back(Field(this, int(i)));
}

bool Recordset::EOF_() const {
  RequireOpen();
  // Streaming cursors know only whether a row is at hand, while copied rows compare a position
  // with the count.
  return server_ || inPlace_ ? serverEof_ : pos_ >= rowCount_;
}

bool Recordset::BOF() const {
  RequireOpen();
  // An empty set of copied rows is at BOF and EOF together; a streaming cursor does not report
  // BOF, even without rows.
  return server_ || inPlace_ ? false : (rowCount_ == 0 || pos_ < 0);
}

void Recordset::MoveNext() {
  if (EOF_()) RaiseAdoError(NoCurrentRecord);
  ++rowVersion_;
  if (inPlace_) {
    // The kept values belong to the row being left; clearing the states makes Cell fetch them anew
    // after the step.
    std::fill(cellState_.begin(), cellState_.end(), uint8_t(0));
    serverEof_ = true;  // also when the engine fails on the way
    serverEof_ = !stmt_.stmt->Step();
  } else if (server_) {
    serverEof_ = !stmt_.stmt->Fetch(current_.data());
  } else {
    ++pos_;
  }
}

void Recordset::MoveFirst() {
  RequireOpen();
  if (server_) RaiseAdoError(u"A server cursor reads forward only: MoveFirst is not available.");
  if (inPlace_) RaiseAdoError(u"The recordset is read forward once: MoveFirst is not available.");
  ++rowVersion_;
  // On an empty set this raises nothing and simply stays at EOF.
  pos_ = 0;
}

int64_t Recordset::RecordCount() const {
  RequireOpen();
  // The count of a streaming cursor is unknown until its end, hence -1.
  return server_ || inPlace_ ? -1 : rowCount_;
}

const Variant& Recordset::Cell(int index) const {
  RequireOpen();
  if (server_ || inPlace_ ? serverEof_ : (pos_ < 0 || pos_ >= rowCount_)) RaiseAdoError(NoCurrentRecord);
  if (inPlace_) {
    auto& self = const_cast<Recordset&>(*this);
    // Each value is made at most once per row and kept until MoveNext, so columns nobody reads
    // cost nothing. The const_cast serves this cache alone.
    if (cellState_[size_t(index)] == 0) {
      self.current_[size_t(index)] = stmt_.stmt->CellValue(index);
      self.cellState_[size_t(index)] = 1;
    }
    return current_[size_t(index)];
  }
  if (server_) return current_[size_t(index)];
  return packed_ ? packedRows_.Get(pos_, size_t(index)) : rows_.Row(pos_)[index];
}

void Recordset::SetCell(int index, const Variant& value) {
  const Variant& cell = Cell(index);  // raises where there is no current row
  // Tells ViewCell and ViewRow that the statement's own data no longer holds for this column, so
  // readers turn to Cell.
  if (inPlace_) cellState_[size_t(index)] = 2;
  // Packed rows need Set, as writing through the reference alone would leave the old text visible
  // to Utf8 and View. The change stays in the recordset; it is not sent to the engine.
  if (packed_) packedRows_.Set(pos_, size_t(index), value);
  else const_cast<Variant&>(cell) = value;
}

bool Recordset::CellUtf8(int index, std::string_view& text) const {
  if (inPlace_) {
    CellView view;
    if (!ViewCell(index, view) || view.Kind != CellView::TKind::Text) return false;
    text = view.Text;
    return true;
  }
  // Unlike Cell this does not raise: false covers a closed recordset, no current row and rows kept
  // as plain values, and the caller can fall back on Cell.
  if (!open_ || !packed_ || pos_ < 0 || pos_ >= rowCount_) return false;
  return packedRows_.Utf8(pos_, size_t(index), text);
}

bool Recordset::ViewCell(int index, CellView& view) const {
  if (inPlace_) {
    if (!open_ || serverEof_) return false;
    if (cellState_[size_t(index)] == 2) view.Kind = CellView::TKind::Value;
    else stmt_.stmt->ViewCell(index, view);
    return true;
  }
  if (!open_ || !packed_ || pos_ < 0 || pos_ >= rowCount_) return false;
  packedRows_.View(pos_, size_t(index), view);
  return true;
}

bool Recordset::ViewRow(CellView* views, int count) const {
  if (inPlace_) {
    if (!open_ || serverEof_) return false;
    // The statement fills all the views in one call, and the loop then corrects the columns
    // replaced by SetCell. count must not exceed the number of columns.
    stmt_.stmt->ViewRow(views, count);
    for (int i = 0; i < count; ++i)
      if (cellState_[size_t(i)] == 2) views[i].Kind = CellView::TKind::Value;
    return true;
  }
  if (!open_ || !packed_ || pos_ < 0 || pos_ >= rowCount_) return false;
  for (int i = 0; i < count; ++i) packedRows_.View(pos_, size_t(i), views[i]);
  return true;
}

RecordsetPtr Recordset::NextRecordset() {
  RequireOpen();
  if (!stmt_ || inPlace_) {  // (a cursor read in place has one result)
    Reset();
    return nullptr;
  }
  // Taken out before Reset, which would otherwise release the statement whose next result is
  // wanted.
  StatementHandle handle = std::move(stmt_);
  const int location = cursorLocation_;
  Reset();
  // With no further result the handle goes out of scope and releases the statement; this recordset
  // is closed either way.
  if (!handle.stmt->NextResult()) return nullptr;
  RecordsetPtr next = Recordset::Create();
  // Bound before the call because the handle is moved in the same argument list, where reading
  // handle.stmt could come too late.
  Statement& st = *handle.stmt;
  next->AttachStatement(st, std::move(handle), location);
  return next;
}

}  // namespace ado
