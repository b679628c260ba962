#include "foundation/ClientNames.h"

namespace {
constexpr std::u16string_view kPrefix = u"Tavrik_";
}  // namespace

bool HasFrameworkPrefix(std::u16string_view name) {
  return name.size() >= kPrefix.size() && SameTextW(name.substr(0, kPrefix.size()), kPrefix);
}

const std::vector<WideString>& ClientFrameworkNames() {
  static const std::vector<WideString> names = {
      u"Tavrik_Session", u"Tavrik_UserID", u"Tavrik_UserName", u"Tavrik_Guest", u"Tavrik_ReplaySessionID",
      u"Tavrik_Password", u"Tavrik_Language", u"Tavrik_BaseHREF", u"Tavrik_SupervisorEmail",
      u"Tavrik_SupervisorPassword", u"Tavrik_OutputFormat", u"Tavrik_DateValue", u"Tavrik_HTMLForm",
      u"Tavrik_CallbackFunction", u"Tavrik_FieldName", u"Tavrik_EndFieldName", u"Tavrik_PopID", u"Tavrik_AutoResize",
      u"Tavrik_String", u"Tavrik_Challenge", u"Tavrik_FileName", u"Tavrik_RequestID", u"Tavrik_Pool",
      u"Tavrik_NextAction",
      // the stylesheet a page asks for (confined to its module's folder)
      // and the name of a recorded session
      u"Tavrik_XSLFile", u"Tavrik_Formatter", u"Tavrik_ReplaySessionName",
      // the dashboard's switches (administrators only)
      u"Tavrik_Stack", u"Tavrik_CheckFileAge"};
  return names;
}

bool IsClientSettableName(std::u16string_view name) {
  if (!HasFrameworkPrefix(name)) return true;
  for (const WideString& listed : ClientFrameworkNames())
    if (SameTextW(name, listed)) return true;
  return false;
}

bool IsReservedContextName(const WideString& name) {
  static const char16_t* const kNames[] = {u"ACTION",       u"Tavrik_Authenticated", u"Tavrik_ByPass",
                                           u"Tavrik_Async", u"Tavrik_Handled",       u"Tavrik_UserID",
                                           u"Tavrik_Guest"};
  if (name.size() >= 8 && SameTextW(name.substr(0, 8), u"Request.")) return true;
  for (const char16_t* n : kNames)
    if (SameTextW(name, n)) return true;
  return false;
}
