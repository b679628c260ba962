// The ADO driver query: one ADO Command, and the Recordset of its last Open
// or ExecSQL.
#include "data_access/DacAdo.h"

#include <charconv>
#include <utility>

#include "foundation/Errors.h"
#include "platform/win/Exceptions.h"
#include "platform/win/Format.h"

using namespace ado;

namespace {

bool IsNumericAdoType(int type) {
  switch (type) {
    case adSmallInt:
    case adInteger:
    case adSingle:
    case adDouble:
    case adCurrency:
    case adDecimal:
    case adTinyInt:
    case adUnsignedTinyInt:
    case adUnsignedSmallInt:
    case adUnsignedInt:
    case adBigInt:
    case adUnsignedBigInt:
    case adNumeric:
      return true;
    default:
      return false;
  }
}

bool IsDateAdoType(int type) { return type == adDate || type == adDBDate || type == adDBTime || type == adDBTimeStamp; }

[[noreturn]] void RaiseUnknownParameter(const WideString& name) { throw Exception(u"Unknown parameter " + name); }

}  // namespace

TDacAdoQuery::TDacAdoQuery() : TAutoIntfObject(GetDacTypeLib(), IDacQuery::IID), FCommand(ado::Command::Create()) {}

TDacAdoQuery::~TDacAdoQuery() {
  try {
    Close();
  } catch (...) {
    TraceSwallowed(u"TDacAdoQuery", u"Destroy - Close");
  }
}

// ---- binding and statement ------------------------------------------------------------

void TDacAdoQuery::SetDatabase(IDacDatabase* Database) {
  // The new database is checked before Close, so a refused one leaves the current binding and
  // result as they were. A null Database unbinds: the command loses its connection, and SetSQL
  // then keeps statements unprocessed.
  TDacAdoDatabase* db = nullptr;
  if (Database) {
    db = TDacAdoDatabase::FromInterface(Database);
    if (!db) throw Exception(u"TDacAdoQuery.SetDatabase - the database is not an ADO database");
  }
  Close();
  FCommand->SetActiveConnection(db ? db->Connection() : nullptr);
  FAdoDatabase = db;
  FDatabaseRef = Database;
}

void TDacAdoQuery::SetSQL(const WideString& SQL) {
  // A cursor location set through SetParamType holds only until the next statement, so it has to
  // be given after the SQL. The lock type and the show-plan flag are not reset here.
  FCursorLocation.clear();
  if (!FAdoDatabase) {
    // Unbound: the statement is kept as it is.
    FParamNames.Clear();
    if (FCommand->Prepared()) FCommand->SetPrepared(false);
    FPrepared = false;
    FCommand->SetCommandText(SQL);
    FRecordset = nullptr;
    return;
  }
  if (UpperW(FAdoDatabase->SQLFormat()) == u"TEXT") {
    ApplyAdoSQL(SQL);
  } else {
    TWideStrings lines;
    lines.SetCommaTextKeepingUtf16(SQL);
    ApplyAdoSQL(lines.GetText());
  }
}

// FParamNames keeps the statement's parameter names in index order, and DeriveAdoParameters later
// makes one command parameter per entry. That shared index is what lets ParamIndex find a command
// parameter by name. The prepared state and the recordset belong to the old text, so both go with
// it.
void TDacAdoQuery::ApplyAdoSQL(const WideString& sql) {
  const WideString statement = PreprocessSQL(sql, FParamNames, FAdoDatabase->CheckDuplicatedParams(), TSqlDialect::Ado);
  if (FCommand->Prepared()) FCommand->SetPrepared(false);
  FPrepared = false;
  FCommand->SetCommandText(statement);
  FRecordset = nullptr;
}

