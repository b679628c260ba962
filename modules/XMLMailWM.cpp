/*
 * Builds the mail or instant message a user sends about a page and leaves it in the request
 * context for the action's script. Both modules register a form action, filled with the user list,
 * and a send action, whose handler checks sender, page address and recipients before it writes
 * anything. The mail handler renders the page under a saved context, restores that context, and
 * only then stores attachment, sender and document, since rendering overwrites shared values such
 * as Action. HTML passes first through AbsoluteLinks, then through InsertComments. The messenger
 * handler renders nothing: it makes the address absolute and composes plain text around it.
 */
#include "modules/XMLMailWM.h"

#include <optional>
#include <vector>

#include "app_server/XMLApp.h"
#include "app_server/XMLAppSecurity.h"
#include "app_server/XMLCollection.h"
#include "app_server/XMLVariables.h"
#include "foundation/OutputFormats.h"
#include "foundation/ServerNames.h"
#include "modules/XMLModuleValues.h"
#include "net/XMLSMTP.h"
#include "platform/win/DateTime.h"
#include "platform/win/Escape.h"
#include "platform/win/WideStrings.h"
#include "script_engine/XMLClientMarks.h"
#include "script_engine/XMLInstrSMTP.h"

namespace {

using TBeforeGram = void(TObject*, IXMLGram*, IXMLCursor*, IXMLCursor*, bool&);
using TAfterGram = void(TObject*, IXMLGram*, IXMLCursor*, IXMLCursor*);

// A page can hold this marker to choose where the comments go. It ends in ">", so InsertComments
// finds its end the same way as the end of a body tag.
const char16_t kCommentsMarker[] = u"<!--Tavrik_INSERT_COMMENTS-->";
const char16_t kCommentsStyle[] =
    u"background-color: white; color: black; font-family: Verdana, Arial, Times; font-size: 10pt; width: 100%; "
    u"padding: 3px; border-style: solid; border-width: 1px; border-color: black";

// An empty XSL is not set at all, which is how the send actions are made. The component is
// returned so that the caller can attach its handler.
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
  // The name counts only while the server's own flag is exactly "1"; callers treat the empty
  // answer as "not logged in".
  if (ServerContextValue(Context, names::kAuthenticated) != u"1") return WideString();
  return Context->GetValue(names::kUserName);
}

// Pages are sent by users who logged in, never in the server's name for
// anyone who comes along: anyone else is refused as a login that is needed.
void RequireSender(IXMLContext* Context, IXMLRequest* Request, const WideString& Where) {
  // Nothing is returned to the handlers, so they depend on RaiseError to end the request here.
  if (AuthenticatedUserName(Context).empty()) Request->RaiseError(names::kAUTHENTICATION_REQUIRED, Where);
}

// The Users element of a form: every user of the security file, for a
// user who logged in (empty for anyone else).
void AppendUsers(IXMLCursor* OutputDoc, IXMLContext* Context) {
  // The element is appended before the login test, so the form's document has a Users element even
  // when it stays empty.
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
  // Read once, then compared with each line of the list.
  const std::vector<TSecurityUser> users = SecurityUsers();
  for (const WideString& line : MailListLines(ToList)) {
    const WideString address = TrimW(ParseMailListLine(line).Address);
    bool known = false;
    // An empty address never matches, or it would equal the empty Email of some user. A mail
    // accepts the Email alone; the Messenger address and the user name count only when Messenger
    // is true.
    for (const TSecurityUser& u : users)
      known = known ||
              (!address.empty() && (SameTextW(address, u.Email) ||
                                    (Messenger && (SameTextW(address, u.Messenger) || SameTextW(address, u.Name)))));
    // One unknown address fails the whole list, before the handlers have rendered or stored
    // anything.
    if (!known) throw Exception(names::kRECIPIENT_NOT_ALLOWED);
  }
}

WideString ContactEmail() { return XMLApplication ? XMLApplication->InitParam(names::kContactEmail) : WideString(); }

bool StartsWithText(const WideString& Text, std::u16string_view Prefix) {
  return Text.size() >= Prefix.size() && SameTextW(std::u16string_view(Text).substr(0, Prefix.size()), Prefix);
}

