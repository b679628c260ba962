// The import run's database layer over the ADO stand-in: TADOConnection,
// TADOCommand and TADOQuery as the run uses them.
#include "import_tool/ImportDatabase.h"
#include "platform/ado/Ado.h"

namespace {

class TAdoQuery : public TImportQuery {
 public:
  explicit TAdoQuery(ado::ConnectionPtr c) : connection_(std::move(c)) {}
  void Open(const WideString& sql) override {
    // The first query opens the connection if nobody has; after a Close, the next query opens it
    // again.
    if (connection_->State() != ado::adStateOpen) connection_->Open();
    rs_ = ado::Recordset::Create();
    // A static cursor can count its rows, which RecordCount relies on; a forward-only one would
    // report -1.
    rs_->Open(sql, connection_, ado::adOpenStatic, ado::adLockReadOnly);
  }
  void Close() override {
    if (rs_) rs_->Close();
    rs_.reset();
  }
  // Before Open and after Close this reads as the end, so a loop testing Eof first never reaches
  // Next or FieldValue, which need a recordset.
  bool Eof() override { return !rs_ || rs_->IsEOF(); }
  void Next() override { rs_->MoveNext(); }
  int32_t RecordCount() override { return rs_ ? int32_t(rs_->RecordCount()) : 0; }
  WideString FieldAsString(const WideString& name) override { return VarToStr(FieldValue(name)); }
  Variant FieldValue(const WideString& name) override { return rs_->GetFields().Item(name).Value(); }

 private:
  ado::ConnectionPtr connection_;
  ado::RecordsetPtr rs_;
};

class TAdoCommand : public TImportCommand {
 public:
  explicit TAdoCommand(const ado::ConnectionPtr& c) : cmd_(ado::Command::Create()) { cmd_->SetActiveConnection(c); }
  void SetCommandText(const WideString& sql) override { cmd_->SetCommandText(sql); }
  // Unlike a query's Open, this does not open the connection first.
  void Execute() override { cmd_->Execute(); }

 private:
  ado::CommandPtr cmd_;
};

class TAdoConnection : public TImportConnection {
 public:
  TAdoConnection() : c_(ado::Connection::Create()) {}
  void SetConnectionString(const WideString& s) override { c_->SetConnectionString(s); }
  void Open() override { c_->Open(); }
  void Close() override {
    // Closing twice, or before any Open, does nothing.
    if (c_->State() == ado::adStateOpen) c_->Close();
  }
  std::unique_ptr<TImportQuery> CreateQuery() override { return std::make_unique<TAdoQuery>(c_); }
  std::unique_ptr<TImportCommand> CreateCommand() override { return std::make_unique<TAdoCommand>(c_); }

 private:
  // Shared with the queries and commands created here, so closing it affects them too.
  ado::ConnectionPtr c_;
};

}  // namespace

std::unique_ptr<TImportConnection> CreateImportConnection() { return std::make_unique<TAdoConnection>(); }
