#include "modules/XMLMailWM.h"

#include <vector>

#include "app_server/XMLApp.h"
#include "app_server/XMLAppSecurity.h"
#include "app_server/XMLCollection.h"
#include "modules/XMLModuleValues.h"
#include "platform/win/DateTime.h"
#include "platform/win/WideStrings.h"
#include "script_engine/XMLClientMarks.h"
#include "script_engine/XMLInstrSMTP.h"

namespace {

using TBeforeGram = void(TObject*, IXMLGram*, IXMLCursor*, IXMLCursor*, bool&);
using TAfterGram = void(TObject*, IXMLGram*, IXMLCursor*, IXMLCursor*);

const char16_t kCommentsMarker[] = u"<!--Tavrik_INSERT_COMMENTS-->";
const char16_t kCommentsStyle[] =
    u"background-color: white; color: black; font-family: Verdana, Arial, Times; font-size: 10pt; width: 100%; "
    u"padding: 3px; border-style: solid; border-width: 1px; border-color: black";

TXMLComponent* AddAction(TXMLModule* Module, const WideString& Name, const WideString& XSL, const WideString& XMLGram) {
  auto* component = new TXMLComponent(Module);
  component->SetName(Name);
  component->SetScope(scPublic);
  if (!XSL.empty()) component->SetXSL(XSL);
  component->SetXMLGram(XMLGram);
  return component;
}

// The user the request authenticated (empty for anyone else). His name
// comes from the client (a cookie, a form), checked by the authentication.
WideString AuthenticatedUserName(IXMLContext* Context) {
  if (ServerContextValue(Context, u"Tavrik_Authenticated") != u"1") return WideString();
  return Context->GetValue(u"Tavrik_UserName");
}

// Pages are sent by users who logged in, never in the server's name for
// anyone who comes along.
void RequireSender(IXMLContext* Context) {
  if (AuthenticatedUserName(Context).empty()) throw Exception(u"Tavrik_AUTHENTICATION_REQUIRED");
}

// The Users element of a form: every user of the security file, for a
// user who logged in (empty for anyone else).
void AppendUsers(IXMLCursor* OutputDoc, IXMLContext* Context) {
  TComPtr<IXMLCursor> users = OutputDoc->AppendChild(u"Users", WideString());
  if (AuthenticatedUserName(Context).empty()) return;
  for (const TSecurityUser& u : SecurityUsers()) {
    TComPtr<IXMLCursor> user = users->AppendChild(u"User", WideString());
    user->AppendChild(u"Name", u.Name);
    user->AppendChild(u"Email", u.Email);
  }
}

// Every address of ToList names a user of the security file.
void CheckRecipients(const WideString& ToList, bool Messenger) {
  const std::vector<TSecurityUser> users = SecurityUsers();
  for (const WideString& line : MailListLines(ToList)) {
    const WideString address = TrimW(ParseMailListLine(line).Address);
    bool known = false;
    for (const TSecurityUser& u : users)
      known = known ||
              (!address.empty() && (SameTextW(address, u.Email) ||
                                    (Messenger && (SameTextW(address, u.Messenger) || SameTextW(address, u.Name)))));
    if (!known) throw Exception(u"Tavrik_RECIPIENT_NOT_ALLOWED");
  }
}

WideString ContactEmail() { return XMLApplication ? XMLApplication->InitParam(u"Tavrik_ContactEmail") : WideString(); }

bool StartsWithText(const WideString& Text, std::u16string_view Prefix) {
  return Text.size() >= Prefix.size() && SameTextW(std::u16string_view(Text).substr(0, Prefix.size()), Prefix);
}

// Letters, then letters, digits, "+", "-" or "." up to a ":".
bool HasScheme(const WideString& URL) {
  size_t i = 0;
  auto letter = [](char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); };
  if (URL.empty() || !letter(URL[0])) return false;
  while (i < URL.size() &&
         (letter(URL[i]) || (URL[i] >= u'0' && URL[i] <= u'9') || URL[i] == u'+' || URL[i] == u'-' || URL[i] == u'.'))
    ++i;
  return i < URL.size() && URL[i] == u':';
}

void SetBaseHREF(IXMLContext* Context, const WideString& PageURL, bool Client) {
  if (Context->GetValue(u"Tavrik_BaseHREF").empty()) gram::SetMarkedValue(Context, u"Tavrik_BaseHREF", PageURL, Client);
}

}  // namespace

// ---- comments and messages ------------------------------------------------------------

WideString InsertComments(const WideString& Page, const WideString& Comments) {
  if (TrimW(Comments).empty()) return Page;
  size_t at = Page.find(kCommentsMarker);
  if (at == WideString::npos) at = Page.find(u"<body");
  if (at == WideString::npos) return Page;
  const size_t close = Page.find(u'>', at);
  if (close == WideString::npos) return Page;
  WideString text = StringReplaceW(Comments, u"<", u"&lt;");
  text = StringReplaceW(text, u">", u"&gt;");
  text = StringReplaceW(text, u"\r\n", u"<br>\r\n");
  const WideString block =
      u"\r\n\r\n<div style=\"" + WideString(kCommentsStyle) + u"\">\r\n" + text + u"\r\n</div>\r\n<br>\r\n";
  return Page.substr(0, close + 1) + block + Page.substr(close + 1);
}

