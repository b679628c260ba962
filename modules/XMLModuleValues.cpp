/*
 * Undoes form encoding, decides which client-given names may enter the request context, and reads
 * the security users and the server's own addresses. ClientItemsToContext puts each name through
 * ClientMayName before it stores a value, and SecurityUser searches the copied list that
 * SecurityUsers builds. ServerBaseURL settles on one address, configured or taken from the
 * request, while OwnOrigins gathers both. The global XMLApplication may be null; the code then
 * goes on without group flags, users or a configured address.
 */
#include "modules/XMLModuleValues.h"

#include "app_server/XMLApp.h"
#include "app_server/XMLAppSecurity.h"
#include "foundation/ClientNames.h"
#include "foundation/Errors.h"
#include "foundation/OwnOrigin.h"
#include "foundation/ServerNames.h"
#include "platform/win/WideStrings.h"
#include "script_engine/XMLClientMarks.h"

namespace {

// Gives -1 for anything but a hex digit, which FormDecode uses to leave a malformed escape as it
// stands.
int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// A host name or address with its port: nothing a URL would read as more.
bool PlainHost(const WideString& Host) {
  if (Host.empty()) return false;
  for (char16_t c : Host)
    if (!((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'.' || c == u'-' ||
          c == u'_' || c == u':' || c == u'[' || c == u']'))
      return false;
  return true;
}

WideString ConfiguredBaseURL() {
  WideString base = TrimW(XMLApplication ? XMLApplication->InitParam(names::kBaseURL) : WideString());
  if (base.empty()) return base;
  if (OriginOf(base).empty())
    throw Exception(WideString(names::kBaseURL) + u" must be an http or https address: " + base);
  while (!base.empty() && base.back() == u'/') base.pop_back();
  return base;
}

bool OverHTTPS(IXMLContext* Context) { return ServerContextValue(Context, names::kHTTPS) == u"1"; }

}  // namespace

// Escaped bytes are gathered until a plain character or the end, because one UTF-8 character may
// span several escapes: "%C3%A9+b" collects C3 A9, flushes them as one letter, then adds a space
// and b.
WideString FormDecode(const WideString& Text) {
  std::string bytes;
  bytes.reserve(Text.size());
  WideString out;
  auto flush = [&] {
    if (!bytes.empty()) out += Utf8ToWide(bytes);
    bytes.clear();
  };
  for (size_t i = 0; i < Text.size(); ++i) {
    const char16_t c = Text[i];
    // An escape cut off by the end, as in "a%4", fails the length test and its characters are
    // copied as plain text.
    if (c == u'%' && i + 2 < Text.size() && HexDigit(Text[i + 1]) >= 0 && HexDigit(Text[i + 2]) >= 0) {
      bytes.push_back(char(HexDigit(Text[i + 1]) * 16 + HexDigit(Text[i + 2])));
      i += 2;
      continue;
    }
    flush();
    out.push_back(c == u'+' ? u' ' : c);
  }
  flush();
  return out;
}

bool ClientMayName(const WideString& Name) {
  if (TrimW(Name).empty() || !IsClientSettableName(Name)) return false;
  if (IsReservedContextName(Name)) return false;
  if (XMLApplication)
    for (const WideString& flag : XMLApplication->GetSecurityGroupNames())
      if (SameTextW(flag, Name)) return false;
  return true;
}

void ClientItemsToContext(IXMLContext* Context, const TWideStrings& Items) {
  for (int i = 0; i < Items.Count(); ++i) {
    // An item without a name part counts as a name with an empty value, so "Debug" is checked and
    // stored as Debug.
    const WideString name = Items.GetName(i).empty() ? Items[i] : Items.GetName(i);
    if (!ClientMayName(name)) throw Exception(names::kRESERVED_NAME);
  }
  for (int i = 0; i < Items.Count(); ++i) {
    const bool named = !Items.GetName(i).empty();
    gram::SetMarkedValue(Context, named ? Items.GetName(i) : Items[i],
                         named ? Items.GetValueFromIndex(i) : WideString(), true);
  }
}

std::vector<TSecurityUser> SecurityUsers() {
  std::vector<TSecurityUser> users;
  if (!XMLApplication) return users;
  XMLApplication->CheckSecurityFile();
  // Held for the whole walk; the users are copied out, so callers can use them after the lock is
  // gone.
  TLock lock(XMLApplication->SecurityLock);
  if (!XMLApplication->SecurityDoc) return users;
  for (TComPtr<IXMLCursor> user = XMLApplication->SecurityDoc->Select(u"Users/User"); !user->GetEOF(); user->Next()) {
    TSecurityUser u;
    u.Name = user->GetValue(u"Name");
    u.Email = user->GetValue(u"Email");
    if (u.Email.empty()) u.Email = u.Name;
    u.Messenger = user->GetValue(u"Messenger");
    u.FullName = user->GetValue(u"FullName");
    users.push_back(std::move(u));
  }
  return users;
}

// A blank Name matches nobody, even a user whose own name is blank.
std::optional<TSecurityUser> SecurityUser(const WideString& Name) {
  for (TSecurityUser& user : SecurityUsers())
    if (!Name.empty() && SameTextW(user.Name, Name)) return std::move(user);
  return std::nullopt;
}

WideString ServerBaseURL(IXMLContext* Context) {
  if (WideString base = ConfiguredBaseURL(); !base.empty()) return base;
  const WideString host = Context->GetValue(names::kHost);
  // The host comes with the request, so one holding "/" or "@" gives an empty address instead of
  // entering links.
  if (!PlainHost(host)) return WideString();
  return (OverHTTPS(Context) ? u"https://" : u"http://") + host + Context->GetValue(names::kScriptName);
}

std::vector<WideString> OwnOrigins(IXMLContext* Context) {
  std::vector<WideString> origins;
  if (WideString own = RequestOrigin(Context->GetValue(u"Request.Host"), OverHTTPS(Context)); !own.empty())
    origins.push_back(own);
  // A Tavrik_BaseURL that is no http(s) address adds none (it fails where it makes links).
  if (WideString base = OriginOf(XMLApplication ? XMLApplication->InitParam(names::kBaseURL) : WideString());
      !base.empty())
    origins.push_back(base);
  return origins;
}
