// The data-access part of one page request over SQLite: the request's
// transaction, the query opened, and for every row the copy into the context
// followed by a second read of each field's name and text (what an extract
// does when it writes the row out). Argument: rows per request.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "data_access/DacDatabase.h"
#include "data_access/DacQuery.h"
#include "foundation/XMLContext.h"
#include "platform/win/Format.h"

namespace {

const char16_t* const kSelect = u"SELECT ID, MAKE, MODEL, YEAR, PRICE, SITE FROM VEHICLE ORDER BY ID";

// A database in its own temporary folder, filled on construction and deleted with the folder on
// destruction. The select query points to db, so it must go before db is closed.
struct VehicleDb {
  std::string folder;
  TDacDatabase db;
  std::unique_ptr<TDacQuery> select;

  explicit VehicleDb(int rows) {
    // mkdtemp writes the final name into this string, so it has to be a modifiable local.
    std::string tmpl = (std::filesystem::temp_directory_path() / "tavrik-dac-bench-XXXXXX").string();
    folder = mkdtemp(tmpl.data());
    db.SetName(u"VehicleDB");
    db.SetMiddleware(u"ADO");
    db.Params().SetValue(u"ConnectionString", W("Provider=SQLite;Data Source=" + folder + "/vehicles.db"));
    db.Open();
    Exec(
        u"CREATE TABLE VEHICLE (ID INTEGER PRIMARY KEY, MAKE VARCHAR(40), MODEL VARCHAR(40), YEAR INTEGER, "
        u"PRICE DOUBLE, SITE VARCHAR(40))");
    static const char16_t* const makes[] = {u"Renault", u"Peugeot", u"Citroen", u"Toyota", u"Volkswagen"};
    // One transaction for all the rows keeps the setup short.
    db.StartTransaction();
    // Row 7 becomes Citroen, Model 7, 1997, 5091.7, Site number 7. The fraction is not padded, so
    // 7 is written as .7 and not .07.
    for (int i = 1; i <= rows; ++i)
      Exec(u"INSERT INTO VEHICLE VALUES (" + IntToStrW(i) + u", '" + makes[i % 5] + u"', 'Model " + IntToStrW(i % 37) +
           u"', " + IntToStrW(1990 + i % 30) + u", " + IntToStrW(5000 + i * 13) + u"." + IntToStrW(i % 100) +
           u", 'Site number " + IntToStrW(i % 11) + u"')");
    db.Commit();
    select = std::make_unique<TDacQuery>();
    select->SetName(u"VEHICLE");
    select->SetDatabase(&db);
    select->SQL().SetText(kSelect);
  }
  ~VehicleDb() {
    select.reset();
    db.Close();
    // The error_code form reports a failed removal through ec instead of throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
  void Exec(const WideString& sql) {
    TDacQuery q;
    q.SetDatabase(&db);
    q.SQL().SetText(sql);
    q.ExecSQL();
  }
};

void DacPageRequest(benchmark::State& state) {
  const int rows = int(state.range(0));
  // Google Benchmark may call this function several times while it settles the iteration count,
  // and each call builds the table again, outside the timed loop.
  VehicleDb data(rows);
  IXMLContextPtr context(new TXMLContext());
  size_t total = 0;
  for (auto _ : state) {
    TDacQuery* q = data.select.get();
    // The transaction encloses the whole read: it starts before Open and is committed only after
    // Close.
    data.db.StartTransaction();
    // The query object is kept between iterations, so one that is still prepared is not prepared
    // again.
    if (!q->Prepared()) q->Prepare();
    q->Open();
    while (!q->Eof()) {
      DAC::Fetch(q, context);
      const int32_t count = q->FieldCount();
      for (int32_t i = 0; i < count; ++i) {
        WideString name = q->GetFieldName(i);
        WideString value = q->GetFieldNoAsString(i);
        total += name.size() + value.size();
      }
      q->Next();
    }
    q->Close();
    data.db.Commit();
  }
  benchmark::DoNotOptimize(total);
  state.SetItemsProcessed(state.iterations() * rows);
}

// Argument 0: prices with two places, as a table holds them; 1: values
// with every digit (thirds).
void FloatText(benchmark::State& state) {
  const bool full = state.range(0) != 0;
  int64_t i = 0;
  size_t total = 0;
  for (auto _ : state) {
    // For i = 1 this is 501301 / 100 = 5013.01, or 501301 / 3 = 167100.333 and so on.
    const double v = full ? double(500000 + i * 1301) / 3.0 : double(500000 + i * 1301) / 100.0;
    total += FloatToStrW(v).size();
    // Wrapping at 100000 bounds the values, so a longer run does not drift towards longer texts.
    i = (i + 1) % 100000;
  }
  benchmark::DoNotOptimize(total);
}

void IntText(benchmark::State& state) {
  int64_t v = 1990;
  size_t total = 0;
  // The number grows with each iteration: after 8010 of them it reaches 10000 and the text has
  // five digits instead of four.
  for (auto _ : state) total += IntToStrW(v++).size();
  benchmark::DoNotOptimize(total);
}

}  // namespace

BENCHMARK(DacPageRequest)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(FloatText)->Arg(0)->Arg(1);
BENCHMARK(IntText);
