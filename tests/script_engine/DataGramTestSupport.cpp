/*
 * Gives each gram test a database of its own, an SQLite file in a scratch folder, reached through
 * the collection under the name "SHOP". SetUp opens it and TearDown takes everything down in
 * reverse, so the file is closed before its folder goes. Exec and Rows work on that database
 * directly, which lets a test prepare data and check results without the gram. SetUpObjectStore
 * adds tables, an ID generator and user values in the context.
 */
#include "DataGramTestSupport.h"

#include <cstdlib>
#include <filesystem>

// Ignores case and returns the first match or null; Queries keeps ownership.
TDacQuery* TDataCollection::FindQuery(const WideString& Name) {
  for (auto& q : Queries)
    if (SameTextW(q->Name(), Name)) return q.get();
  return nullptr;
}

void DataGramTest::SetUp() {
  GramTest::SetUp();
  // A fresh folder at each SetUp: tests run TearDown and SetUp again between cases.
  scratch.emplace();
  folder = scratch->PosixPath();
  auto c = MakeCom<TDataCollection>(request.get());
  data = c.get();
  collection = c;
  auto db = std::make_unique<TDacDatabase>();
  db->SetName(u"SHOP");
  db->SetMiddleware(u"ADO");
  db->Params().SetValue(u"ConnectionString", Utf8ToWide("Provider=SQLite;Data Source=" + folder + "/shop.db"));
  db->Open();
  shop = db.get();
  // shop stays valid after the move below, which transfers ownership but not the object.
  collection->Databases.push_back({u"SHOP", shop});
  databases.push_back(std::move(db));
}

void DataGramTest::TearDown() {
  GramTest::TearDown();
  gram = nullptr;
  // Queries go before the databases, because they may still refer to one.
  data->Queries.clear();
  databases.clear();
  scratch.reset();
}

void DataGramTest::Exec(const WideString& sql) {
  TDacQuery q;
  q.SetName(u"exec");
  q.SetDatabase(shop);
  q.SQL().SetText(sql);
  q.ExecSQL();
}

std::string DataGramTest::Rows(const WideString& sql) {
  TDacQuery q;
  q.SetName(u"rows");
  q.SetDatabase(shop);
  q.SQL().SetText(sql);
  q.Open();
  std::string out;
  for (; !q.Eof(); q.Next()) {
    if (!out.empty()) out += ";";
    // An empty field still gets its separator, so columns keep their places.
    for (int i = 0; i < q.FieldCount(); ++i) out += (i ? "|" : "") + U8s(q.GetFieldNoAsString(i));
  }
  q.Close();
  return out;
}

std::string DataGramTest::OutputXML() const { return U8s(output->GetXML()); }

std::string DataGramTest::RunAgain() {
  // A fresh document keeps the earlier run's output out of the new result.
  output = TComPtr<IXMLCursor>(new TXMLCursor());
  output->LoadXML(u"<Output/>");
  return Run();
}

TComPtr<TTavrikGenerator> DataGramTest::SetUpObjectStore() {
  Exec(
      u"CREATE TABLE K (K_ID INTEGER PRIMARY KEY, K_SCOPE INTEGER, K_VERSION INTEGER, K_ENABLED INTEGER, "
      u"KKND_ID1 INTEGER, KKND_ID2 INTEGER, KKND_ID3 INTEGER, K_STATUS INTEGER, K_NAME_ VARCHAR(200), "
      u"K_VALUE_ VARCHAR(200), K_SYSTEM VARCHAR(4000), K_DATA VARCHAR(4000), K_RIGHT INTEGER)");
  Exec(
      u"CREATE TABLE K2 (K2_ID INTEGER PRIMARY KEY, K_ID1 INTEGER, K_ID2 INTEGER, K2KND_ID INTEGER, "
      u"K2_SCOPE INTEGER, K2_VERSION INTEGER, K2_ENABLED INTEGER, K2_SORT REAL, K2_DATE DATETIME, "
      u"K2_STARTING DATETIME, K2_ENDING DATETIME)");
  auto generator = MakeCom<TTavrikGenerator>();
  generator->FileName = u"memory";
  generator->InMemory = true;
  generator->Counters.AddWithValue(u"GENERAL", 100);
  // The generator is set for the whole process, not just this fixture.
  SetTavrikGenerator(generator.get());
  Context()->SetValue(u"USER_KUSR", u"7");
  Context()->SetValue(u"USER_SCOPE", u"3");
  Context()->SetValue(u"USER_DEFAULT_KUSR_RIGHT", u"20");
  return generator;
}