// Has to follow SetSQL and come before parameter values are set, since both branches rebuild the
// command's parameters. FPrepared is the query's own flag and is set on either path.
void TDacAdoQuery::Prepare() {
  FRecordset = nullptr;
  const ConnectionPtr& connection = FCommand->ActiveConnection();
  FProviderKind = AdoProviderKind(connection ? connection->ConnectionString() : WideString());
  if (FAdoDatabase && FAdoDatabase->NativeADO()) {
    FPrepared = true;
    FCommand->SetPrepared(true);
    FCommand->RefreshParameters();  // ADO's own derivation, one parameter per marker
  } else {
    DeriveAdoParameters();
    FPrepared = true;
  }
  // The connection's timeout replaces the command's at each Prepare, so a COMMANDTIMEOUT given
  // through SetParamType has to come after it to count.
  if (connection) FCommand->SetCommandTimeout(connection->CommandTimeout());
}

void TDacAdoQuery::DeriveAdoParameters() {
  // The provider prepares the statement, so that a statement it refuses
  // fails here; a closed connection leaves that to the run.
  const ConnectionPtr& connection = FCommand->ActiveConnection();
  if (connection && connection->State() == adStateOpen && FCommand->CommandType() == adCmdText) FCommand->Prepare();
  Parameters& params = FCommand->GetParameters();
  // Values and types set earlier are lost here. Each parameter starts as input text of size 1;
  // SetParamType or SetParamNoType changes the type, and SetAdoParamValue enlarges the size when a
  // longer text arrives.
  params.Clear();
  for (int i = 0; i < FParamNames.Count(); ++i)
    params.Append(FCommand->CreateParameter(FParamNames.GetName(i), adVarChar, adParamInput, 1));
}

WideString TDacAdoQuery::GetCommandType() { return FCommandTypeWord; }

void TDacAdoQuery::SetCommandType(const WideString& Value) {
  // Matching ignores case, and an empty word, TEXT and QUERY all mean a plain statement. An
  // unknown word throws before the command is touched. GetCommandType gives back the upper-case
  // word, so "StoredProc" reads as "STOREDPROC".
  const WideString word = UpperW(Value);
  int type;
  if (word.empty() || word == u"TEXT" || word == u"QUERY") type = adCmdText;
  else if (word == u"STOREDPROC") type = adCmdStoredProc;
  else if (word == u"TABLE") type = adCmdTable;
  else throw Exception(u"Unsupported command type " + Value);
  FCommand->SetCommandType(type);
  FCommandTypeWord = word;
}

bool TDacAdoQuery::GetPrepared() { return FPrepared; }

// ---- running ------------------------------------------------------------------------------

void TDacAdoQuery::Open() {
  // The read-once request counts for a single Open and is taken back even when that Open fails.
  const bool once = std::exchange(FReadOnce, false);
  if (!FRecordset) FRecordset = ado::Recordset::Create();
  try {
    FRecordset->SetCursorLocation(FCursorLocation == u"USESERVER" ? adUseServer : adUseClient);
    FRecordset->SetKeepsUtf8(FKeepUtf8);
    // (ShowPlan's result is the one after the plan.)
    FRecordset->SetReadsOnce(once && FKeepUtf8 && !FShowPlan);
    FRecordset->Open(FCommand, nullptr, adOpenForwardOnly, FLockType, 0);
    if (FShowPlan) FRecordset = FRecordset->NextRecordset();
    if (!FRecordset || FRecordset->State() == adStateClosed) throw Exception(u"TDacAdoQuery.Open - No result set");
  } catch (...) {
    FRecordset = nullptr;
    throw;
  }
}

void TDacAdoQuery::ExecSQL() { FRecordset = FCommand->Execute(nullptr, Variant(), FCommand->CommandType()); }

void TDacAdoQuery::Close() {
  if (!FRecordset) return;
  if (FRecordset->State() == adStateOpen) {
    FRecordset->Close();
    FRecordset = nullptr;
    if (OracleProvider()) {
      // The Oracle providers free the statement's cursor only when the
      // command leaves its connection.
      ConnectionPtr connection = FCommand->ActiveConnection();
      FCommand->SetActiveConnection(nullptr);
      FCommand->SetActiveConnection(connection);
    }
  }
}

