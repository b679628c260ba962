// TDataInstruction: the base of the instructions that talk to a database
// (DBBatch, DBExtract and the object-store instructions). It owns the data
// source, the statement or the name of a collection query, the declared
// parameters with their types, checks and messages, the query that runs the
// statement, and the binding of the query's parameters from the request
// before each run. TDBBatch executes its statement once with bound
// parameters and then runs its children.
//
// Values from the request reach the database only as bound parameters.
// Statement variables ("{$name}") are pasted into the SQL text to compose
// it (a table or column chosen by configuration); a value the client
// supplied is accepted there only as a number, or, alone between single
// quotes, as a bound parameter.
//
// <DBBatch Name="AddOrder"><DataSource>SHOP</DataSource>
//   <Statement>INSERT INTO Orders (ID, Amount) VALUES (:ID, :Amount)</Statement>
//   <Params><Param><Name>Amount</Name><Type>FLOAT</Type>
//     <CheckConstraint>1</CheckConstraint></Param></Params></DBBatch>
#pragma once

#include <map>
#include <memory>

#include "data_access/DacQuery.h"
#include "foundation/Errors.h"
#include "platform/win/RegExpr.h"
#include "script_engine/XMLClientMarks.h"
#include "script_engine/XMLInstruction.h"

class TExpressionHostOfInstruction;
class TGlobalExpression;

// The globals of parameter constraints, and their default.
inline constexpr std::u16string_view kParamGlobals =
    u"Context,Cookies,InitParams,GlobalParams,HTTPFields,HTTPParams,OutputDoc,Session,Params";
inline constexpr std::u16string_view kParamDefaultGlobal = u"Params";

// One declared parameter.
class TDBParam : public TObject {
 public:
  bool CheckConstraint = false;
  std::unique_ptr<TConditionTree> ConstraintExpression;  // none for a blank text or one with variables
  WideString ConstraintText;                             // kept only when it holds variables
  std::unique_ptr<TWideStrings> ConstraintVariables;     // exists only when CheckConstraint
  WideString ConstraintException;
  bool CheckPattern = false;
  std::unique_ptr<TRegExpr> PatternExpr;  // exists only when CheckPattern
  WideString PatternException;
  TComPtr<IXMLCursor> Fields;     // XML parameters: the Fields/Field selection
  TComPtr<IXMLCursor> Fragments;  // FRAGMENTS parameters: the Fragments element
  WideString ParamType;           // upper-cased
  WideString Statement;           // XML and FRAGMENTS parameters: fetches the stored document
  WideString UpdateMode;          // upper-cased; "UPDATE" has a meaning
  // The instruction sets the value in the context itself (the object
  // store's own values): the input node is never read for it, and an XML
  // parameter's stored document may not come from the client.
  bool FromContext = false;
};

class TDataInstruction : public TXMLInstruction {
 public:
  // Reads the parameters of the Params/Param selection into Params.
  void ReadParams(IXMLCursor* ParamElements);
  // Statement := Text, with its variables; the query's SQL follows when it
  // exists. A text the client supplied has no variables: a "{$...}" in it
  // stays text.
  void SetStatement(const WideString& Text, bool ClientSupplied = false);
  // Creates the query, or finds the collection's query named by QueryName, once.
  void CreateQuery();
  // Declares a parameter without checks.
  TDBParam* AddParam(const WideString& Name, const WideString& Type);
  TDBParam* FindParam(const WideString& Name) const;
  // Checks and binds every parameter of Query.
  void FillParams(TDacQuery* Query, IXMLCursor* Input, IXMLContext* Context);
  // The query of ParamQueries under Name, created on first use.
  TDacQuery* GetParamQuery(const WideString& Name, TDacDatabase* Database, const TWideStrings& ParamTypes,
                           const WideString& Statement);
  // The binder of constraint globals: "Params" reads the declared
  // parameters, every other name goes to the standard binder.
  void BindGlobal(TGlobalExpression& Global, const WideString& Name);

