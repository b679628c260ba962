// The data sources of a configuration, read once at the start: each
// DataSource's name, middleware and Params (the list the drivers take,
// names compared without regard to case), with an ADO ConnectionString
// parsed, the pools it belongs to, how it connects, and the line it is
// written on. The collections and the shared store build their databases
// from these; nothing reads a data source's elements again. A Param without a Name, or a
// ConnectionString that is no list of Key=Value pairs, is a fatal problem
// naming the file and line.
#pragma once

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/ConfigCheck.h"
#include "platform/ado/ConnectionString.h"
#include "platform/win/WideStrings.h"

struct TDataSourceDefinition {
  WideString Name;
  WideString Middleware;
  // The Params in the order given, as TWideStrings::SetValue keeps them: a
  // name given twice keeps its last value where it first stood, an empty
  // value takes the name out.
  std::vector<std::pair<WideString, WideString>> Params;
  // The ConnectionString Param, parsed (none: not given).
  std::optional<ado::ConnectionString> Connection;
  // The names of its Pools list (none: no Pools element).
  std::optional<std::vector<WideString>> Pools;
  bool ConnectionPool = false;  // ConnectionPool "1"
  bool Connected = true;        // Connected not "FALSE" (any case)
  int32_t Line = 0;

  // The Params as the drivers take them.
  void FillParams(TWideStrings& Into) const;
};

// The DataSource elements of the main configuration (Root: its document
// or root element); FileName names it in the problems added to Problems.
std::vector<TDataSourceDefinition> ReadDataSourceDefinitions(IXMLCursor* Root, const WideString& FileName,
                                                             TConfigProblems& Problems);
// The definition named Name (without regard to case), or nullptr.
const TDataSourceDefinition* FindDataSourceDefinition(const std::vector<TDataSourceDefinition>& Definitions,
                                                      const WideString& Name);

// Why Text is no connection string (";"-separated Key=Value pairs, values
// perhaps quoted with ' or " and the quote inside doubled); none when it
// is one.
std::optional<WideString> ConnectionStringFault(std::u16string_view Text);