// The closed recordset that ExecSQL keeps has no rows: Eof, not a failure.
bool TDacAdoQuery::Eof() { return !FRecordset || FRecordset->State() != adStateOpen || FRecordset->EOF_(); }

void TDacAdoQuery::Next() {
  if (!Eof()) FRecordset->MoveNext();
}

bool TDacAdoQuery::GetActive() { return FRecordset != nullptr; }

// ---- fields ----------------------------------------------------------------------------------

int32_t TDacAdoQuery::FieldCount() { return FRecordset ? FRecordset->GetFields().Count() : 0; }

Field& TDacAdoQuery::RequireField(const WideString& name, const char16_t* operation) {
  if (!FRecordset) throw Exception(u"TDacAdoQuery." + WideString(operation) + u" - No result set");
  return FRecordset->GetFields().Item(name);
}

Field& TDacAdoQuery::RequireField(int32_t index, const char16_t* operation) {
  if (!FRecordset) throw Exception(u"TDacAdoQuery." + WideString(operation) + u" - No result set");
  return FRecordset->GetFields().Item(index);
}

// An empty numeric text becomes "0" even at the end of the rows, where no value is read at all. A
// date column whose value is the number 0 gives empty text, so the day zero 1899-12-30 does not
// show as a date.
WideString TDacAdoQuery::AdoFieldValueToString(Field& field) {
  WideString text;
  const bool atEnd = Eof();
  if (!atEnd) text = AdoValueToText(field.Value());
  const int type = field.Type();
  if (text.empty() && IsNumericAdoType(type)) return u"0";
  if (!atEnd && IsDateAdoType(type)) {
    const Variant& v = field.Value();
    if ((v.Type() == varDate || VarIsNumeric(v)) && v.ToDouble() == 0) return {};
  }
  return text;
}

// Returns a reference, not a copy: either the string inside the field's value or the column's
// entry in FFieldTexts. Both belong to the current row, so a caller that moves on or changes the
// field has to copy the text first.
const WideString& TDacAdoQuery::FieldText(Field& field) {
  if (!Eof()) {
    // A text value is its own text (a numeric column's empty text reads "0").
    const Variant& value = field.Value();
    if (const WideString* text = value.StringPtr(); text && (!text->empty() || !IsNumericAdoType(field.Type())))
      return *text;
  }
  const size_t index = size_t(field.Index());
  // Growing to the full column count at once keeps references to other columns' kept texts valid:
  // a later read in the same recordset needs no further resize.
  if (FFieldTexts.size() <= index) FFieldTexts.resize(size_t(FRecordset->GetFields().Count()));
  TFieldText& kept = FFieldTexts[index];
  const uint64_t serial = FRecordset->Serial(), version = FRecordset->RowVersion();
  // A kept text is reused only while both the serial and the row version are unchanged. The marks
  // are written after the conversion, so one that throws is not remembered as done.
  if (kept.Serial != serial || kept.RowVersion != version) {
    kept.Text = AdoFieldValueToString(field);
    kept.Serial = serial;
    kept.RowVersion = version;
  }
  return kept.Text;
}

WideString TDacAdoQuery::GetFieldAsString(const WideString& Name) {
  return FieldText(RequireField(Name, u"GetFieldAsString"));
}

WideString TDacAdoQuery::GetFieldName(int32_t Index) {
  return FRecordset ? FRecordset->GetFields().Item(Index).Name() : WideString();
}

WideString TDacAdoQuery::GetFieldNoAsString(int32_t Index) {
  return FRecordset ? FieldText(FRecordset->GetFields().Item(Index)) : WideString();
}

const WideString* TDacAdoQuery::FieldNameRef(int32_t index) noexcept {
  if (!FRecordset || index < 0 || index >= FRecordset->GetFields().Count()) return nullptr;
  return &FRecordset->GetFields().Item(index).Name();
}