WideString InstantMessageText(const WideString& FromName, const WideString& Time, const WideString& Comments,
                              const WideString& URL) {
  WideString message;
  auto line = [&](const WideString& text) {
    if (!message.empty()) message += u"\r\n";
    message += text;
  };
  if (!FromName.empty()) message = u"From " + FromName + u" at " + Time;
  if (!TrimW(Comments).empty()) line(Comments);
  if (!URL.empty()) line(URL);
  return message;
}

// ---- TXMLMailWM ---------------------------------------------------------------------------

bool TXMLMailWM::ReadStoredForm() {
  PublishMethod(u"Tavrik_FormEmailPageBeforeXMLGram", &TXMLMailWM::Tavrik_FormEmailPageBeforeXMLGram);
  PublishMethod(u"Tavrik_EmailPageBeforeXMLGram", &TXMLMailWM::Tavrik_EmailPageBeforeXMLGram);
  TXMLComponent* form =
      AddAction(this, u"Tavrik_FormEmailPage", u"Tavrik_FormEmailPage.xsl", u"Tavrik_FormEmailPage.xmlgram");
  form->BeforeXMLGram = MethodAddress(u"Tavrik_FormEmailPageBeforeXMLGram").As<TBeforeGram>();
  TXMLComponent* send = AddAction(this, u"Tavrik_EmailPage", WideString(), u"Tavrik_EmailPage.xmlgram");
  send->SetNextAction(u"Tavrik_InnerRedirect");
  send->BeforeXMLGram = MethodAddress(u"Tavrik_EmailPageBeforeXMLGram").As<TBeforeGram>();
  return true;
}

void TXMLMailWM::Tavrik_FormEmailPageBeforeXMLGram(TObject*, IXMLGram*, IXMLCursor*, IXMLCursor* OutputDoc, bool&) {
  AppendUsers(OutputDoc, GetContext().get());
}

WideString TXMLMailWM::RenderPage(IXMLContext* Context, const WideString& PageURL) {
  // The action: what follows the script name and the character after it, up to the query.
  WideString rest = PageURL;
  const WideString scriptName = Context->GetValue(u"Tavrik_ScriptName");
  const size_t at = scriptName.empty() ? WideString::npos : rest.find(scriptName);
  const size_t query = rest.find(u'?');
  if (at != WideString::npos && (query == WideString::npos || at < query)) {
    rest.erase(0, std::min(rest.size(), at + scriptName.size() + 1));
  } else {
    const size_t slash = rest.rfind(u'/', query == WideString::npos ? WideString::npos : query);
    if (slash != WideString::npos) rest.erase(0, slash + 1);
  }
  const size_t mark = rest.find(u'?');
  const WideString action = rest.substr(0, mark);
  if (action.empty()) throw Exception(u"Tavrik_MISSING_ACTION");

  TComPtr<IXMLCollection2> collection = TComPtr<IXMLCollection>(GetXMLCollection()).As<IXMLCollection2>();
  auto* component = collection ? dynamic_cast<TCustomXMLComponent*>(collection->LookupComponent(action)) : nullptr;
  if (!component) throw Exception(u"Tavrik_COMPONENT_NOT_FOUND");
  TComPtr<IXMLRequest2> request = GetXMLRequest().As<IXMLRequest2>();
  if (XMLApplication && XMLApplication->Security.CheckAuthorization)
    XMLApplication->Security.CheckAuthorization(dynamic_cast<TXMLCollection*>(GetXMLCollection()), component, action,
                                                request.get());

  Context->SetValue(u"Action", action);
  Context->SetValue(u"NextAction", action);
  TWideStrings fields;
  if (mark != WideString::npos) {
    const WideString queryText = rest.substr(mark + 1);
    size_t start = 0;
    while (start <= queryText.size()) {
      size_t end = queryText.find(u'&', start);
      if (end == WideString::npos) end = queryText.size();
      const WideString field = queryText.substr(start, end - start);
      if (!field.empty()) {
        const size_t eq = field.find(u'=');
        if (eq == WideString::npos) fields.Add(FormDecode(field));
        else fields.Add(FormDecode(field.substr(0, eq)) + u"=" + FormDecode(field.substr(eq + 1)));
      }
      start = end + 1;
    }
  }
  ClientItemsToContext(Context, fields);
  WideString page;
  component->CreateContent(Context, page);
  return page;
}