// Letters, then letters, digits, "+", "-" or "." up to a ":".
bool HasScheme(const WideString& URL) {
  // "mailto:x" has a scheme; "page/a:b" has none, because the scan stops at "/". A host with a
  // port but no scheme, such as "localhost:80/x", counts as having one.
  size_t i = 0;
  auto letter = [](char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); };
  if (URL.empty() || !letter(URL[0])) return false;
  while (i < URL.size() &&
         (letter(URL[i]) || (URL[i] >= u'0' && URL[i] <= u'9') || URL[i] == u'+' || URL[i] == u'-' || URL[i] == u'.'))
    ++i;
  return i < URL.size() && URL[i] == u':';
}

// What goes in front of Ref to resolve it against an absolute http(s)
// Base; none for a ref with its own scheme, a fragment or nothing.
std::optional<WideString> BasePrefix(const WideString& Base, const WideString& Ref) {
  if (Ref.empty() || Ref[0] == u'#' || HasScheme(Ref)) return std::nullopt;
  const size_t authority = Base.find(u"//") + 2;
  const size_t pathStart = std::min(Base.size(), Base.find_first_of(u"/?#", authority));
  // Tested before the single "/", which would also match such a ref and repeat the host.
  if (Ref.starts_with(u"//")) return Base.substr(0, authority - 2);
  if (Ref[0] == u'/') return Base.substr(0, pathStart);
  const WideString noQuery = Base.substr(0, std::min(Base.size(), Base.find_first_of(u"?#", authority)));
  if (Ref[0] == u'?') return noQuery;
  const size_t slash = noQuery.rfind(u'/');
  if (slash == WideString::npos || slash < pathStart) return noQuery.substr(0, pathStart) + u"/";
  return noQuery.substr(0, slash + 1);
}

// With "-" and ":" among the name characters, data-src and xlink:href are read as whole names and
// are not taken for src or href.
bool IsNameChar(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'-' || c == u'_' ||
         c == u':';
}

// The tag name at At is Name (in any case).
bool IsTagNamed(const WideString& Page, size_t At, std::u16string_view Name) {
  if (At + Name.size() > Page.size() || !SameTextW(std::u16string_view(Page).substr(At, Name.size()), Name))
    return false;
  // The name must end here: "scripts" is not "script".
  return At + Name.size() == Page.size() || !IsNameChar(Page[At + Name.size()]);
}

}  // namespace