const WideString* TDacAdoQuery::FieldTextRef(int32_t index) noexcept {
  if (!FRecordset || index < 0 || index >= FRecordset->GetFields().Count()) return nullptr;
  try {
    return &FieldText(FRecordset->GetFields().Item(index));
  } catch (...) {
    return nullptr;  // the interface's call raises the failure in its own form
  }
}

namespace {

bool IsAscii(std::string_view text) {
  // A plain char may be signed: the byte 0xC3 would then be negative and pass for ASCII without
  // the cast.
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// A surrogate without its other half, which UTF-8 cannot hold.
bool HasLoneSurrogate(std::u16string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c < 0xD800 || c > 0xDFFF) continue;
    // D83D followed by DE00 is a whole pair and passes. DE00 on its own, D83D at the end of the
    // text, or D83D followed by an ordinary letter all give true.
    if (c > 0xDBFF || i + 1 == text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return true;
    ++i;
  }
  return false;
}

}  // namespace

// False means that no UTF-8 text could be given and the caller has to take the field's text
// through the ordinary call. The view does not own its characters: they lie in the recordset's
// cell or in FUtf8Texts.
bool TDacAdoQuery::FieldTextUtf8(int32_t index, std::string_view& text) noexcept {
  if (!FRecordset || index < 0 || index >= FRecordset->GetFields().Count()) return false;
  try {
    if (Eof()) return false;
    // CellTextUtf8 indexes FUtf8Texts without a check, so the entry has to exist beforehand.
    // Taking the full column count in one go also keeps a later resize from invalidating the views
    // of other columns.
    if (FUtf8Texts.size() <= size_t(index)) FUtf8Texts.resize(size_t(FRecordset->GetFields().Count()));
    return CellTextUtf8(FRecordset->GetFields().Item(index), text);
  } catch (...) {
    return false;  // the interface's call raises the failure in its own form
  }
}

// Returns how many leading texts were filled, leaving the rest to be fetched singly. With five
// columns and a lone surrogate in the third, the result is 2. An exception gives 0 even when some
// views were already written.
int32_t TDacAdoQuery::RowTextsUtf8(std::string_view* texts, int32_t count) noexcept {
  if (!FRecordset || count < 0 || count > FRecordset->GetFields().Count()) return 0;
  try {
    if (Eof()) return 0;
    if (FUtf8Texts.size() < size_t(count)) FUtf8Texts.resize(size_t(FRecordset->GetFields().Count()));
    ado::Fields& fields = FRecordset->GetFields();
    if (FViews.size() < size_t(count)) FViews.resize(size_t(count));
    const bool viewed = FRecordset->ViewRow(FViews.data(), count);
    for (int32_t i = 0; i < count; ++i)
      if (!CellTextUtf8(fields.Item(i), viewed ? &FViews[size_t(i)] : nullptr, texts[i])) return i;
    return count;
  } catch (...) {
    return 0;  // the interface's calls raise the failure in their own form
  }
}

// The current row's text of Field, in UTF-8 (see FieldTextUtf8); the
// recordset is open and not at its end.
bool TDacAdoQuery::CellTextUtf8(ado::Field& field, std::string_view& text) {
  ado::CellView cell;
  return CellTextUtf8(field, field.View(cell) ? &cell : nullptr, text);
}