void TXMLMailWM::Tavrik_EmailPageBeforeXMLGram(TObject*, IXMLGram*, IXMLCursor*, IXMLCursor*, bool&) {
  TComPtr<IXMLContext> context = GetContext();
  RequireSender(context.get());
  TComPtr<IXMLRequest> request = GetXMLRequest();
  bool pageClient = false;
  const WideString pageURL = gram::MarkedValue(context.get(), u"PageURL", pageClient);
  if (pageURL.empty()) throw Exception(u"Tavrik_MISSING_PAGEURL");
  const WideString toList = context->GetValue(u"ToList");
  if (toList.empty()) throw Exception(u"Tavrik_MISSING_RECIPIENT");
  CheckRecipients(toList, false);

  request->SaveContext();
  WideString page;
  try {
    page = RenderPage(context.get(), pageURL);
  } catch (...) {
    request->RestoreContext();
    throw;
  }
  request->RestoreContext();
  context = GetContext();

  bool commentsClient = false;
  const WideString comments = gram::MarkedValue(context.get(), u"Comments", commentsClient);
  // The page shows what the client asked for: it is a client value.
  gram::SetMarkedValue(context.get(), u"Tavrik_Document", InsertComments(page, comments), true);
  WideString from = AuthenticatedUserName(context.get());
  if (from.empty()) from = ContactEmail();
  context->SetValue(u"FromEmail", from);
  context->SetValue(u"FromName", ServerContextValue(context.get(), u"Tavrik_UserFullName"));
  SetBaseHREF(context.get(), pageURL, pageClient);
}

// ---- TXMLMessengerWM ----------------------------------------------------------------------

bool TXMLMessengerWM::ReadStoredForm() {
  PublishMethod(u"Tavrik_FormIMPageAfterXMLGram", &TXMLMessengerWM::Tavrik_FormIMPageAfterXMLGram);
  PublishMethod(u"Tavrik_IMPageBeforeXMLGram", &TXMLMessengerWM::Tavrik_IMPageBeforeXMLGram);
  TXMLComponent* form = AddAction(this, u"Tavrik_FormIMPage", u"Tavrik_FormIMPage.xsl", u"Tavrik_FormIMPage.xmlgram");
  form->AfterXMLGram = MethodAddress(u"Tavrik_FormIMPageAfterXMLGram").As<TAfterGram>();
  TXMLComponent* send = AddAction(this, u"Tavrik_IMPage", WideString(), u"Tavrik_IMPage.xmlgram");
  send->SetNextAction(u"Tavrik_InnerRedirect");
  send->BeforeXMLGram = MethodAddress(u"Tavrik_IMPageBeforeXMLGram").As<TBeforeGram>();
  return true;
}

void TXMLMessengerWM::Tavrik_FormIMPageAfterXMLGram(TObject*, IXMLGram*, IXMLCursor*, IXMLCursor* OutputDoc) {
  AppendUsers(OutputDoc, GetContext().get());
}

void TXMLMessengerWM::Tavrik_IMPageBeforeXMLGram(TObject*, IXMLGram*, IXMLCursor*, IXMLCursor*, bool&) {
  TComPtr<IXMLContext> context = GetContext();
  RequireSender(context.get());
  const WideString toList = context->GetValue(u"ToList");
  if (toList.empty()) throw Exception(u"Tavrik_MISSING_RECIPIENT");
  bool pageClient = false;
  const WideString pageURL = gram::MarkedValue(context.get(), u"PageURL", pageClient);
  if (pageURL.empty()) throw Exception(u"Tavrik_MISSING_PAGEURL");
  CheckRecipients(toList, true);

  WideString url = pageURL;
  if (!StartsWithText(url, u"http://") && !StartsWithText(url, u"https://")) {
    if (HasScheme(url)) throw Exception(u"Tavrik_INVALID_PAGEURL");
    if (url[0] != u'/') url.insert(0, u"/");
    url = u"http://" + context->GetValue(u"Tavrik_Host") + url;
  }

  bool fromClient = false;
  WideString fromAddress = gram::MarkedValue(context.get(), u"FromAddress", fromClient);
  bool nameClient = false;
  WideString fromName = gram::MarkedValue(context.get(), u"FromName", nameClient);
  if (fromAddress.empty()) {
    fromClient = false;
    fromAddress = AuthenticatedUserName(context.get());
    if (!fromAddress.empty()) {
      fromName = ServerContextValue(context.get(), u"Tavrik_UserFullName");
      nameClient = false;
    }
  }
  if (fromAddress.empty()) fromAddress = ContactEmail();
  if (fromName.empty()) {
    fromName = fromAddress;
    nameClient = fromClient;
  }
  gram::SetMarkedValue(context.get(), u"FromAddress", fromAddress, fromClient);
  gram::SetMarkedValue(context.get(), u"FromName", fromName, nameClient);
  SetBaseHREF(context.get(), pageURL, pageClient);

  const WideString message = InstantMessageText(fromName, TimeToStr(Now()), context->GetValue(u"Comments"), url);
  gram::SetMarkedValue(context.get(), u"Tavrik_Document", message, true);
}
