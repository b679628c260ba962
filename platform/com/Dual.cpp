/*
 * Turns the C++ spelling of interface methods into the names and kinds used to describe them:
 * property prefixes are split off and argument lists cut into single names.
 */
#include "platform/com/Dual.h"

const char* InvokeKindName(TInvokeKind k) {
  switch (k) {
    case TInvokeKind::PropertyGet:
      return "propget";
    case TInvokeKind::PropertyPut:
      return "propput";
    default:
      return "method";
  }
}

namespace comdetail {

// "(Name, Value)" gives "Name" and "Value", and "()" gives an empty list, because the last name is
// added only when it has text.
std::vector<std::string> SplitArgNames(const char* text) {
  std::vector<std::string> names;
  std::string current;
  for (const char* p = text; *p; ++p) {
    char c = *p;
    if (c == '(' || c == ')' || c == ' ') continue;
    if (c == ',') {
      names.push_back(current);
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) names.push_back(current);
  return names;
}

void NameAndKind(const char* cppName, std::string& name, TInvokeKind& kind) {
  std::string_view s(cppName);
  // The length test leaves a bare "Get_" as a method, so a property name is never empty.
  if (s.size() > 4 && s.substr(0, 4) == "Get_") {
    kind = TInvokeKind::PropertyGet;
    name = s.substr(4);
  } else if (s.size() > 4 && s.substr(0, 4) == "Set_") {
    kind = TInvokeKind::PropertyPut;
    name = s.substr(4);
  } else {
    kind = TInvokeKind::Method;
    name = s;
  }
  // A trailing underscore keeps a name free of a C macro ("EOF_" is "EOF").
  if (name.size() > 1 && name.back() == '_') name.pop_back();
}

}  // namespace comdetail