// Tries the recordset's view of the cell first, then a held string, then an integer written
// directly, and last FieldText. Each route has to yield the text FieldText would, since a caller
// may get one column here and the next from the ordinary call. A view that cannot do so breaks out
// to the routes below.
bool TDacAdoQuery::CellTextUtf8(ado::Field& field, const ado::CellView* view, std::string_view& text) {
  std::string& out = FUtf8Texts[size_t(field.Index())];
  const int type = field.Type();
  if (view) {
    const ado::CellView& cell = *view;
    switch (cell.Kind) {
      case ado::CellView::TKind::Text:
        // (A numeric column's empty text reads "0", as FieldText gives it.)
        if (cell.Text.empty() && IsNumericAdoType(type)) break;
        // ASCII bytes are the same in UTF-8, so the view points straight at the cell and nothing
        // is copied. Other text goes through UTF-16 and back, into the buffer of this column.
        if (IsAscii(cell.Text)) {
          text = cell.Text;
        } else {
          out = WideToUtf8(Utf8ToWide(cell.Text));
          text = out;
        }
        return true;
      case ado::CellView::TKind::Integer: {
        // An integer value of a column of an integer type, in decimal as VarToStr writes it.
        char digits[24];
        out.assign(digits, std::to_chars(digits, digits + sizeof digits, cell.Integer).ptr);
        text = out;
        return true;
      }
      case ado::CellView::TKind::Real:
        // A double (of a column of type double, never a date): FloatToStrW's text.
        if (!FloatToStrUtf8(cell.Real, out)) break;
        text = out;
        return true;
      case ado::CellView::TKind::Value:
        break;
    }
  }
  const Variant& value = field.Value();
  // The numeric test sends an empty string on to FieldText, which makes it "0". A lone surrogate
  // returns false, because converting it would change the text.
  if (const WideString* held = value.StringPtr(); held && (!held->empty() || !IsNumericAdoType(type))) {
    // A text value another reader made or set, or one the recordset keeps in UTF-16.
    if (HasLoneSurrogate(*held)) return false;
    out = WideToUtf8(*held);
    text = out;
    return true;
  }
  // Date columns stay out because a zero in one has to become empty text, which FieldText does and
  // plain digits would not. Booleans also take that route.
  if (VarIsOrdinal(value) && value.Type() != varBoolean && !IsDateAdoType(type)) {
    // The longest 64-bit value, -9223372036854775808, takes 20 characters, so 24 suffice. to_chars
    // writes no terminator; the pointer it returns marks the end.
    char digits[24];
    out.assign(digits, std::to_chars(digits, digits + sizeof digits, value.ToInt64()).ptr);
    text = out;
    return true;
  }
  const WideString& wide = FieldText(field);
  if (HasLoneSurrogate(wide)) return false;
  out = WideToUtf8(wide);
  text = out;
  return true;
}

void TDacAdoQuery::SetFieldAsString(const WideString& Name, const WideString& Value) {
  if (FRecordset) FRecordset->GetFields().Item(Name).SetValue(Variant(Value));
}

void TDacAdoQuery::SetFieldNoAsString(int32_t Index, const WideString& Value) {
  if (FRecordset) FRecordset->GetFields().Item(Index).SetValue(Variant(Value));
}

WideString TDacAdoQuery::GetFieldNoType(int32_t Index) {
  Field& f = RequireField(Index, u"GetFieldNoType");
  return AdoTypeToSQL(f.Type(), f.DefinedSize());
}

WideString TDacAdoQuery::GetFieldType(const WideString& Name) {
  Field& f = RequireField(Name, u"GetFieldType");
  return AdoTypeToSQL(f.Type(), f.DefinedSize());
}

// ---- parameters ----------------------------------------------------------------------------

int TDacAdoQuery::ParamIndex(const WideString& name) const { return FParamNames.IndexOfName(name); }

int TDacAdoQuery::RequireParamIndex(const WideString& name) const {
  const int index = ParamIndex(name);
  if (index < 0) RaiseUnknownParameter(name);
  return index;
}

int32_t TDacAdoQuery::ParamCount() { return FCommand->GetParameters().Count(); }

WideString TDacAdoQuery::GetParamName(int32_t Index) {
  if (Index < 0 || Index >= FParamNames.Count()) return {};
  return FParamNames.GetName(Index);
}

WideString TDacAdoQuery::GetAdoParamValue(int index) {
  return AdoValueToText(FCommand->GetParameters().Item(index).Value());
}

WideString TDacAdoQuery::GetParamAsString(const WideString& Name) { return GetAdoParamValue(RequireParamIndex(Name)); }

WideString TDacAdoQuery::GetParamNoAsString(int32_t Index) { return GetAdoParamValue(Index); }

