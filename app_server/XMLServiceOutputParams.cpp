// The standard parameters of the output part (XMLServiceOutputPrivate.h):
// the Tavrik_Params element a new output document starts with. What comes
// from the configuration is kept in UTF-8 between requests and made again
// when a value it was made of changes; the request's own values are read
// from the context and written straight into the document, under one hold
// of its lock.
#include "app_server/XMLServiceApplication.h"
#include "app_server/XMLServiceOutputPrivate.h"
#include "app_server/XMLVariables.h"
#include "foundation/Errors.h"
#include "foundation/ServerNames.h"
#include "foundation/XMLContext.h"
#include "foundation/XMLCursor.h"
#include "foundation/XMLUtils.h"
#include "platform/win/DateTime.h"
#include "platform/win/Locale.h"

#include <optional>

namespace {

// A request can ask for many Tavrik_Fake elements; this many at most.
constexpr int64_t kMaxFakes = 100000;

// The value in the 8-bit code page, encoded for a URL query.
WideString EncodeQueryValue(const WideString& value) {
  // Lower-case digits, so byte 0xE9 comes out as %e9.
  static const char16_t* const kHex = u"0123456789abcdef";
  WideString out;
  // The conversion comes first, so an escape stands for one code page byte and not for a UTF-16
  // unit. The byte is unsigned, which keeps c >> 4 within 0 to 15 as an index into kHex.
  for (unsigned char c : WideToAnsi(value)) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::u16string_view(u"!$'()*-._@").find(char16_t(c)) != std::u16string_view::npos) {
      out += char16_t(c);
    } else if (c == ' ') {
      // A plus sign in the value is not among the characters kept above, so it becomes %2b and
      // can't be mistaken for a space.
      out += u'+';
    } else {
      out += u'%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Tells the browser by searching the agent text for known words. A name or version that isn't
// recognised stays empty, and InsertTavrik_Params then writes no element for it; an empty agent
// counts as MSIE 5.
void BrowserOf(const WideString& agent, WideString& name, WideString& version) {
  name.clear();
  version.clear();
  if (agent.empty()) {
    name = u"MSIE";
    version = u"5";
    return;
  }
  auto has = [&](std::u16string_view s) { return agent.find(s) != WideString::npos; };
  // The order matters, because agents carry each other's names. "Mozilla/4.0 (compatible; MSIE
  // 6.0)" must be taken as MSIE before Mozilla is looked at, and one with both Mozilla and Safari
  // as Safari.
  if (has(u"MSIE")) name = u"MSIE";
  else if (has(u"Safari")) name = u"Safari";
  else if (has(u"Mozilla") && !has(u"compatible")) name = u"Mozilla";
  // The digits are looked for anywhere in the text, whatever name was found: "Mozilla/4.0
  // (compatible; MSIE 6.0)" has no "5." and gives version 4.
  if (has(u"5.")) version = u"5";
  else if (has(u"4.")) version = u"4";
}

// Text as WideToUtf8 gives it, written into Out (whose buffer is reused).
void AssignUtf8(std::string& out, std::u16string_view text) {
  // Counts the leading ASCII units. If the count reaches the end, UTF-8 has one byte for each unit
  // and the text can be copied without a conversion.
  size_t i = 0;
  while (i < text.size() && text[i] < 0x80) ++i;
  if (i < text.size()) {
    out = WideToUtf8(text);
    return;
  }
  // Resizing keeps the capacity the string already has, so a slot used again by the next request
  // usually allocates nothing.
  out.resize(text.size());
  for (i = 0; i < text.size(); ++i) out[i] = char(text[i]);
}

// A name of the standard parameters, with its context key and its element
// name made once for the process.
struct TStandardName {
  // Name is a view, so the text given must outlive this object; the names:: constants do.
  explicit TStandardName(std::u16string_view name) : Name(name), Key(TContextKey::Known(name)), Element(name) {}
  std::u16string_view Name;
  TContextKey Key;
  xml::ElementName Element;
};

// The names InsertTavrik_Params writes or reads, in its order.
struct TStandardNames {
  TStandardName Params{names::kParams};
  TStandardName Date{names::kDate}, RequestNo{names::kRequestNo}, XMLModule{names::kXMLModule}, Action{names::kAction},
      UserAgent{names::kUserAgent}, NavigatorName{names::kNavigatorName}, NavigatorVersion{names::kNavigatorVersion},
      InstanceName{names::kInstanceName};
  // Names that are handled alike and written one after another stand in an array, and the order in
  // the array is the order of the elements in the document.
  TStandardName Server[3] = {TStandardName(names::kHTTPS), TStandardName(names::kHost),
                             TStandardName(names::kScriptName)};
  TStandardName InputParams{names::kInputParams}, NavigationParams{names::kNavigationParams},
      AbsolutePortal{names::kAbsolutePortal}, Portal{names::kPortal}, Skin{names::kSkin}, Pictos{names::kPictos},
      TrapJavascriptError{names::kTrapJavascriptError};
  TStandardName Display[7] = {
      TStandardName(names::kDisplayTabControl),     TStandardName(names::kDisplayTabs),
      TStandardName(names::kDisplayToolbar),        TStandardName(names::kDisplayPageTitle),
      TStandardName(names::kDisplayActionMenu),     TStandardName(names::kDisplayButtonRollover),
      TStandardName(names::kDisplayToolbarRollover)};
  TStandardName Margins[2] = {TStandardName(names::kMarginLeft), TStandardName(names::kMarginTop)};
  TStandardName ReadOnly{names::kReadOnly}, Culture{names::kCulture}, Language{names::kLanguage};
  TStandardName User[4] = {TStandardName(names::kUserID), TStandardName(names::kUserName),
                           TStandardName(names::kAuthenticated), TStandardName(names::kResource)};
  // Those AppendTavrik_Params adds.
  TStandardName Exception{names::kException}, Warning{names::kWarning}, Info{names::kInfo},
      RequestSession{names::kRequestSession}, UserComment{names::kUserComment};
  TStandardName Product[4] = {TStandardName(names::kPoweredBy), TStandardName(names::kPoweredByURL),
                              TStandardName(names::kProductName), TStandardName(names::kUseTavrik_Action)};
  // The init parameters of the cache, in its order.
  const TStandardName* Init[7] = {&InstanceName, &Portal,     &TrapJavascriptError, &Product[0],
                                  &Product[1],   &Product[2], &Product[3]};
};

// Made at the first call and shared from then on. Use it by reference: Init holds pointers to
// members of this very object, and InsertTavrik_Params recognises the portal by comparing such
// addresses.
const TStandardNames& StandardNames() {
  static const TStandardNames names;
  return names;
}

// A list of names with their elements and context keys, made again when the
// names change (the keys hold views of the kept names).
void KeepNames(std::vector<WideString>&& names, std::vector<WideString>& kept, std::vector<xml::ElementName>& elements,
               std::vector<TContextKey>& keys) {
  // With the same names in the same order nothing is touched, so the elements and keys of the
  // earlier request stay valid.
  if (names == kept) return;
  // The element names are made aside first. If making one throws, the three kept lists still
  // belong together.
  std::vector<xml::ElementName> made;
  made.reserve(names.size());
  for (const WideString& name : names) made.emplace_back(name);
  // The keys go before the names they view are replaced, and are made again from the strings in
  // their final place, since a moved or reallocated string could leave a view dangling.
  keys.clear();
  elements = std::move(made);
  kept = std::move(names);
  for (const WideString& name : kept) keys.emplace_back(name);
}

// Whether an element's name (UTF-8) is the ASCII name Wanted.
bool NameIs(const xmlChar* name, std::u16string_view wanted) {
  size_t i = 0;
  for (; name[i] && i < wanted.size(); ++i)
    if (char16_t(name[i]) != wanted[i]) return false;
  // Both must have ended, otherwise a name that merely begins with the wanted one, or is cut
  // short, would match.
  return !name[i] && i == wanted.size();
}

// A request's first Tavrik_Params element under the cursor's node, as the
// cursor's Select finds it; none when there is none.
xml::Node ParamsUnder(const xml::Node& parent) {
  // Looks at direct children alone and passes over elements in a namespace. The parent must hold a
  // node, as Raw() is dereferenced unchecked; the caller tests that first.
  for (xmlNodePtr child = parent.Raw()->children; child; child = child->next)
    if (child->type == XML_ELEMENT_NODE && !child->ns && child->name && NameIs(child->name, names::kParams))
      return xml::Node(child, parent.Owner());
  return xml::Node();
}

}  // namespace

// Collects the messages, the session, the comment and the application's output parameters in
// FParams.Elements, then adds them in one go to the Tavrik_Params element already in the document,
// or to a new one. Without a stylesheet setting nothing is added. The profile and the Tavrik_Fake
// elements go beside that element, not into it.
void TXMLServiceOutput::AppendTavrik_Params(IXMLCursor* OutputDoc) {
  if (FSettings.XSL.empty()) return;
  const int64_t start = GetTicks();
  AddFailureContext(
      [&] {
        const TStandardNames& standard = StandardNames();
        TStandardParamsCache& cache = FParams;
        TComPtr<IXMLRequest2> request = FService.Request2();
        TComPtr<IXMLContext> context = request->GetContext();
        TXMLContext* direct = RequestContextOf(context.get());
        IXMLServiceApplication* app = XMLServiceApplication();
        if (TComPtr<IXMLCursor> profile = request->GetProfileDoc(); profile && !profile->GetEOF())
          OutputDoc->AppendXMLCursor(profile.get());
        // Resets the count and not the vector, so the slots keep their string buffers from request
        // to request.
        cache.Count = 0;
        // A slot keeps a pointer to the element name, not a copy, so the name must stay in place
        // until the elements are written. That holds for the process-wide names and for
        // cache.OutputElements.
        auto add = [&](const xml::ElementName& name, std::u16string_view value) {
          if (cache.Count == cache.Elements.size()) cache.Elements.emplace_back();
          TStandardParamsCache::TElement& element = cache.Elements[cache.Count++];
          element.Name = &name;
          AssignUtf8(element.Text, value);
        };
        const TServiceNames& names = ServiceNames();
        const std::pair<const TContextKey*, const TStandardName*> messages[] = {{&names.Exception, &standard.Exception},
                                                                                {&names.Warning, &standard.Warning},
                                                                                {&names.Info, &standard.Info}};
        for (const auto& [key, name] : messages) {
          WideString text = ContextValue(context.get(), *key);
          // The application is asked even when the context holds no text, so it can supply a
          // message of its own or turn one into nothing; the test for empty therefore comes after
          // its answer.
          if (app) text = app->GetMessage(text, request.get(), context.get());
          if (!text.empty()) add(name->Element, text);
        }
        TComPtr<IXMLCursor> session = request->GetSessionDoc();
        // The element is written even without a session, then with an empty text. The hex form is
        // made of the session's XML in the 8-bit code page.
        add(standard.RequestSession.Element, session ? StrToHex(WideToAnsi(session->GetXML())) : WideString());
        WideString comment = ContextValue(context, ServiceNames().UserComment);
        if (!comment.empty()) {
          // A comment that already has a break before a line end is left as it is, so breaks
          // aren't doubled. Otherwise "a\r\nb" becomes "a<br>\r\nb".
          if (comment.find(u"<br>\r\n") == WideString::npos) comment = StringReplaceW(comment, u"\r\n", u"<br>\r\n");
          add(standard.UserComment.Element, comment);
        }
        if (app) {
          // Must come before the loop adds these names: replacing OutputElements later would leave
          // the slots pointing at destroyed element names.
          KeepNames(app->GetOutputParamNames(), cache.Outputs, cache.OutputElements, cache.OutputKeys);
          for (size_t i = 0; i < cache.Outputs.size(); ++i) {
            bool client = false;
            // Value is one buffer shared by all the reads, so a name that isn't found has to clear
            // it or it would pass on the previous name's value.
            if (!direct) cache.Value = context->GetValue(cache.Outputs[i]);
            else if (!direct->Find(cache.OutputKeys[i], cache.Value, client)) cache.Value.clear();
            // An empty context value counts as missing and falls back to the init parameter of the
            // same name. The element is written even if that is empty too.
            if (cache.Value.empty()) cache.Value = XMLInitParam(cache.Outputs[i]);
            add(cache.OutputElements[i], cache.Value);
          }
        }
        xml::Node parent;
        if (TComPtr<IXMLCursorNodes> nodes; Supports(OutputDoc, nodes)) parent = nodes->GetNode();
        if (parent) {
          xml::Node params = ParamsUnder(parent);
          // Optional because the writer is constructed in one of two ways but must live through
          // the whole loop. It ends with this block, before the cursor is used again for the
          // Tavrik_Fake elements.
          std::optional<xml::TextElementWriter> writer;
          if (params) writer.emplace(params);
          else writer.emplace(parent, standard.Params.Element);
          for (size_t i = 0; i < cache.Count; ++i) writer->Append(*cache.Elements[i].Name, cache.Elements[i].Text);
        } else {
          // For a cursor that gives no node: the same elements in the same order through the
          // cursor's own calls, with the UTF-8 texts turned back into wide ones.
          TComPtr<IXMLCursor> params = OutputDoc->Select(names::kParams);
          if (params->GetEOF()) params = OutputDoc->AppendChild(names::kParams, WideString());
          for (size_t i = 0; i < cache.Count; ++i)
            params->AppendChild(Utf8ToWide(cache.Elements[i].Name->Utf8()), Utf8ToWide(cache.Elements[i].Text));
        }
        const WideString fake = ContextValue(context, ServiceNames().Fake);
        if (!fake.empty()) {
          int64_t n = 0;
          // Text that isn't a number counts as 0. Zero and negative counts still make the outer
          // element but no children, while 250000 is cut to 100000.
          if (!TryStrToInt64W(fake, n)) n = 0;
          n = std::min(n, kMaxFakes);
          TComPtr<IXMLCursor> fakes = OutputDoc->AppendChild(names::kFakes, WideString());
          for (int64_t i = 1; i <= n; ++i) fakes->AppendChild(names::kFake, IntToStrW(i));
        }
      },
      [&] {
        // Booked before the logging, so the time spent writing the log isn't counted.
        AddToLastBooking(FStatistics.StandardParamsStats, start);
        FService.LogError(u"TXMLService.CreateDocument.AppendTavrik_Params - Name=" + FName);
      });
  AddToLastBooking(FStatistics.StandardParamsStats, start);
}

// Works in three stages: refresh what comes from the configuration, gather all element texts in
// FParams.Elements, then write them. The container isn't touched before the last stage, so a
// failure while reading leaves it unchanged, and no context is read while the elements are being
// written.
void TXMLServiceOutput::InsertTavrik_Params(IXMLCursor* Container) {
  AddFailureContext(
      [&] {
        const TStandardNames& names = StandardNames();
        TStandardParamsCache& cache = FParams;
        TComPtr<IXMLRequest2> request = FService.Request2();
        TComPtr<IXMLContext> context = request->GetContext();
        // The request's own context is asked directly, each name hashed once
        // for the process.
        TXMLContext* direct = RequestContextOf(context.get());
        cache.Count = 0;
        // The reference is good until the next slot call, which may grow the vector. The string
        // still holds an earlier request's text, so the caller must assign it.
        auto slot = [&](const xml::ElementName& name) -> std::string& {
          if (cache.Count == cache.Elements.size()) cache.Elements.emplace_back();
          TStandardParamsCache::TElement& element = cache.Elements[cache.Count++];
          element.Name = &name;
          return element.Text;
        };
        auto add = [&](const xml::ElementName& name, std::u16string_view value) { AssignUtf8(slot(name), value); };
        auto addUtf8 = [&](const xml::ElementName& name, const std::string& value) { slot(name) = value; };
        // The value of a name in cache.Value.
        auto read = [&](const TContextKey& key) -> const WideString& {
          // The result refers to the shared buffer and is overwritten by the next read; use or
          // copy it before reading another name.
          bool client = false;
          if (!direct) cache.Value = context->GetValue(WideString(key.Name()));
          else if (!direct->Find(key, cache.Value, client)) cache.Value.clear();
          return cache.Value;
        };
        auto contextValue = [&](const TStandardName& name) { add(name.Element, read(name.Key)); };

        // ---- what the configuration gives, made again when it changed ----
        // One cast for both views when the application is a server's.
        IXMLServiceApplication* app = XMLServiceApplication();
        IXMLGramApplication* application = app ? app : XMLGramApplication();
        IXMLContext* initParams = application ? application->LastingInitParams() : nullptr;
        // Keeps a reference for the rest of the function when the parameters had to be fetched,
        // because initParams itself is a plain pointer that owns nothing.
        TComPtr<IXMLContext> heldParams;
        if (application && !initParams) {
          heldParams = application->GetInitParams();
          initParams = heldParams.get();
        }
        // The values are later picked by position: 0 is the instance name, 1 the portal, 2 the
        // JavaScript error setting and 3 to 6 the product names. A change to the Init list must be
        // carried through to those indexes.
        static_assert(TStandardParamsCache::kInitCount == 7);
        for (int i = 0; i < TStandardParamsCache::kInitCount; ++i) {
          const TStandardName& name = *names.Init[i];
          WideString v = initParams ? ContextValue(initParams, name.Key) : WideString();
          if (cache.Known && v == cache.Init[i]) continue;
          // The value is kept as read, without the slash the portal may get below; otherwise the
          // comparison would fail at the next request and the text be made again every time.
          cache.Init[i] = std::move(v);
          if (&name == &names.Portal) {
            WideString portal = cache.Init[i];
            cache.AbsolutePortal = portal.find(u"://") != WideString::npos;
            if (cache.AbsolutePortal && (portal.empty() || portal.back() != u'/')) portal += u'/';
            cache.InitUtf8[i] = WideToUtf8(portal);
          } else {
            cache.InitUtf8[i] = WideToUtf8(cache.Init[i]);
          }
        }
        // The module name and FName are references to values the service owns, so they are
        // compared by content at each request.
        if (!cache.Known || cache.ModuleName != FSettings.ModuleName) {
          cache.ModuleName = FSettings.ModuleName;
          cache.ModuleNameUtf8 = WideToUtf8(cache.ModuleName);
        }
        if (!cache.Known || cache.Action != FName) {
          cache.Action = FName;
          cache.ActionUtf8 = WideToUtf8(cache.Action);
        }
        const TWideStrings& inputs = FSettings.InputParams;
        // The order counts as well as the names, since the keys and navigation flags are found by
        // index and the query is joined in this order.
        bool sameInputs = cache.Known && int(cache.InputNames.size()) == inputs.Count();
        for (int i = 0; sameInputs && i < inputs.Count(); ++i) sameInputs = cache.InputNames[i] == inputs[i];
        if (!sameInputs) {
          // Cleared before the names are replaced, because the keys view the old strings.
          cache.InputKeys.clear();
          cache.InputNavigation.clear();
          cache.InputNames.assign(size_t(inputs.Count()), WideString());
          for (int i = 0; i < inputs.Count(); ++i) cache.InputNames[i] = inputs[i];
          // The keys hold views of the names: made once the list is complete.
          for (const WideString& name : cache.InputNames) {
            cache.InputKeys.emplace_back(name);
            // Paging and search values stay out of the navigation parameters: a name like
            // Orders_StartingRow, in any case, still appears in the input parameters but not
            // there.
            cache.InputNavigation.push_back(UpperW(name).find(u"_STARTINGROW") == WideString::npos &&
                                            !SameTextW(name, names::kSEARCHSTRING));
          }
        }
        // Set once everything compared against it has been made, so a first request that fails
        // earlier makes all of it again. The group names need no flag, as KeepNames compares them
        // itself.
        cache.Known = true;
        if (app) {
          KeepNames(app->GetSecurityGroupNames(), cache.Groups, cache.GroupElements, cache.GroupKeys);
        }

        // ---- the request's values, in the order they are written ----
        {
          // Taken once, so the fields compared and the text formatted describe the same moment.
          const TDateTime now = Now();
          const TFormatSettings& format = FormatSettings();
          int fields[6], msec = 0;
          DecodeDate(now, fields[0], fields[1], fields[2]);
          DecodeTime(now, fields[3], fields[4], fields[5], msec);
          // Requests within the same second share one text. The fields start at -1, which no date
          // gives, so the first request formats. The separators are compared too, because the
          // format replaces "/" and ":" with those of the locale.
          if (!std::equal(fields, fields + 6, cache.DateFields) || cache.DateSeparators[0] != format.DateSeparator ||
              cache.DateSeparators[1] != format.TimeSeparator) {
            cache.DateUtf8 = WideToUtf8(FormatDateTime(u"yyyy/mm/dd hh:nn:ss", now, format));
            // Recorded after the formatting has succeeded, so a failure there doesn't leave an old
            // text marked as current.
            std::copy(fields, fields + 6, cache.DateFields);
            cache.DateSeparators[0] = format.DateSeparator;
            cache.DateSeparators[1] = format.TimeSeparator;
          }
          addUtf8(names.Date.Element, cache.DateUtf8);
        }
        slot(names.RequestNo.Element) = std::to_string(request->GetRequestNo());
        addUtf8(names.XMLModule.Element, cache.ModuleNameUtf8);
        addUtf8(names.Action.Element, cache.ActionUtf8);
        WideString browser, version;
        BrowserOf(read(names.UserAgent.Key), browser, version);
        if (!browser.empty()) add(names.NavigatorName.Element, browser);
        if (!version.empty()) add(names.NavigatorVersion.Element, version);
        addUtf8(names.InstanceName.Element, cache.InitUtf8[0]);
        for (const TStandardName& name : names.Server) contextValue(name);

        // Two joins of the same values: query takes them as they are, navigation encodes them for
        // a URL. With A as "1" and B as "x y" they are "A=1&B=x y" and "A=1&B=x+y".
        WideString query, navigation;
        for (size_t i = 0; i < cache.InputNames.size(); ++i) {
          const WideString& name = cache.InputNames[i];
          // Empty names are skipped here and not dropped from the list, which keeps the keys and
          // flags in step with it.
          if (name.empty()) continue;
          const WideString& v = direct ? read(cache.InputKeys[i]) : (cache.Value = context->GetValue(name));
          if (v.empty()) continue;
          if (!query.empty()) query += u'&';
          query += name;
          query += u'=';
          query += v;
          if (!cache.InputNavigation[i]) continue;
          if (!navigation.empty()) navigation += u'&';
          navigation += name;
          navigation += u'=';
          navigation += EncodeQueryValue(v);
        }
        add(names.InputParams.Element, query);
        // The joined text also goes into the request's context, even when empty, so later readers
        // there find this request's value and not an earlier one.
        if (direct) direct->Set(names.InputParams.Key, query);
        else context->SetValue(names::kInputParams, query);
        add(names.NavigationParams.Element, navigation);

        addUtf8(names.AbsolutePortal.Element, cache.AbsolutePortal ? std::string("1") : std::string("0"));
        addUtf8(names.Portal.Element, cache.InitUtf8[1]);
        contextValue(names.Skin);
        contextValue(names.Pictos);
        addUtf8(names.TrapJavascriptError.Element, cache.InitUtf8[2]);
        for (const TStandardName& name : names.Display) contextValue(name);
        // A margin that isn't set gets no element, unlike the other context values here, which are
        // written with an empty text.
        for (const TStandardName& name : names.Margins)
          if (const WideString& v = read(name.Key); !v.empty()) add(name.Element, v);
        contextValue(names.ReadOnly);
        contextValue(names.Culture);
        add(names.Language.Element, UpperW(read(names.Language.Key)));
        for (const TStandardName& name : names.User) contextValue(name);
        // Tested again because the cache may still hold groups from an earlier request. Each group
        // gets an element, empty when the context has no value for it.
        if (app)
          for (size_t i = 0; i < cache.Groups.size(); ++i) {
            const WideString& v =
                direct ? read(cache.GroupKeys[i]) : (cache.Value = context->GetValue(cache.Groups[i]));
            add(cache.GroupElements[i], v);
          }
        // Product[0] to Product[3] stand at positions 3 to 6 of the init list, hence the offset.
        for (int i = 0; i < 4; ++i) addUtf8(names.Product[i].Element, cache.InitUtf8[3 + i]);

        // ---- written under one hold of the document's lock ----
        xml::Node parent;
        if (TComPtr<IXMLCursorNodes> nodes; Supports(Container, nodes)) parent = nodes->GetNode();
        if (parent) {
          // Adds a new Tavrik_Params element without looking for an existing one;
          // AppendTavrik_Params is the method that looks for it later.
          xml::TextElementWriter writer(parent, names.Params.Element);
          for (size_t i = 0; i < cache.Count; ++i) writer.Append(*cache.Elements[i].Name, cache.Elements[i].Text);
        } else {
          TComPtr<IXMLCursor> params = Container->AppendChild(names::kParams, WideString());
          for (size_t i = 0; i < cache.Count; ++i)
            params->AppendChild(Utf8ToWide(cache.Elements[i].Name->Utf8()), Utf8ToWide(cache.Elements[i].Text));
        }
      },
      [&] { FService.LogError(u"TXMLService.CreateDocument.InsertTavrik_Params - Name=" + FName); });
}
