// The text services around a request: variables for the sinks that paste
// them, the message catalogue, the request log line and the trace files.
#include "app_server/XMLAppText.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <unordered_map>

#include "app_server/XMLApp.h"
#include "app_server/XMLVariables.h"
#include "foundation/Errors.h"
#include "foundation/Files.h"
#include "foundation/Secrets.h"
#include "foundation/ServerNames.h"
#include "foundation/XMLCursor.h"
#include "foundation/XMLRequest.h"
#include "foundation/XSLProc.h"
#include "platform/win/Paths.h"
#include "script_engine/XMLExpr.h"
#include "script_engine/XMLGramSupport.h"

namespace {

// Wording for the message that CheckClientVariables fails with. Text leaves the switch for the
// common return, which also serves a value outside the enum.
std::u16string_view SinkName(TExpandSink Sink) {
  switch (Sink) {
    case TExpandSink::SQL:
      return u"an SQL statement";
    case TExpandSink::XPath:
      return u"an XPath";
    case TExpandSink::Condition:
      return u"a condition";
    case TExpandSink::Path:
      return u"a file path";
    case TExpandSink::URL:
      return u"a URL";
    case TExpandSink::Text:
      break;
  }
  return u"a text";
}

// The longest request parameter a log line shows in full.
constexpr size_t kLoggedValueLength = 128;
// Parameters after this index are not logged.
constexpr int kLastLoggedParam = 20;

}  // namespace

// ---- variables ----------------------------------------------------------------------------

WideString ExpandVariablesFor(const WideString& Text, IXMLContext* Context, TExpandSink Sink, bool* ClientSupplied) {
  if (ClientSupplied) *ClientSupplied = false;
  // Text without a reference returns unchanged, with ClientSupplied already cleared.
  if (Text.find(u"{$") == WideString::npos) return Text;
  // The check covers the whole text before anything is expanded, so a refused value stops the call
  // before any of it is pasted.
  if (Sink != TExpandSink::Text) CheckClientVariables(Text, Context, SinkName(Sink));
  // The callback returns the client's value as it came; its one effect is to raise the flag.
  return ExpandVariables(Text, Context, [ClientSupplied](const WideString& Value) {
    if (ClientSupplied) *ClientSupplied = true;
    return Value;
  });
}