void TDacAdoQuery::SetAdoParamValue(Parameter& parameter, const WideString& text) {
  // Conversions go through Variant, so a text that does not convert fails
  // with the platform's message.
  const Variant v(text);
  // The branch depends on the parameter's present type, so the type has to be set before the
  // value. Empty text becomes zero for integers, floats and currency: for an integer parameter ""
  // stores 0 and "12" stores 12.
  switch (AdoTypeToFieldType(parameter.Type(), true)) {
    case ftInteger:
      parameter.SetValue(text.empty() ? Variant(int32_t(0)) : Variant(v.ToInteger()));
      return;
    case ftFloat:
      parameter.SetValue(text.empty() ? Variant(0.0) : Variant(v.ToDouble()));
      return;
    case ftCurrency:
      parameter.SetValue(text.empty() ? Variant(Currency{}) : Variant(v.ToCurrency()));
      return;
    case ftDate:
    case ftTime:
    case ftDateTime:
      // An empty date is no date (NULL), never the day zero 1899-12-30.
      parameter.SetValue(TrimW(text).empty() ? Variant::Null() : Variant::FromDate(v.ToDate()));
      return;
    case ftLargeint:
      parameter.SetValue(text.empty() ? Variant(int64_t(0)) : Variant(v.ToInt64()));
      return;
    default:
      break;
  }
  const int64_t needed = AdoValueSize(v);
  // The size only grows: a parameter derived with size 1 is widened for a longer text and keeps
  // that width when a shorter one follows.
  if (parameter.Size() == 0 || parameter.Size() < needed) parameter.SetSize(needed);
  parameter.SetValue(v);
  if (FProviderKind == u"MSDAORA" && AdoTypeToFieldType(parameter.Type(), true) == ftString && text.empty()) {
    // That provider keeps an empty text only after a non-empty one.
    parameter.SetValue(Variant(u" "));
    parameter.SetValue(Variant(u""));
  }
}

void TDacAdoQuery::SetParamAsString(const WideString& Name, const WideString& Value) {
  const int index = ParamIndex(Name);
  // An unknown name is ignored here, unlike in GetParamAsString, which throws for it.
  if (index < 0) return;
  SetAdoParamValue(FCommand->GetParameters().Item(index), Value);
}

void TDacAdoQuery::SetParamNoAsString(int32_t Index, const WideString& Value) {
  SetAdoParamValue(FCommand->GetParameters().Item(Index), Value);
}

void TDacAdoQuery::SetParamNoType(int32_t Index, const WideString& TypeWord) {
  FCommand->GetParameters().Item(Index).SetType(AdoParamTypeOfWord(TypeWord));
}

void TDacAdoQuery::SetParamType(const WideString& Name, const WideString& TypeWord) {
  // Four words are options of the query and not parameter names. They are matched first, so a
  // statement parameter named, say, LockType can have its type set only by index through
  // SetParamNoType.
  const WideString option = UpperW(Name);
  if (option == u"CURSORLOCATION") {
    FCursorLocation = UpperW(TypeWord);
  } else if (option == u"COMMANDTIMEOUT") {
    FCommand->SetCommandTimeout(AdoTimeoutSeconds(TypeWord));
  } else if (option == u"LOCKTYPE") {
    FLockType = AdoLockType(TypeWord);
  } else if (option == u"SHOWPLAN") {
    FShowPlan = UpperW(TypeWord) == u"TRUE" || TypeWord == u"1";
  } else {
    FCommand->GetParameters().Item(RequireParamIndex(Name)).SetType(AdoParamTypeOfWord(TypeWord));
  }
}

WideString TDacAdoQuery::GetParamNoType(int32_t Index) {
  Parameter& p = FCommand->GetParameters().Item(Index);
  return AdoTypeToSQL(p.Type(), p.Size());
}

WideString TDacAdoQuery::GetParamType(const WideString& Name) { return GetParamNoType(RequireParamIndex(Name)); }
