// TDBExtract: runs a query and turns its rows into XML in the output
// document: one record element per row, inside an optional container
// element, with field values formatted by declared types and formats,
// optional page attributes for paged lists, and a per-row loop in which
// each row is also copied into the request context and the children run
// with the row's record element as their output.
//
// <DBExtract Name="Customer" Kind="Multiple" MaxRows="20">
//   <Statement>SELECT ID, NAME FROM Customers WHERE TOWN = :TOWN ORDER BY NAME</Statement>
//   <Fields><Field><Name>ID</Name><Type>INTEGER</Type><Format>%.6d</Format></Field></Fields>
// </DBExtract>
#pragma once

#include <functional>
#include <memory>

#include "script_engine/XMLInstrData.h"

namespace xml {
class Node;
class TextElementWriter;
}  // namespace xml

// One declared field.
class TDBField : public TObject {
 public:
  ~TDBField() override;
  WideString Format;                        // CustomFormat, else Format, as written
  WideString FieldType;                     // upper-cased Type
  std::unique_ptr<TWideStrings> SubFields;  // of TDBField (owned); XML fields only
  WideString Select;                        // XML fields: an XPath
  WideString SourceField;                   // XML sub-fields
};

// ---- record filters -------------------------------------------------------------------------
// A filter called per row with the request context, the query standing on
// the row and the instruction's Filter/Field names; it may set Skip.
using TRecordFilterProc =
    std::function<void(IXMLContext* Context, TDacQuery* Query, const TWideStrings& FilterFields, bool& Skip)>;
// The application's record-filter map: the database component's name to a
// handler name written as module, dot, method. Empty unless filled here.
void SetRecordFilterHandlerName(const WideString& DatabaseName, const WideString& HandlerName);
// The filter methods that handler names resolve to (module and method
// compared ignoring case); an empty Proc removes the method.
void RegisterRecordFilter(const WideString& ModuleName, const WideString& MethodName, TRecordFilterProc Proc);
void ClearRecordFilters();

class TDBExtract : public TDataInstruction {
 public:
  static constexpr std::u16string_view ClassName = u"TDBExtract";
  TDBExtract() : TDataInstruction(ClassName) {}
  ~TDBExtract() override;
  void PrepareFromDOMElement(IXMLCursor* Element) override;

  // ---- what prepare read (for the design module and the tests) ----
  const WideString& Kind() const { return FKind; }
  const WideString& CountStatement() const { return FCountStatement; }
  TDacQuery* CountQuery() const { return FCountQuery.get(); }
  const TWideStrings& Fields() const { return FFields; }
  const TWideStrings& FilterFields() const { return FFilterFields; }
  bool HasFilterHandler() const { return bool(FFilterHandler); }
  int32_t MaxRows() const { return FMaxRows; }
  void SetMaxRows(int32_t Value) { FMaxRows = Value; }

  // The pages listed in PageItems.
  static std::vector<int32_t> ListedPages(int32_t PageCount, int32_t CurrentPage, bool FishEye);
  // The count statement built from a statement: the select list becomes
  // " COUNT(*) AS RECORDCOUNT " and the ORDER BY part is left out.
  static WideString BuildCountStatement(const WideString& Statement);

 protected:
  void DoProcess(IXMLContext* Context, IXMLCursor* Input, IXMLCursor* Output) override;

 private:
  struct TRun;
  struct TPlainCache;
  struct TRowNames;
  void ReadFields(IXMLCursor* FieldElements, TWideStrings& List);
  void ReadFilter(IXMLCursor* Element);
  void OpenStatement(TRun& Run, IXMLContext* Context, IXMLCursor* Input);
  void CreateDataSetElement(TRun& Run, IXMLCursor* Output);
  void SkipRows(TRun& Run, IXMLContext* Context);
  void RowLoop(TRun& Run, IXMLContext* Context, IXMLCursor* Input);
  void Rows(TRun& Run, IXMLContext* Context, IXMLCursor* Input, IXMLRequest2* Request);
  // Whether only the records read the query's rows, forward once, each before the next.
  bool ReadsRowsOnce(TRun& Run);
  // Whether nothing reads the context between the records (see TRun).
  bool RecordsUnobserved(TRun& Run, IXMLRequest2* Request);
  // The last record's values into the context, when they are still owed.
  void PayDeferredContext(TRun& Run, IXMLContext* Context);
  bool SkipFetch(IXMLCursor* Input, IXMLCursor* Output);
  void ProcessRecord(TRun& Run, IXMLCursor* Record, IXMLContext* Context);
  void PlainRecord(TRun& Run, xml::TextElementWriter& Record, IXMLContext* Context);
  // Finds the names of Run's plain columns (and its record element) as the
  // document of Node shares them, unless they are known for it already.
  void ShareNames(TRun& Run, const xml::Node& Node);
  // Whether every column of the open query is written as a plain element.
  bool CheckPlainColumns(TRun& Run);
  // ClientSupplied: the value came back from the context with the client mark.
  void WriteField(IXMLCursor* Record, const WideString& Name, const WideString& Type, const WideString& Format,
                  const WideString& Value, TDBField* Field, IXMLContext* Context, bool ClientSupplied);
  void FormatValue(IXMLCursor* Node, const WideString& Name, const WideString& Type, const WideString& Format,
                   const WideString& Value);
  void ProcessMultiLine(IXMLCursor* Node, const WideString& Name, const WideString& Value);
  void ProcessXML(IXMLCursor* Record, const WideString& Name, const WideString& Value, TDBField* Field,
                  IXMLContext* Context, bool ClientSupplied);
  void AddDatasetAttributes(TRun& Run);
  int32_t RowLimit(IXMLContext* Context) const;
  // The context names of the starting row and the row limit, made of the
  // record's and the instruction's names as they are now.
  const TRowNames& RowNames() const;

  bool FCreateContainer = true;
  bool FExactPaging = false;
  bool FExactPagingFishEye = false;
  WideString FCountStatement;
  TWideStrings FCountStatementVariables;
  bool FCountStatementGiven = false;
  std::unique_ptr<TDacQuery> FCountQuery;
  bool FExceptionMode = false;
  WideString FKind;
  TWideStrings FFields;
  TWideStrings FFilterFields;
  WideString FFormatFields;
  std::shared_ptr<TPlainCache> FPlainCache;  // the plain columns of the names fetched last
  mutable std::shared_ptr<const TRowNames> FRowNames;
  bool FGenerateOutput = true;
  int32_t FMaxRows = -1;
  // The first row when the request names none, and the largest row limit a
  // request may ask for (above it the MaxRows property counts).
  int32_t FStartingRow = 0;
  int32_t FMaxRowsLimit = 10000;
  WideString FMultipleContainerName;
  TRecordFilterProc FFilterHandler;
  WideString FRecordName;
  WideString FReplaceBlankValues;
  std::unique_ptr<TConditionTree> FSkipFetchExpression;
  TWideStrings FSkipFetchVariables;
  WideString FSkipFetchText;
  bool FTrimFieldValues = false;
  bool FUpperCaseElements = false;
};