// Scans the page once, tracking whether it is inside a tag and inside a quoted value. Only
// prefixes are inserted: out holds the finished text, and copied marks the first character of Page
// not yet in it. The rest of the page is carried over unchanged, with no reformatting of its
// markup.
WideString AbsoluteLinks(const WideString& Page, const WideString& Base) {
  if (!StartsWithText(Base, u"http://") && !StartsWithText(Base, u"https://")) return Page;
  WideString out;
  size_t i = 0, copied = 0;
  bool inTag = false;
  size_t tagStart = 0;
  char16_t quote = 0;
  while (i < Page.size()) {
    const char16_t c = Page[i];
    if (!inTag) {
      if (c == u'<' && Page.compare(i, 4, u"<!--") == 0) {
        // Links in a comment are passed over; a comment that is never closed runs to the end of
        // the page.
        const size_t end = Page.find(u"-->", i + 4);
        i = end == WideString::npos ? Page.size() : end + 3;
        continue;
      }
      inTag = c == u'<';
      // Kept until the ">" of this tag, where the element's name is looked at again.
      if (inTag) tagStart = i;
      ++i;
      continue;
    }
    if (quote) {
      // Only the same quote character ends the value, so a ">" or the other quote inside it does
      // not end the tag.
      if (c == quote) quote = 0;
      ++i;
      continue;
    }
    if (c == u'>') {
      inTag = false;
      ++i;
      // A script or a style is no markup up to its end tag.
      for (const std::u16string_view element : {std::u16string_view(u"script"), std::u16string_view(u"style")}) {
        // An end tag has "/" at this position and does not match, so "</script>" starts no new
        // skip. The src of the script tag itself was already resolved before its ">" was reached.
        if (!IsTagNamed(Page, tagStart + 1, element)) continue;
        size_t close = Page.find(u"</", i);
        while (close != WideString::npos && !IsTagNamed(Page, close + 2, element)) close = Page.find(u"</", close + 2);
        // Scanning resumes at the end tag, which is read like any other tag; without one the rest
        // of the page is left alone.
        i = close == WideString::npos ? Page.size() : close;
      }
      continue;
    }
    if (c == u'"' || c == u'\'') {
      quote = c;
      ++i;
      continue;
    }
    // An attribute name: href or src, then "=" and its value.
    if (!IsNameChar(c) || (i > 0 && IsNameChar(Page[i - 1]))) {
      // A name is read only from its first character, so the tail of a longer name cannot pass for
      // href or src.
      ++i;
      continue;
    }
    size_t end = i;
    while (end < Page.size() && IsNameChar(Page[end])) ++end;
    // The tag's own name comes through here too and is passed over like any other attribute name.
    const WideString name = LowerW(Page.substr(i, end - i));
    size_t at = end;
    while (at < Page.size() && (Page[at] == u' ' || Page[at] == u'\t' || Page[at] == u'\r' || Page[at] == u'\n')) ++at;
    if ((name != u"href" && name != u"src") || at >= Page.size() || Page[at] != u'=') {
      i = end;
      continue;
    }
    ++at;
    while (at < Page.size() && (Page[at] == u' ' || Page[at] == u'\t' || Page[at] == u'\r' || Page[at] == u'\n')) ++at;
    // The page ends after "=": there is no value to resolve, and the final copy keeps the text.
    if (at >= Page.size()) break;
    const char16_t q = (Page[at] == u'"' || Page[at] == u'\'') ? Page[at] : 0;
    const size_t valueStart = q ? at + 1 : at;
    // A quoted value ends at its own quote, an unquoted one at white space or ">".
    size_t valueEnd = q ? Page.find(q, valueStart) : Page.find_first_of(u" \t\r\n>", valueStart);
    if (valueEnd == WideString::npos) valueEnd = Page.size();
    const WideString value = Page.substr(valueStart, valueEnd - valueStart);
    // The base is pasted into an attribute value: it is escaped as its text.
    if (const std::optional<WideString> prefix = BasePrefix(Base, value)) {
      // Everything up to the value's first character is copied, then the prefix; the value itself
      // follows with the next copy. In href="a.gif" the prefix lands between the quote and the
      // "a".
      out += Page.substr(copied, valueStart - copied) + EscapeHtmlText(*prefix);
      copied = valueStart;
    }
    // The closing quote must be skipped, or the scan would take it for the start of another value.
    // An unquoted value stops on its delimiter, so that a ">" still closes the tag.
    i = q && valueEnd < Page.size() ? valueEnd + 1 : valueEnd;
  }
  return out + Page.substr(copied);
}

