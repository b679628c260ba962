// Inserting and reading back 100,000 rows through the ADO layer, against the
// same work on raw sqlite3 in the same run. The layer should stay within
// 1.5 times raw SQLite.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/ado/Ado.h"
#include "platform/ado/JetSql.h"

namespace {

constexpr int Rows = 100000;
const char* const CreateSql = "CREATE TABLE t (id INTEGER, name VARCHAR(40), price DOUBLE, at DATETIME)";

// mkstemp fills in the X's in place, so the name must be a writable array. Only the name is
// wanted: the file is removed again, and the database is created afresh under it.
std::string TempFile() {
  char name[] = "/tmp/tavrik-ado-bench-XXXXXX";
  int fd = mkstemp(name);
  close(fd);
  std::remove(name);
  return name;
}

// Whole days plus a fraction for the time of day. Row 1234 gives 38000 + 234 + 1234/86400, that is
// day 38234 at 00:20:34. The second remainder keeps the fraction below one day for rows from 86400
// on.
TDateTime DateOf(int i) { return 38000.0 + i % 1000 + (i % 86400) / 86400.0; }
std::string NameOf(int i) { return "name " + std::to_string(i); }

// Raw sqlite3: the same table, statements and values, read into C++ values.
void RawInsertRead(benchmark::State& state) {
  for (auto _ : state) {
    // Each iteration needs a new file, as CREATE TABLE would fail on a table left by the one
    // before. Choosing the name and deleting the file stay outside the measured time.
    state.PauseTiming();
    std::string file = TempFile();
    state.ResumeTiming();
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    sqlite3_exec(db, CreateSql, nullptr, nullptr, nullptr);
    // One transaction spans all the inserts; without it SQLite would commit every row separately,
    // and the commits would outweigh the work being compared.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t (id, name, price, at) VALUES (?, ?, ?, ?)", -1, &ins, nullptr);
    for (int i = 0; i < Rows; ++i) {
      std::string name = NameOf(i);
      std::string at = ado::DateToIsoUtf8(DateOf(i));
      sqlite3_bind_int64(ins, 1, i);
      // A binding outlasts sqlite3_reset, while name is destroyed at the end of each turn, so
      // SQLite is told to take its own copy.
      sqlite3_bind_text(ins, 2, name.data(), int(name.size()), SQLITE_TRANSIENT);
      sqlite3_bind_double(ins, 3, i * 0.25);
      sqlite3_bind_text(ins, 4, at.data(), int(at.size()), SQLITE_TRANSIENT);
      sqlite3_step(ins);
      sqlite3_reset(ins);
    }
    // sqlite3_close refuses to close a connection that still has unfinalized statements, so each
    // statement is finalized first.
    sqlite3_finalize(ins);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    if (!state.range(0)) {
      sqlite3_close(db);
      state.PauseTiming();
      std::remove(file.c_str());
      state.ResumeTiming();
      continue;
    }
    sqlite3_stmt* sel = nullptr;
    sqlite3_prepare_v2(db, "SELECT id, name, price, at FROM t", -1, &sel, nullptr);
    int64_t sum = 0;
    while (sqlite3_step(sel) == SQLITE_ROW) {
      int64_t id = sqlite3_column_int64(sel, 0);
      // The column pointers are valid only until the next step, so the text is copied here, which
      // also matches the layer handing out values of its own.
      std::string name(reinterpret_cast<const char*>(sqlite3_column_text(sel, 1)),
                       size_t(sqlite3_column_bytes(sel, 1)));
      double price = sqlite3_column_double(sel, 2);
      TDateTime at = 0;
      ado::TryIsoTextToDate(std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(sel, 3)),
                                             size_t(sqlite3_column_bytes(sel, 3))),
                            at);
      // Every column feeds the sum, so that no read or conversion can be dropped as unused. The
      // layer's loop adds up the same four terms.
      sum += id + int64_t(name.size()) + int64_t(price) + int64_t(at);
    }
    sqlite3_finalize(sel);
    sqlite3_close(db);
    benchmark::DoNotOptimize(sum);
    state.PauseTiming();
    std::remove(file.c_str());
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * Rows);
}

// The layer: a connection, a command with four parameters, a client recordset.
void LayerInsertRead(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    std::string file = TempFile();
    state.ResumeTiming();
    auto c = ado::Connection::Create();
    c->Open(W("Provider=SQLite;Data Source=" + file));
    c->Execute(W(CreateSql));
    c->BeginTrans();
    auto cmd = ado::Command::Create();
    cmd->SetActiveConnection(c);
    cmd->SetCommandText(u"INSERT INTO t (id, name, price, at) VALUES (?, ?, ?, ?)");
    ado::Parameters& p = cmd->GetParameters();
    // The placeholders are positional: the order of these Append calls must match the column list,
    // and the indexes 0 to 3 in the loop follow it.
    p.Append(cmd->CreateParameter(u"id", ado::adInteger));
    p.Append(cmd->CreateParameter(u"name", ado::adVarWChar, ado::adParamInput, 40));
    p.Append(cmd->CreateParameter(u"price", ado::adDouble));
    p.Append(cmd->CreateParameter(u"at", ado::adDate));
    for (int i = 0; i < Rows; ++i) {
      p.Item(0).SetValue(Variant(int32_t(i)));
      p.Item(1).SetValue(Variant(W(NameOf(i))));
      p.Item(2).SetValue(Variant(i * 0.25));
      p.Item(3).SetValue(Variant::FromDate(DateOf(i)));
      cmd->Execute();
    }
    c->CommitTrans();
    // Insert only: the close is still timed, as in the raw version, and only the deletion is left
    // out.
    if (!state.range(0)) {
      c->Close();
      state.PauseTiming();
      std::remove(file.c_str());
      state.ResumeTiming();
      continue;
    }
    auto rs = c->Execute(u"SELECT id, name, price, at FROM t");
    // Taken once and used for every row; MoveNext changes the row that its items show.
    ado::Fields& f = rs->GetFields();
    int64_t sum = 0;
    for (; !rs->EOF_(); rs->MoveNext())
      sum += f.Item(0).Value().ToInt64() + int64_t(VarToStr(f.Item(1).Value()).size()) +
             int64_t(f.Item(2).Value().ToDouble()) + int64_t(f.Item(3).Value().ToDate());
    rs->Close();
    c->Close();
    benchmark::DoNotOptimize(sum);
    state.PauseTiming();
    std::remove(file.c_str());
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * Rows);
}

}  // namespace

// Argument 1: insert and read back (the measure of the goal); 0: insert only.
BENCHMARK(RawInsertRead)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(LayerInsertRead)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
