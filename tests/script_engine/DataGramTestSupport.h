// A gram fixture over a real database: the collection's database "SHOP" is
// the ADO driver on an SQLite file of the test's own, and the collection
// may hold named queries.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "GramTestSupport.h"
#include "data_access/DacQuery.h"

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

  TDataCollection* data = nullptr;
  TDacDatabase* shop = nullptr;
  std::string folder;
};