  // ---- state (for subclasses, the design module and the tests) ----
  const WideString& DataSource() const { return FDataSource; }
  const WideString& QueryName() const { return FQueryName; }
  const TWideStrings& Params() const { return FParams; }
  const WideString& Statement() const { return FStatement; }
  const TWideStrings& StatementVariables() const { return FStatementVariables; }
  TDacQuery* Query() const { return FQuery; }
  bool QueryBorrowed() const { return FQueryBorrowed; }
  // The parameter queries by name, in the order they were made (none before the first).
  const TWideStrings* ParamQueries() const { return FParamQueries.get(); }

 protected:
  explicit TDataInstruction(std::u16string_view ClassName);
  ~TDataInstruction() override;

  // DataSource, upper-cased, announced to the gram when not blank.
  void ReadDataSource(IXMLCursor* Element);
  // The request-log line of a failing layer (never raises).
  void Log(const WideString& Text) const;
  // Runs one step of the work; its failure appends the step's line to the
  // request log and continues.
  template <class F>
  void LoggedStep(const char16_t* Line, F&& Work) const {
    AddFailureContext(std::forward<F>(Work), [&] { Log(Line); });
  }
  // When the statement holds variables: the query's SQL := the statement
  // expanded against the request (client values only as numbers or bound
  // parameters, see gram::BindClientValues).
  void ExpandStatement(TDacQuery* Query, const WideString& Text, const TWideStrings& Variables,
                       bool CutOrderBy = false);
  // The plain value of Name: the input node's, else the context's (the
  // context's only for a parameter FromContext). ClientSupplied tells
  // whether the client gave it (the input node always counts as the client's).
  WideString PlainValue(const WideString& Name, IXMLCursor* Input, IXMLContext* Context) const;
  WideString PlainValue(const TDBParam* Param, const WideString& Name, IXMLCursor* Input, IXMLContext* Context,
                        bool& ClientSupplied) const;

  IXMLCursor* FCurrentRow = nullptr;
  WideString FDataSource;
  WideString FQueryName;
  TWideStrings FParams;
  WideString FStatement;
  TWideStrings FStatementVariables;
  TDacQuery* FQuery = nullptr;
  bool FQueryBorrowed = false;
  std::unique_ptr<TWideStrings> FParamQueries;

 private:
  void EvalParams(const WideString& Member, WideString& Value);
  std::unique_ptr<TConditionTree> ParseConstraint(const WideString& Text, const WideString& Label);
  bool EvalConstraintText(const WideString& Text);
  void CheckPattern(TDBParam& Param, const WideString& Value, const WideString& Name);
  void CheckConstraint(TDBParam& Param, IXMLCursor* Input, const WideString& Value, const WideString& Name);
  WideString ParamValue(TDBParam* Param, const WideString& Name, IXMLCursor* Input, IXMLContext* Context);
  WideString UnpivotParam(TDBParam& Param, const WideString& Name, IXMLContext* Context, IXMLCursor* Input,
                          bool& ClientSupplied);
  WideString Fragments2XML(TDBParam& Param, const WideString& Name, IXMLContext* Context, bool& ClientSupplied);
  TComPtr<IXMLCursor> StoredDocument(TDBParam& Param, const WideString& Name, IXMLContext* Context,
                                     const char16_t* Method, bool& ClientSupplied);
  TDacQuery* StoredDocumentQuery(TDBParam& Param, const WideString& Name);

  std::unique_ptr<TExpressionHostOfInstruction> FHost;
  // The client values each query's expanded statement binds (ExpandStatement).
  std::map<const TDacQuery*, gram::TSQLBindings> FSQLBindings;
};

// <DBBatch>: executes its statement once with bound parameters, then runs
// its children with the same context, input and output.
class TDBBatch : public TDataInstruction {
 public:
  static constexpr std::u16string_view ClassName = u"TDBBatch";
  TDBBatch() : TDataInstruction(ClassName) {}
  void PrepareFromDOMElement(IXMLCursor* Element) override;

 protected:
  void DoProcess(IXMLContext* Context, IXMLCursor* Input, IXMLCursor* Output) override;
};

// What a data instruction fails with when it has no query (its collection
// holds no query of the name given).
[[noreturn]] void RaiseQueryNotAssigned(const WideString& ClassName, const WideString& Name);

// What a data instruction's own query fails with when no data source is
// bound to it: "Database not assigned for query NAME" and a line on the
// instruction's DataSource. Nothing when it has one.
void CheckQueryDatabase(TDacQuery* Query, const WideString& DataSource);
