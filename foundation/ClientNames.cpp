/*
 * Decides which context names a client may send, ignoring case throughout. A name without the
 * framework prefix passes at once, while a prefixed one has to be in the list. The reserved names
 * are a separate test that does not consult that list, and both can hold for one name:
 * names::kUserID and names::kGuest are in each.
 */
#include "foundation/ClientNames.h"
#include "foundation/ServerNames.h"

namespace {
constexpr std::u16string_view kPrefix = names::kPrefix;
}  // namespace

bool HasFrameworkPrefix(std::u16string_view name) {
  // The prefix alone counts as prefixed, so IsClientSettableName looks it up in the list like the
  // longer names.
  return name.size() >= kPrefix.size() && SameTextW(name.substr(0, kPrefix.size()), kPrefix);
}

const std::vector<WideString>& ClientFrameworkNames() {
  static const std::vector<WideString> names = {
      names::kSession, names::kUserID, names::kUserName, names::kGuest, names::kReplaySessionID, names::kPassword,
      names::kLanguage, names::kBaseHREF, names::kSupervisorEmail, names::kSupervisorPassword, names::kOutputFormat,
      names::kDateValue, names::kHTMLForm, names::kCallbackFunction, names::kFieldName, names::kEndFieldName,
      names::kPopID, names::kAutoResize, names::kString, names::kChallenge, names::kFileName, names::kRequestID,
      names::kPool, names::kNextAction,
      // the stylesheet a page asks for (confined to its module's folder)
      // and the name of a recorded session
      names::kXSLFile, names::kFormatter, names::kReplaySessionName,
      // the dashboard's switches (administrators only)
      names::kStack, names::kCheckFileAge};
  return names;
}

bool IsClientSettableName(std::u16string_view name) {
  if (!HasFrameworkPrefix(name)) return true;
  for (const WideString& listed : ClientFrameworkNames())
    if (SameTextW(name, listed)) return true;
  return false;
}

bool IsReservedContextName(const WideString& name) {
  static const char16_t* const kNames[] = {u"ACTION",       names::kAuthenticated, names::kByPass, names::kAsync,
                                           names::kHandled, names::kUserID,        names::kGuest};
  // "Request." is eight units, so the bare text is reserved as well as "request.x"; a shorter name
  // goes on to the list.
  if (name.size() >= 8 && SameTextW(name.substr(0, 8), u"Request.")) return true;
  for (const char16_t* n : kNames)
    if (SameTextW(name, n)) return true;
  return false;
}