namespace {

void SetBaseHREF(IXMLContext* Context, const WideString& PageURL, bool Client) {
  // A base that is already set wins; otherwise the page address is stored together with its client
  // mark.
  if (Context->GetValue(names::kBaseHREF).empty()) gram::SetMarkedValue(Context, names::kBaseHREF, PageURL, Client);
}

// The action's name as a file name: letters, digits, "-" and "_".
WideString AttachmentName(const WideString& Action) {
  // Every other character becomes "_": "Order.List" gives "Order_List".
  WideString name;
  for (char16_t c : Action)
    name += (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'-' ? c : u'_';
  return name.empty() ? WideString(u"page") : name;
}

}  // namespace

// ---- comments and messages ------------------------------------------------------------

WideString InsertComments(const WideString& Page, const WideString& Comments) {
  // Blank comments leave the page as it is, and so does a page with neither the marker nor a
  // lower-case "<body".
  if (TrimW(Comments).empty()) return Page;
  size_t at = Page.find(kCommentsMarker);
  if (at == WideString::npos) at = Page.find(u"<body");
  if (at == WideString::npos) return Page;
  // The end of the marker or of the body tag, attributes included; the block goes right behind it.
  const size_t close = Page.find(u'>', at);
  if (close == WideString::npos) return Page;
  // Angle brackets are escaped before the line breaks are turned into <br>; in the other order the
  // inserted tags would be escaped as well.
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
  // The handlers are published first, because MethodAddress below finds them by these names.
  PublishMethod(names::kFormEmailPageBeforeXMLGram, &TXMLMailWM::Tavrik_FormEmailPageBeforeXMLGram);
  PublishMethod(names::kEmailPageBeforeXMLGram, &TXMLMailWM::Tavrik_EmailPageBeforeXMLGram);
  TXMLComponent* form = AddAction(this, names::kFormEmailPage, names::kFormEmailPageXsl, names::kFormEmailPageXmlgram);
  form->BeforeXMLGram = MethodAddress(names::kFormEmailPageBeforeXMLGram).As<TBeforeGram>();
  TXMLComponent* send = AddAction(this, names::kEmailPage, WideString(), names::kEmailPageXmlgram);
  send->SetNextAction(names::kInnerRedirect);
  send->BeforeXMLGram = MethodAddress(names::kEmailPageBeforeXMLGram).As<TBeforeGram>();
  return true;
}

void TXMLMailWM::Tavrik_FormEmailPageBeforeXMLGram(TObject*, IXMLGram*, IXMLCursor*, IXMLCursor* OutputDoc, bool&) {
  AppendUsers(OutputDoc, GetContext().get());
}

// Overwrites Action, NextAction and the page's query fields in Context, so the caller must save
// the context before and restore it after, also on failure. The page comes back as the result, or
// as a file name in PDFFile with an empty result.
WideString TXMLMailWM::RenderPage(IXMLContext* Context, const WideString& PageURL, WideString& PDFFile) {
  // The action: what follows the script name and the character after it, up to the query.
  WideString rest = PageURL;
  const WideString scriptName = Context->GetValue(names::kScriptName);
  // An empty script name would be found at position 0, so it is treated as not found.
  const size_t at = scriptName.empty() ? WideString::npos : rest.find(scriptName);
  const size_t query = rest.find(u'?');
  // A script name that appears only in the query does not count. With "/app.dll", the address
  // "/app.dll/Orders?ID=5" loses 9 characters and leaves "Orders?ID=5".
  if (at != WideString::npos && (query == WideString::npos || at < query)) {
    rest.erase(0, std::min(rest.size(), at + scriptName.size() + 1));
  } else {
    // Otherwise the action follows the last slash at or before the "?", so slashes in the query
    // are ignored: "/x/Orders?f=/a" leaves "Orders?f=/a".
    const size_t slash = rest.rfind(u'/', query == WideString::npos ? WideString::npos : query);
    if (slash != WideString::npos) rest.erase(0, slash + 1);
  }
  // Searched again, since the erase has moved the query.
  const size_t mark = rest.find(u'?');
  const WideString action = rest.substr(0, mark);
  if (action.empty()) throw Exception(names::kMISSING_ACTION);

  TComPtr<IXMLCollection2> collection = TComPtr<IXMLCollection>(GetXMLCollection()).As<IXMLCollection2>();
  auto* component = collection ? dynamic_cast<TCustomXMLComponent*>(collection->LookupComponent(action)) : nullptr;
  if (!component) throw Exception(names::kCOMPONENT_NOT_FOUND);
  TComPtr<IXMLRequest2> request = GetXMLRequest().As<IXMLRequest2>();
  // When a check is installed, it is asked about the page's own component and action, not the mail
  // action, and before the context is changed or anything is rendered.
  if (XMLApplication && XMLApplication->Security.CheckAuthorization)
    XMLApplication->Security.CheckAuthorization(dynamic_cast<TXMLCollection*>(GetXMLCollection()), component, action,
                                                request.get());

  Context->SetValue(u"Action", action);
  Context->SetValue(u"NextAction", action);
  TWideStrings fields;
  if (mark != WideString::npos) {
    const WideString queryText = rest.substr(mark + 1);
    size_t start = 0;
    // The "<=" lets the last field end the loop: its end is the text's size, which moves start one
    // past it. Empty fields, as in "a=1&&b=2", are skipped.
    while (start <= queryText.size()) {
      size_t end = queryText.find(u'&', start);
      if (end == WideString::npos) end = queryText.size();
      const WideString field = queryText.substr(start, end - start);
      if (!field.empty()) {
        // Fields are split at "&" and the first "=" before they are decoded, so an encoded "&" or
        // "=" stays part of its name or value.
        const size_t eq = field.find(u'=');
        if (eq == WideString::npos) fields.Add(FormDecode(field));
        else fields.Add(FormDecode(field.substr(0, eq)) + u"=" + FormDecode(field.substr(eq + 1)));
      }
      start = end + 1;
    }
  }
  // Done before the output format is read, so that a format given in the page's query takes
  // effect.
  ClientItemsToContext(Context, fields);
  // A mail carries the page, rendered for it alone: the sender's response
  // is left to the action. A PDF goes with the mail as its file.
  if (OutputFormatOf(Context->GetValue(names::kOutputFormat)).Content == TOutputContent::PDF) {
    PDFFile = component->CreateDetachedPDF(Context);
    return WideString();
  }
  WideString page, contentType;
  component->CreateDetachedContent(Context, page, contentType);
  if (!SameTextW(contentType, u"text/html"))
    throw Exception(u"A page is mailed as HTML: this page is " + (contentType.empty() ? u"empty" : contentType));
  return page;
}

void TXMLMailWM::Tavrik_EmailPageBeforeXMLGram(TObject*, IXMLGram*, IXMLCursor*, IXMLCursor*, bool&) {
  TComPtr<IXMLContext> context = GetContext();
  TComPtr<IXMLRequest> request = GetXMLRequest();
  RequireSender(context.get(), request.get(), u"TXMLMailWM.Tavrik_EmailPageBeforeXMLGram");
  bool pageClient = false;
  const WideString pageURL = gram::MarkedValue(context.get(), u"PageURL", pageClient);
  if (pageURL.empty()) throw Exception(names::kMISSING_PAGEURL);
  const WideString toList = context->GetValue(u"ToList");
  if (toList.empty()) throw Exception(names::kMISSING_RECIPIENT);
  // Checked before the page is rendered, so a refused list costs no rendering and leaves no PDF
  // file behind.
  CheckRecipients(toList, false);

  // From here to the restore, the context belongs to the mailed page; the catch block restores it
  // too, so a failed rendering does not leave the page's values in the request.
  request->SaveContext();
  WideString page, pdfFile, action;
  try {
    page = RenderPage(context.get(), pageURL, pdfFile);
    // Must be read before the restore: RenderPage put the page's action there, and it is needed
    // below for the file name and the link base.
    action = context->GetValue(u"Action");
  } catch (...) {
    request->RestoreContext();
    throw;
  }
  request->RestoreContext();
  // Fetched anew after the restore instead of relying on the pointer taken before it.
  context = GetContext();
  if (!pdfFile.empty()) {
    // The SMTP instruction attaches the file and deletes it.
    context->SetValue(names::kMailAttachment, pdfFile);
    context->SetValue(names::kMailAttachmentName, AttachmentName(action) + u".pdf");
    context->SetValue(names::kMailAttachmentType, u"application/pdf");
    page = u"<html><body><p>The page " + EscapeHtmlText(pageURL) + u" is attached as PDF.</p></body></html>";
  }

  bool commentsClient = false;
  const WideString comments = gram::MarkedValue(context.get(), u"Comments", commentsClient);
  // From the user's own address, under his name as the security file has
  // it; the server's contact address for a user without one.
  const std::optional<TSecurityUser> user = SecurityUser(AuthenticatedUserName(context.get()));
  WideString from = user ? TrimW(user->Email) : WideString();
  if (from.find(u'@') == WideString::npos) from = ContactEmail();
  // Both sender fields are written in every case, so FromEmail or FromName values sent with the
  // request are replaced.
  context->SetValue(u"FromEmail", from);
  context->SetValue(u"FromName",
                    user ? SafeDisplayName(user->FullName.empty() ? user->Name : user->FullName) : WideString());
  SetBaseHREF(context.get(), pageURL, pageClient);
  // The reader opens the mail away from this server: its links name this
  // server's own address, whatever page or base the sender gave.
  const WideString server = ServerBaseURL(context.get());
  // The action is appended so that a link holding only a query resolves to the mailed page. If the
  // server address is empty, so is the base, and AbsoluteLinks returns the page unchanged.
  const WideString base = server.empty() ? server : server + u"/" + action;
  // Links are resolved before the comments go in, so the sender's text is never scanned for links.
  // The document is marked as the client's whatever marks its parts had.
  gram::SetMarkedValue(context.get(), names::kDocument, InsertComments(AbsoluteLinks(page, base), comments), true);
}

// ---- TXMLMessengerWM ----------------------------------------------------------------------

bool TXMLMessengerWM::ReadStoredForm() {
  // Publishing comes first here as well. Unlike the mail form, this form adds its users in the
  // event after the XMLGram.
  PublishMethod(names::kFormIMPageAfterXMLGram, &TXMLMessengerWM::Tavrik_FormIMPageAfterXMLGram);
  PublishMethod(names::kIMPageBeforeXMLGram, &TXMLMessengerWM::Tavrik_IMPageBeforeXMLGram);
  TXMLComponent* form = AddAction(this, names::kFormIMPage, names::kFormIMPageXsl, names::kFormIMPageXmlgram);
  form->AfterXMLGram = MethodAddress(names::kFormIMPageAfterXMLGram).As<TAfterGram>();
  TXMLComponent* send = AddAction(this, names::kIMPage, WideString(), names::kIMPageXmlgram);
  send->SetNextAction(names::kInnerRedirect);
  send->BeforeXMLGram = MethodAddress(names::kIMPageBeforeXMLGram).As<TBeforeGram>();
  return true;
}

void TXMLMessengerWM::Tavrik_FormIMPageAfterXMLGram(TObject*, IXMLGram*, IXMLCursor*, IXMLCursor* OutputDoc) {
  AppendUsers(OutputDoc, GetContext().get());
}

void TXMLMessengerWM::Tavrik_IMPageBeforeXMLGram(TObject*, IXMLGram*, IXMLCursor*, IXMLCursor*, bool&) {
  TComPtr<IXMLContext> context = GetContext();
  RequireSender(context.get(), GetXMLRequest().get(), u"TXMLMessengerWM.Tavrik_IMPageBeforeXMLGram");
  const WideString toList = context->GetValue(u"ToList");
  if (toList.empty()) throw Exception(names::kMISSING_RECIPIENT);
  bool pageClient = false;
  const WideString pageURL = gram::MarkedValue(context.get(), u"PageURL", pageClient);
  if (pageURL.empty()) throw Exception(names::kMISSING_PAGEURL);
  CheckRecipients(toList, true);

  WideString url = pageURL;
  if (!StartsWithText(url, u"http://") && !StartsWithText(url, u"https://")) {
    if (HasScheme(url)) throw Exception(names::kINVALID_PAGEURL);
    if (url[0] != u'/') url.insert(0, u"/");
    url = u"http://" + context->GetValue(names::kHost) + url;
  }

  // Each value travels with its own mark, which must change whenever the value is replaced from
  // another source.
  bool fromClient = false;
  WideString fromAddress = gram::MarkedValue(context.get(), u"FromAddress", fromClient);
  bool nameClient = false;
  WideString fromName = gram::MarkedValue(context.get(), u"FromName", nameClient);
  if (fromAddress.empty()) {
    fromClient = false;
    fromAddress = AuthenticatedUserName(context.get());
    if (!fromAddress.empty()) {
      // The full name replaces any FromName given, so that name and address belong to the same
      // user; it comes from the server, hence the cleared mark.
      fromName = ServerContextValue(context.get(), names::kUserFullName);
      nameClient = false;
    }
  }
  if (fromAddress.empty()) fromAddress = ContactEmail();
  // The address stands in for a missing name and brings its mark along: a client's address used as
  // the name is still a client value.
  if (fromName.empty()) {
    fromName = fromAddress;
    nameClient = fromClient;
  }
  gram::SetMarkedValue(context.get(), u"FromAddress", fromAddress, fromClient);
  gram::SetMarkedValue(context.get(), u"FromName", fromName, nameClient);
  SetBaseHREF(context.get(), pageURL, pageClient);

  const WideString message = InstantMessageText(fromName, TimeToStr(Now()), context->GetValue(u"Comments"), url);
  // Marked as the client's as a whole, since it contains the comments and the page address.
  gram::SetMarkedValue(context.get(), names::kDocument, message, true);
}
