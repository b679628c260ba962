/*
 * Turns the DataSource elements of a configuration into definitions held in memory and checks them
 * on the way. ReadDataSourceDefinitions walks the elements, merges repeated Params and tests a
 * ConnectionString with ConnectionStringFault before building the parsed form. A fault goes to
 * Problems and reading continues, so one pass can collect several and the faulty source still gets
 * a definition.
 */
#include "data_access/DataSourceDefinition.h"

#include <algorithm>

#include "foundation/XMLCursor.h"

// Scans part by part and returns the first fault found. Empty text and blank parts, such as the
// one after a closing semicolon, pass.
std::optional<WideString> ConnectionStringFault(std::u16string_view Text) {
  size_t i = 0;
  const size_t n = Text.size();
  while (i < n) {
    // A part: up to the ";" outside quotes.
    const size_t start = i;
    bool equals = false;
    while (i < n && Text[i] != u';') {
      // In a==b=1 the doubled sign is stepped over as a unit, and the third one ends the key.
      if (Text[i] == u'=' && i + 1 < n && Text[i + 1] == u'=') {  // "==": an "=" inside the key
        i += 2;
        continue;
      }
      if (Text[i] == u'=' && !equals) {
        equals = true;
        if (TrimW(Text.substr(start, i - start)).empty())
          return u"the part \"" + WideString(Text.substr(start, Text.find(u';', i) - start)) + u"\" has no key";
        ++i;
        while (i < n && Text[i] <= u' ') ++i;
        if (i < n && (Text[i] == u'\'' || Text[i] == u'"')) {
          const char16_t quote = Text[i++];
          for (;; ++i) {
            if (i >= n) return u"a value opened with " + WideString(1, quote) + u" is not closed";
            if (Text[i] != quote) continue;
            // In 'a;''b' the semicolon is passed over and the doubled quote stays inside the
            // value: this step and the loop's own pass both quotes. The last quote closes it.
            if (i + 1 < n && Text[i + 1] == quote) {
              ++i;
              continue;
            }
            ++i;
            break;
          }
        }
        // The position already stands on the next unread character. For A=;B=1 that is the
        // semicolon, which a further step would skip, joining both parts.
        continue;
      }
      ++i;
    }
    const WideString part = TrimW(Text.substr(start, i - start));
    if (!part.empty() && !equals) return u"the part \"" + part + u"\" is no Key=Value pair";
    if (i < n) ++i;
  }
  return std::nullopt;
}

std::vector<TDataSourceDefinition> ReadDataSourceDefinitions(IXMLCursor* Root, const WideString& FileName,
                                                             TConfigProblems& Problems) {
  std::vector<TDataSourceDefinition> definitions;
  if (!Root) return definitions;
  TComPtr<IXMLCursor> root = Root->Select(u"/*");
  if (root->GetEOF()) return definitions;
  for (TComPtr<IXMLCursor> source = root->Select(u"DataSource"); !source->GetEOF(); source->Next()) {
    TDataSourceDefinition definition;
    definition.Name = TrimW(source->GetValue(u"Name"));
    definition.Middleware = TrimW(source->GetValue(u"Middleware"));
    definition.Line = CursorLine(source.get());
    definition.ConnectionPool = UpperW(source->GetValue(u"ConnectionPool")) == u"1";
    definition.Connected = UpperW(source->GetValue(u"Connected")) != u"FALSE";
    // A Pools element without a Pool gives an empty list, which differs from no list at all.
    if (!source->Select(u"Pools")->GetEOF()) {
      std::vector<WideString>& pools = definition.Pools.emplace();
      for (TComPtr<IXMLCursor> pool = source->Select(u"Pools/Pool"); !pool->GetEOF(); pool->Next())
        pools.push_back(pool->GetValue(u"Name"));
    }
    for (TComPtr<IXMLCursor> param = source->Select(u"Params/Param"); !param->GetEOF(); param->Next()) {
      const WideString name = param->GetValue(u"Name");
      const WideString value = param->GetValue(u"Value");
      const int32_t line = CursorLine(param.get());
      if (TrimW(name).empty()) {
        Problems.push_back({FileName, line, u"a Param of the data source " + definition.Name + u" has no Name", true});
        continue;
      }
      auto& params = definition.Params;
      const auto given =
          std::find_if(params.begin(), params.end(), [&](const auto& param) { return SameTextW(param.first, name); });
      // A=1, B=2, A=3 ends as A=3, B=2; a following empty A leaves only B=2.
      if (value.empty()) {
        if (given != params.end()) params.erase(given);
      } else if (given != params.end()) {
        *given = {name, value};
      } else {
        params.emplace_back(name, value);
      }
      if (!SameTextW(TrimW(name), u"ConnectionString")) continue;
      // The last ConnectionString counts: an empty or malformed one also drops the connection
      // parsed from an earlier one.
      definition.Connection.reset();
      if (value.empty()) continue;
      if (const std::optional<WideString> fault = ConnectionStringFault(value))
        Problems.push_back({FileName, line,
                            u"the ConnectionString of the data source " + definition.Name + u" is malformed: " + *fault,
                            true});
      else definition.Connection.emplace(value);
    }
    definitions.push_back(std::move(definition));
  }
  return definitions;
}

// Of several definitions with the same name the first is returned. The pointer refers into the
// vector, so it holds only while the vector is unchanged.
const TDataSourceDefinition* FindDataSourceDefinition(const std::vector<TDataSourceDefinition>& Definitions,
                                                      const WideString& Name) {
  for (const TDataSourceDefinition& definition : Definitions)
    if (SameTextW(definition.Name, Name)) return &definition;
  return nullptr;
}

void TDataSourceDefinition::FillParams(TWideStrings& Into) const {
  for (const auto& [name, value] : Params) Into.SetValue(name, value);
}
