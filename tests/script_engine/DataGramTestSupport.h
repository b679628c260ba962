// A gram fixture over a real database: the collection's database "SHOP" is
// the ADO driver on an SQLite file of the test's own, and the collection
// may hold named queries.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "GramTestSupport.h"
#include "data_access/DacQuery.h"
#include "script_engine/TavrikGenID.h"
#include "tests/common/ScratchFolder.h"

class TDataCollection : public TTestCollection {
 public:
  using TTestCollection::TTestCollection;
  TDacQuery* FindQuery(const WideString& Name) override;
  std::vector<std::unique_ptr<TDacQuery>> Queries;
};

class DataGramTest : public GramTest {
 public:
  void SetUp() override;
  void TearDown() override;
  // Runs SQL on the database outside any gram.
  void Exec(const WideString& sql);
  // The rows of a SELECT, each as its values joined by "|", rows joined by ";".
  std::string Rows(const WideString& sql);
  // The output document's XML.
  std::string OutputXML() const;
  // Runs the gram once more on a fresh output "<Output/>".
  std::string RunAgain();
  // The object store: the tables K and K2, the process's ID generator (in
  // memory, GENERAL counting from 100; the fixture's TearDown must clear it)
  // and the user 7 of scope 3 with the default right 20 in the context.
  TComPtr<TTavrikGenerator> SetUpObjectStore();

  TDataCollection* data = nullptr;
  TDacDatabase* shop = nullptr;
  std::optional<testsupport::ScratchFolder> scratch;
  std::string folder;
};
