#include "modules/XMLModuleValues.h"

#include "app_server/XMLApp.h"
#include "foundation/ClientNames.h"
#include "foundation/Errors.h"
#include "platform/win/WideStrings.h"
#include "script_engine/XMLClientMarks.h"

namespace {

int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

}  // namespace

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
    const WideString name = Items.GetName(i).empty() ? Items[i] : Items.GetName(i);
    if (!ClientMayName(name)) throw Exception(u"Tavrik_RESERVED_NAME");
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
  TLock lock(XMLApplication->SecurityLock);
  if (!XMLApplication->SecurityDoc) return users;
  for (TComPtr<IXMLCursor> user = XMLApplication->SecurityDoc->Select(u"Users/User"); !user->GetEOF(); user->Next()) {
    TSecurityUser u;
    u.Name = user->GetValue(u"Name");
    u.Email = user->GetValue(u"Email");
    if (u.Email.empty()) u.Email = u.Name;
    u.Messenger = user->GetValue(u"Messenger");
    users.push_back(std::move(u));
  }
  return users;
}
