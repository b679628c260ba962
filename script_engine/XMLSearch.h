// Full-text search of documents through the content index, and CIExtract,
// the instruction that answers a user's search ("CIRestriction") with one
// element per document found. When all the words together find nothing it
// widens the search step by step, leaving words out and trying every
// combination of those that remain. The scope folder must lie inside the
// application's folders; a scope the client sends is never expanded.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/ado/Ado.h"
#include "platform/win/Object.h"
#include "platform/win/WideStrings.h"
#include "script_engine/XMLInstruction.h"

// A thin wrapper over the content index's query object.
class TXMLSearch : public TObject {
 public:
  TWideStrings Columns;
  int32_t MaxRecords = 0;
  WideString Query;
  WideString SortBy;
  WideString CiScope;

  // Runs the query; a failure comes as "Index Server Error : " + its message.
  void Execute();
  // True without a result or at its end.
  bool Eof() const;
  // The column's value of the current hit as text; '' for Null.
  WideString GetValue(const WideString& Column) const;
  bool HasColumn(const WideString& Column) const;
  void Next();
  void Close();

 private:
  ado::RecordsetPtr FRecordset;
};

// "AND", "OR", "NOT", "ET", "OU", "NON", filled when the unit is initialised.
const TWideStrings& SearchStopWords();

// The words of a search text: blanks and commas separate, double quotes
// hold a phrase together; upper case; the operator characters & | ! ( ) "
// @ # of the query language become blanks (a word is trimmed); words of 2
// characters or fewer and
// the stop words (one occurrence each) left out; at most the first 11.
std::vector<WideString> SearchWords(const WideString& Text);

// The restriction for the words at Depth (how many words are left out):
// each combination of the words taken as "(@CONTENTS word) & ...", the
// combinations or-ed, with " & " + Extra appended when Extra is set. Blank
// when no combination has that many words left out.
WideString BuildSearchRestriction(const std::vector<WideString>& Words, int Depth, const WideString& Extra);

class TCIExtract : public TXMLInstruction {
 public:
  static constexpr std::u16string_view ClassName = u"TCIExtract";
  // The most rows one search shows, whatever the property or the client asks.
  static constexpr int32_t MaxRowsLimit = 10000;
  TCIExtract();
  void PrepareFromDOMElement(IXMLCursor* Element) override;

  int32_t MaxRows() const { return FMaxRows; }
  const WideString& Sort() const { return FSort; }
  const WideString& ScopeAlias() const { return FScopeAlias; }
  const WideString& ScopeDir() const { return FScopeDir; }
  const TWideStrings& Fields() const { return FFields; }
  // The index column of a field name (the name itself when it has none).
  WideString ColumnOf(const WideString& FieldName) const;

 protected:
  void DoProcess(IXMLContext* Context, IXMLCursor* Input, IXMLCursor* Output) override;

 private:
  struct TRun;
  void ReadFieldsFromDOMElement(IXMLCursor* Element);
  bool InternalSearch(TRun& Run);
  void FetchRows(TRun& Run);
  WideString BuildColumns(IXMLRequest* Request) const;
  // Context "MaxRows" when set (the property when it is no number), else the
  // property; kept within 0 .. MaxRowsLimit.
  int32_t EffectiveMaxRows(IXMLContext* Context) const;
  WideString SearchScope(TRun& Run) const;
  void AddDataSetAttributes(TRun& Run);

  int32_t FMaxRows = 100;
  WideString FSort, FScopeAlias, FScopeDir;
  TWideStrings FFields;
  TWideStrings FColumnMap;  // field name=column
  std::unique_ptr<TXMLSearch> FSearch;
};
