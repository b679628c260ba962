// ODBC through Debian's SQLite ODBC driver (libsqliteodbc), named by its
// file so no system DSN is needed.
#include <gtest/gtest.h>

#include <filesystem>

#include "AdoTestSupport.h"
#include "tests/common/Missing.h"
#include "tests/common/ScratchFolder.h"

using namespace ado;
using namespace adotest;
using testsupport::ScratchFolder;

namespace {
// Returns the first driver path that exists on disk, or an empty string when none does. The empty
// result is what the test below takes to mean that the driver is not installed.
std::string SqliteOdbcDriver() {
  for (const char* p : {"/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so",
                        "/usr/lib/aarch64-linux-gnu/odbc/libsqlite3odbc.so", "/usr/lib/odbc/libsqlite3odbc.so"})
    if (std::filesystem::exists(p)) return p;
  return {};
}
}  // namespace

TEST(AdoOdbc, SqliteDriverRoundTrip) {
  const std::string driver = SqliteOdbcDriver();
  if (driver.empty())
    TAVRIK_MISSING() << "the SQLite ODBC driver (libsqliteodbc, installed by scripts/setup) is absent";
  ScratchFolder dir;
  auto c = Open("Driver=" + driver + ";Database=" + dir.File("odbc.db"));
  Exec(c, "CREATE TABLE t (id INTEGER PRIMARY KEY, name VARCHAR(40), price DOUBLE, born TIMESTAMP)");
  Exec(c, "CREATE UNIQUE INDEX t_name ON t (name)");

  auto cmd = Command::Create();
  cmd->SetActiveConnection(c);
  cmd->SetCommandText(u"INSERT INTO t (id, name, price, born) VALUES (?, ?, ?, ?)");
  // Prepare returns the number of markers in the text, here the four question marks.
  EXPECT_EQ(cmd->Prepare(), 4);
  TDateTime born = ComposeDateTime(EncodeDate(1999, 12, 31), EncodeTime(23, 59, 58, 0));
  // Rows 1 and 2 are committed and row 3 is rolled back, so the ordered query further down must
  // count exactly two rows.
  c->BeginTrans();
  cmd->Execute(nullptr, VarArrayOf({Variant(int32_t(1)), Variant(u"Zoë"), Variant(2.25), Variant::FromDate(born)}));
  cmd->Execute(nullptr, VarArrayOf({Variant(int32_t(2)), Variant(u"Bob"), Variant::Null(), Variant::Null()}));
  c->CommitTrans();
  c->BeginTrans();
  cmd->Execute(nullptr, VarArrayOf({Variant(int32_t(3)), Variant(u"Gone"), Variant(1.0), Variant::Null()}));
  c->RollbackTrans();

  auto rs = Query(c, "SELECT id, name, price, born FROM t ORDER BY id");
  ASSERT_EQ(rs->RecordCount(), 2);
  Fields& f = rs->GetFields();
  // Field names are found without regard to case: the column was declared as id and is asked for
  // as ID.
  EXPECT_EQ(f.Item(u"ID").Type(), adInteger);
  EXPECT_EQ(f.Item(u"price").Type(), adDouble);
  EXPECT_EQ(f.Item(u"born").Type(), adDBTimeStamp);
  EXPECT_EQ(f.Item(u"id").Value().ToInteger(), 1);
  EXPECT_EQ(Str(f.Item(u"name").Value()), u"Zoë");
  EXPECT_EQ(f.Item(u"price").Value().ToDouble(), 2.25);
  // Dates are counted in days, so a tolerance of 1e-6 is just under a tenth of a second.
  EXPECT_NEAR(f.Item(u"born").Value().ToDate(), born, 1e-6);
  rs->MoveNext();
  EXPECT_TRUE(f.Item(u"price").Value().IsNull());
  EXPECT_TRUE(f.Item(u"born").Value().IsNull());

  auto q = Command::Create();
  q->SetActiveConnection(c);
  q->SetCommandText(u"SELECT name FROM t WHERE id > ?");
  // The value is bound to the marker by position. With 0 bound, the condition id > 0 lets both
  // committed rows through.
  q->GetParameters().Append(q->CreateParameter(u"id", adInteger, adParamInput, 4, Variant(int32_t(0))));
  auto server = Recordset::Create();
  server->SetCursorLocation(adUseServer);
  server->Open(q);
  // A server cursor reads rows as it moves and does not know their number, so it reports -1. The
  // rows have to be counted by walking to the end.
  EXPECT_EQ(server->RecordCount(), -1);
  int rows = 0;
  for (; !server->EOF_(); server->MoveNext()) ++rows;
  EXPECT_EQ(rows, 2);

  auto tables = c->OpenSchema(adSchemaTables);
  bool found = false;
  for (; !tables->EOF_(); tables->MoveNext()) found |= Str(tables->GetFields().Item(u"TABLE_NAME").Value()) == u"t";
  EXPECT_TRUE(found);
  // Restrictions go by position: the third names the index and the fifth the table. The empty
  // variants leave their columns unrestricted.
  auto idx =
      c->OpenSchema(adSchemaIndexes, VarArrayOf({Variant(), Variant(), Variant(u"t_name"), Variant(), Variant(u"t")}));
  ASSERT_EQ(idx->RecordCount(), 1);
  EXPECT_TRUE(idx->GetFields().Item(u"UNIQUE").Value().ToBool());
  EXPECT_EQ(Str(idx->GetFields().Item(u"COLUMN_NAME").Value()), u"name");

  try {
    Query(c, "SELECT * FROM missing_table");
    ADD_FAILURE() << "no error";
  } catch (const EOleException& e) {
    // The driver's own message has to reach the exception, so the name of the table must appear in
    // it.
    EXPECT_NE(U8(e.Message()).find("missing_table"), std::string::npos) << U8(e.Message());
  }
}

TEST(AdoOdbc, UnknownDsnFails) { EXPECT_THROW(Open("DSN=tavrik-no-such-dsn"), EOleException); }
