// Shared helpers of the ADO tests: connection shortcuts.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/ado/Ado.h"

namespace adotest {

inline ado::ConnectionPtr Open(const std::string& connectionString) {
  auto c = ado::Connection::Create();
  c->Open(W(connectionString));
  return c;
}

inline ado::ConnectionPtr OpenSqlite(const std::string& file) { return Open("Provider=SQLite;Data Source=" + file); }
inline ado::ConnectionPtr OpenJet(const std::string& file) {
  return Open("Provider=Microsoft.Jet.OLEDB.4.0;User ID=admin;Data Source=" + file + ";Mode=Share Deny None;");
}

inline void Exec(const ado::ConnectionPtr& c, const std::string& sql) { c->Execute(W(sql)); }

inline ado::RecordsetPtr Query(const ado::ConnectionPtr& c, const std::string& sql) { return c->Execute(W(sql)); }

inline WideString Str(const Variant& v) { return VarToStr(v); }

// The restrictions of an index list for one table.
inline Variant IndexesOf(const char16_t* table) {
  return VarArrayOf({Variant(), Variant(), Variant(), Variant(), Variant(table)});
}

// An index list as "INDEX COLUMN [pk] [unique]" lines, in the list's order.
inline std::vector<std::string> IndexLines(const ado::RecordsetPtr& idx) {
  std::vector<std::string> rows;
  for (; !idx->EOF_(); idx->MoveNext()) {
    ado::Fields& f = idx->GetFields();
    rows.push_back(U8(Str(f.Item(u"INDEX_NAME").Value())) + " " + U8(Str(f.Item(u"COLUMN_NAME").Value())) +
                   (f.Item(u"PRIMARY_KEY").Value().ToBool() ? " pk" : "") +
                   (f.Item(u"UNIQUE").Value().ToBool() ? " unique" : ""));
  }
  return rows;
}

}  // namespace adotest