// GetMessage pastes codes and languages into an XPath, so this test also keeps path steps and
// quotes out of it: "ERR_12" passes, "A/B" does not.
bool IsMessageCode(const WideString& Code) {
  if (Code.empty()) return false;
  for (char16_t c : Code) {
    const bool ok =
        (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c == u'_' || c == u'-';
    if (!ok) return false;
  }
  return true;
}

// ---- the message catalogue ---------------------------------------------------------------------

WideString TXMLApplication::GetMessage(const WideString& Code, IXMLRequest* Request, IXMLContext* Context) {
  // What cannot be a code comes back as it is, so a caller may pass ready text: "Not found" holds
  // a space and is returned unchanged.
  if (Code.empty() || !IsMessageCode(Code) || MessagesFile.empty()) return Code;
  gram::TCallStackLine line(Request, u"TXMLApplication.GetMessage");
  auto work = [&]() -> WideString {
    TComPtr<IXMLCursor> catalogue;
    {
      // The lock covers only the age check and the load. The lookup below works on its own
      // reference, which keeps the old document alive if another thread replaces it meanwhile.
      TLock lock(FMessagesLock);
      // With CheckFileAge off, the file is loaded once and its age is not looked at again.
      if (CheckFileAge.load() || !MessagesDoc) {
        const int64_t age = GetCheckedFileAge(MessagesFile);
        if (!MessagesDoc || age != MessagesAge) {
          // Loaded into a local first: if Load throws, the previous document and age stay in place
          // and a later call tries again.
          TComPtr<IXMLCursor> doc = MakeCom<TXMLCursor>();
          doc->Load(MessagesFile);
          MessagesDoc = doc;
          MessagesAge = age;
        }
      }
      catalogue = MessagesDoc;
    }
    if (!catalogue || catalogue->GetEOF()) return Code;
    WideString language = Context ? UpperW(Context->GetValue(names::kLanguage)) : WideString();
    // The language names an element: anything else than a plain name reads as the default.
    if (language.empty() || !IsMessageCode(language)) language = u"ENGLISH";
    TComPtr<IXMLCursor> root = catalogue->Select(u"/*");
    if (root->GetEOF()) return Code;
    // The order of lookup for language "french" and code "ERR_12" is FRENCH/ERR_12, then
    // ENGLISH/ERR_12, then the code itself. Language elements must be upper case in the catalogue,
    // since the name was upper-cased above.
    TComPtr<IXMLCursor> node = root->Select(language + u"/" + Code);
    if (node->GetEOF() && language != u"ENGLISH") node = root->Select(u"ENGLISH/" + Code);
    if (node->GetEOF()) return Code;
    return ExpandVariables(node->GetValue(u"."), Context);
  };
  return AddFailureContext(work, [&] { gram::LogError(Request, u"TXMLApplication.GetMessage"); });
}

// ---- the request log line ---------------------------------------------------------------------------

void TXMLApplication::LogRequest(IXMLRequest2* Request, const WideString& Category) {
  if (!ServerSettings().LogRequest || !LogLevelInfo) return;
  WideString line = Request->GetRemoteHost();
  if (line.empty()) line = Request->GetContext()->GetValue(u"Request.RemoteHost");
  if (Request->GetAsync()) line += u" Async";
  if (ServerSettings().LogRequestParams) {
    std::vector<WideString> hidden;
    for (int i = 0; i < HiddenParams.Count(); ++i) hidden.push_back(HiddenParams[i]);
    TWideStrings* fields = Request->GetHTTPFields();
    for (int i = 0; fields && i < fields->Count(); ++i) {
      // Indexes 0 to 20 pass, so at most 21 parameters are shown; index 21 adds the marker and
      // ends the loop.
      if (i > kLastLoggedParam) {
        line += u" Params[20+] not logged.";
        break;
      }
      const WideString name = fields->GetName(i);
      WideString value = fields->GetValueFromIndex(i);
      // The order matters: the secret test comes before the length test, so a long secret is
      // masked whole instead of showing its first 128 characters. An ordinary value of 200
      // characters is cut to 128 plus "...".
      if (SameTextW(name, u"InputDoc") || SameTextW(name, names::kInputDoc)) value = u"...";
      else if (IsSecretName(name, hidden)) value = WideString(kSecretMask);
      else if (value.size() > kLoggedValueLength) value = value.substr(0, kLoggedValueLength) + u"...";
      line += u" " + name + u"=" + value;
    }
  }
  TraceInfo(LogSettings, Request->GetSelf(), Category, line);
}

// ---- trace files ---------------------------------------------------------------------------------------

namespace {

// The switch file of Name when it exists, else ''. It is looked for in the
// folder of $TEMP (made again when $TEMP changes; names match in any case)
// like any file whose changes are followed: its presence is read once per
// FileAgeInterval by the whole process, so a file created switches its trace
// on within that time, and the requests of a busy server read nothing.
const WideString* SwitchFile(const WideString& Name) {
  struct TSwitchFolder {
    std::string Temp;  // $TEMP when Folder was made
    bool Made = false;
    WideString Folder;
    std::unordered_map<WideString, WideString> Files;  // name -> switch file
  };
  // Kept per thread, so the map needs no lock. The pointer returned below leads into it and holds
  // until this thread sees another $TEMP and clears the map.
  thread_local TSwitchFolder switches;
  const char* temp = std::getenv("TEMP");
  const char* now = temp ? temp : "";
  // Made tells the first call from an unset $TEMP: both have Temp equal to "", and without it the
  // folder would stay blank.
  if (!switches.Made || switches.Temp != now) {
    switches.Temp = now;
    // Blank means /tmp, a leading slash a Unix path to turn into its Windows form; anything else
    // is taken as a Windows path already.
    if (!*now) switches.Folder = win::UnmapPath("/tmp");
    else if (now[0] == '/') switches.Folder = win::UnmapPath(now);
    else switches.Folder = Utf8ToWide(now);
    // The paths kept so far were built on the former folder.
    switches.Files.clear();
    switches.Made = true;
  }
  auto it = switches.Files.find(Name);
  // The path is built once per name: "SQL" gives TraceSQL.log in the folder.
  if (it == switches.Files.end())
    it = switches.Files.emplace(Name, PathCombine(switches.Folder, u"Trace" + Name + u".log")).first;
  return GetCheckedFileAge(it->second) > 0 ? &it->second : nullptr;
}

}  // namespace

bool TraceFileOn(const WideString& Name) { return SwitchFile(Name) != nullptr; }

void TraceToFile(const WideString& Name, const WideString& Text) {
  const WideString* found = SwitchFile(Name);
  if (!found) return;
  // Copied, because a later SwitchFile call on this thread may clear the map the pointer leads
  // into.
  const WideString file = *found;
  const AnsiString line =
      WideToAnsi(FormatDateTime(u"ddddd t", Now()) + u" - " + MaskSecrets(Text, CurrentHiddenNames()) + u"\r\n");
  // Without O_CREAT, a switch file deleted since its age was last read is not made again, so
  // deleting it really ends the trace. O_APPEND puts each write at the current end, so writers do
  // not overwrite one another's lines.
  int fd = ::open(win::MapPath(file).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return;
  // The result is dropped: a failed trace write does not disturb the caller.
  [[maybe_unused]] ssize_t written = ::write(fd, line.data(), line.size());
  ::close(fd);
}

// Items are compared exactly, case included: adding "B" to "A,B" changes nothing, adding "b" gives
// "A,B,b". Reset starts from a blank list, so Reset with an empty Value blanks the key.
void AddToCommaList(IXMLContext* Map, const WideString& Key, const WideString& Value, bool Reset) {
  const WideString key = TrimW(Key);
  if (key.empty() || !Map) return;
  WideString current = Reset ? WideString() : Map->GetValue(key);
  if (!Value.empty()) {
    bool listed = false;
    size_t start = 0;
    // Compares whole items between commas, so "AB" is not found in "ABC,D". The <= lets the blank
    // item after a trailing comma be read too.
    while (start <= current.size() && !current.empty()) {
      size_t comma = current.find(u',', start);
      if (current.substr(start, comma == WideString::npos ? WideString::npos : comma - start) == Value) {
        listed = true;
        break;
      }
      if (comma == WideString::npos) break;
      start = comma + 1;
    }
    if (!listed) current += (current.empty() ? WideString() : WideString(u",")) + Value;
  }
  Map->SetValue(key, current);
}

// XPath 1.0 literals have no escape character, so the delimiter must be a quote the text does not
// contain: it's becomes "it's". Text with both kinds is split at its apostrophes.
WideString XPathStringLiteral(const WideString& Text) {
  if (Text.find(u'\'') == WideString::npos) return u"'" + Text + u"'";
  if (Text.find(u'"') == WideString::npos) return u"\"" + Text + u"\"";
  WideString result = u"concat(";
  size_t start = 0;
  for (;;) {
    // Each apostrophe becomes an argument of its own in double quotes: a'b"c gives
    // concat('a',"'",'b"c'). At least one apostrophe is certain here, so concat gets three
    // arguments or more, above the two it requires.
    size_t quote = Text.find(u'\'', start);
    result += u"'" + Text.substr(start, quote == WideString::npos ? WideString::npos : quote - start) + u"'";
    if (quote == WideString::npos) break;
    result += u",\"'\",";
    start = quote + 1;
  }
  return result + u")";
}
