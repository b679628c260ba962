// The request as an XML element "Request", its snapshot file, the log
// document and the error document.
//
// Two forms of one element. What people see (InternalSaveToXML: the
// administration module's request dump and display) has its secrets
// masked: the value of every secret name (passwords, session values, the
// supervisor pair, the hidden parameters) becomes the mask, and secrets
// inside other values are masked too. The snapshot file (SaveToFile: the
// queue's file of a request that runs later) keeps the request whole, since
// it must run as it was, session and all; it is written for this user only
// (mode 0600), to a temporary file renamed over the target. Reading back
// takes every item as written. The names of client-supplied context values
// travel in the Context element's "ClientSupplied" attribute, so a request
// read back from a file still treats them as the client's.
#include "foundation/Errors.h"
#include "foundation/Files.h"
#include "foundation/Secrets.h"
#include "foundation/XMLCursor.h"
#include "foundation/XMLHelpers.h"
#include "foundation/XMLRequest.h"
#include "foundation/XMLUtils.h"
#include "platform/win/Escape.h"
#include "platform/win/Locale.h"
#include "platform/win/WideText.h"

namespace {

// The items of a comma text, parsed by the list's rules but without the
// list's pass through the 8-bit code page: a snapshot must give back every
// character it was given.
void ParseCommaItems(const WideString& text, TWideStrings& list) {
  list.Clear();
  auto blank = [](char16_t c) { return c >= 1 && c <= 32; };
  const size_t n = text.size();
  size_t p = 0;
  auto atEnd = [&] { return p >= n || text[p] == 0; };
  while (p < n && blank(text[p])) ++p;
  while (!atEnd()) {
    WideString item;
    if (text[p] == u'"') {
      size_t position = p + 1;
      item = WideExtractQuotedStr(text, u'"', position);
      p = position - 1;
    } else {
      size_t start = p;
      while (p < n && text[p] > 32 && text[p] != u',') ++p;
      item = text.substr(start, p - start);
    }
    list.Add(item);
    while (p < n && blank(text[p])) ++p;
    if (p < n && text[p] == u',') {
      if (p + 1 == n || text[p + 1] == 0) list.Add(WideString());
      do {
        ++p;
      } while (p < n && blank(text[p]));
    }
  }
}

// Name=Value items of a comma text with secret values masked.
WideString MaskedCommaText(const WideString& commaText) {
  TWideStrings list;
  ParseCommaItems(commaText, list);
  const auto& hidden = CurrentHiddenNames();
  for (int i = 0; i < list.GetCount(); ++i) {
    WideString name = list.GetName(i);
    if (!name.empty() && IsSecretName(name, hidden))
      list.Put(i, name + list.NameValueSeparator() + WideString(kSecretMask));
    else list.Put(i, MaskSecrets(list.Get(i), hidden));
  }
  return list.GetCommaText();
}

// Name=Value items into a map (an item without a separator: the whole text, empty value).
void ReadCommaText(const WideString& commaText, TXMLHashMap& map) {
  TWideStrings list;
  ParseCommaItems(commaText, list);
  for (int i = 0; i < list.GetCount(); ++i) {
    WideString name = list.GetName(i);
    if (name.empty() && list.Get(i).find(list.NameValueSeparator()) == WideString::npos)
      map.SetValue(list.Get(i), WideString());
    else map.SetValue(name, list.GetValueFromIndex(i));
  }
}

bool ReadsAsOne(const WideString& text) {
  int64_t v = 0;
  return TryStrToInt64W(text, v) && v == 1;
}

WideString SnapshotTimeFormat() {
  const TFormatSettings& fs = FormatSettings();
  return fs.ShortDateFormat + u" " + fs.LongTimeFormat;
}

// A date and time in the process settings' short date and long time
// formats (the form the snapshot writes): the numbers in the order of the
// date format's d, m and y, then hours, minutes and seconds. False when the
// text holds no valid date.
bool TryReadSnapshotTime(const WideString& text, TDateTime& out) {
  const TFormatSettings& fs = FormatSettings();
  std::vector<int> numbers;
  for (size_t i = 0; i < text.size();) {
    if (text[i] >= u'0' && text[i] <= u'9') {
      int64_t v = 0;
      size_t start = i;
      while (i < text.size() && text[i] >= u'0' && text[i] <= u'9' && i - start < 9) v = v * 10 + (text[i++] - u'0');
      numbers.push_back(int(v));
    } else {
      ++i;
    }
  }
  if (numbers.size() < 3) return false;
  int order[3] = {0, 0, 0};  // positions of day, month, year among the first three numbers
  int next = 0;
  bool seen[3] = {false, false, false};
  for (char16_t c : UpperW(fs.ShortDateFormat)) {
    int k = c == u'D' ? 0 : c == u'M' ? 1 : c == u'Y' ? 2 : -1;
    if (k < 0 || seen[k]) continue;
    seen[k] = true;
    order[k] = next++;
  }
  if (next != 3) return false;
  int day = numbers[order[0]], month = numbers[order[1]], year = numbers[order[2]];
  if (year < 100) year += year < fs.TwoDigitYearCenturyWindow ? 2000 : 1900;
  int hour = numbers.size() > 3 ? numbers[3] : 0;
  int minute = numbers.size() > 4 ? numbers[4] : 0;
  int second = numbers.size() > 5 ? numbers[5] : 0;
  if (!fs.TimePMString.empty() && text.find(fs.TimePMString) != WideString::npos && hour < 12) hour += 12;
  if (!fs.TimeAMString.empty() && text.find(fs.TimeAMString) != WideString::npos && hour == 12) hour = 0;
  TDateTime date = 0, time = 0;
  if (!TryEncodeDate(year, month, day, date) || !TryEncodeTime(hour, minute, second, 0, time)) return false;
  out = ComposeDateTime(date, time);
  return true;
}

}  // namespace

WideString FormatErrorDocument(const WideString& code, const WideString& message) {
  return u"<Error><Code>" + EscapeXmlText(code) + u"</Code><Message><![CDATA[" + EscapeCDATA(message) +
         u"]]></Message></Error>";
}

void TXMLRequest::InternalSaveToXML(IXMLCursor* Cursor) { SaveRequestElement(Cursor, true); }

void TXMLRequest::SaveRequestElement(IXMLCursor* Cursor, bool masked) {
  // Masked: secrets as the mask; else every text as it is.
  auto commaText = [masked](const WideString& text) { return masked ? MaskedCommaText(text) : text; };
  auto plain = [masked](const WideString& text) { return masked ? MaskSecrets(text, CurrentHiddenNames()) : text; };
  auto work = [&] {
    if (!Cursor) throw Exception(u"Cursor is nil");
    TComPtr<IXMLCursor> node = Cursor->AppendChild(u"Request", WideString());
    auto add = [&](const char16_t* name, const WideString& text) { return node->AppendChild(name, text); };
    add(u"Action", FAction);
    add(u"Async", FAsync ? u"1" : u"0");
    add(u"CallStack", commaText(FStacks.CallStack().GetCommaText()));
    if (TComPtr<IXMLContext2> global = ContextObject().GetGlobalParams())
      add(u"GlobalParams", commaText(global->GetCommaText()));
    if (TComPtr<IXMLContext2> profile = ContextObject().GetProfile())
      add(u"Profile", commaText(profile->GetCommaText()));
    TComPtr<IXMLCursor> context = add(u"Context", commaText(ContextObject().GetCommaText()));
    TWideStrings marked;
    TXMLHashMap& own = ContextObject().Own();
    for (int32_t i = 0; i < own.GetCount(); ++i)
      if (own.IsClientSuppliedByIndex(i)) marked.Add(own.GetName(i));
    if (marked.GetCount() > 0) context->SetAttribute(u"ClientSupplied", marked.GetCommaText());
    add(u"Cookies", commaText(FContext.Cookies().GetCommaText()));
    add(u"EntryContext", plain(FContext.EntryContext()));
    add(u"ErrorCode", FStacks.ErrorCode());
    add(u"HTTPFields", commaText(FContext.HTTPFields().GetCommaText()));
    add(u"Killed", IsKilled() ? u"1" : u"0");
    if (const TWideStrings* errors = FStacks.LogErrors()) {
      TWideStrings log;
      for (int i = 0; i < errors->GetCount(); ++i) log.Add(plain(errors->Get(i)));
      add(u"LogErrors", log.GetCommaText());
    }
    add(u"MaxWaitingTime", IntToStrW(FTiming.MaxWaitingTime));
    add(u"RequestNo", IntToStrW(FTiming.RequestNo));
    add(u"RemoteHost", FIdentity.RemoteHost());
    add(u"StartTime", FormatDateTime(SnapshotTimeFormat(), FTiming.StartTime));
  };
  AddFailureContext(work, [] { ReRaiseCurrentWithContext(u"TXMLRequest.InternalSaveToXML"); });
}

void TXMLRequest::InternalLoadFromXML(IXMLCursor* Cursor) {
  auto work = [&] {
    if (!Cursor) throw Exception(u"Cursor is nil");
    auto text = [&](const char16_t* name) { return Cursor->GetValue(name); };
    FAction = text(u"Action");
    FAsync = ReadsAsOne(text(u"Async"));
    ParseCommaItems(text(u"CallStack"), FStacks.CallStack());
    TComPtr<TXMLHashMap> profile = MakeCom<TXMLHashMap>();
    ContextObject().SetProfile(profile.get());
    ReadCommaText(text(u"Profile"), *profile);
    TXMLHashMap& own = ContextObject().Own();
    own.Clear();
    ReadCommaText(text(u"Context"), own);
    TWideStrings marked;
    ParseCommaItems(text(u"Context/@ClientSupplied"), marked);
    for (int i = 0; i < marked.GetCount(); ++i) {
      const WideString& name = marked.Get(i);
      if (own.IndexOf(name) >= 0) own.SetClientValue(name, own.GetValue(name));
    }
    ParseCommaItems(text(u"Cookies"), FContext.Cookies());
    FContext.SetEntryContext(text(u"EntryContext"));
    FStacks.SetErrorCode(text(u"ErrorCode"));
    ParseCommaItems(text(u"HTTPFields"), FContext.HTTPFields());
    FKilled.store(ReadsAsOne(text(u"Killed")), std::memory_order_release);
    WideString log = text(u"LogErrors");
    if (!log.empty()) ParseCommaItems(log, FStacks.ObtainLogErrors());
    int64_t wait = 0;
    FTiming.MaxWaitingTime =
        TryStrToInt64W(text(u"MaxWaitingTime"), wait) && wait >= INT32_MIN && wait <= INT32_MAX ? int32_t(wait) : 2000;
    FIdentity.SetRemoteHost(text(u"RemoteHost"));
    TDateTime start = 0;
    FTiming.StartTime = TryReadSnapshotTime(text(u"StartTime"), start) ? start : 0;
  };
  AddFailureContext(work, [] { ReRaiseCurrentWithContext(u"TXMLRequest.InternalLoadFromXML"); });
}

void TXMLRequest::SaveToFile(const WideString& FileName) {
  TComPtr<TXMLCursor> cursor = MakeCom<TXMLCursor>();
  SaveRequestElement(cursor.get(), false);
  SavePrivateXMLToFile(cursor->GetXML(), FileName);
}

void TXMLRequest::LoadFromFile(const WideString& FileName) {
  TComPtr<TXMLCursor> cursor = MakeCom<TXMLCursor>();
  cursor->Load(FileName);
  InternalLoadFromXML(cursor.get());
}

WideString TXMLRequest::GetLogItems() {
  WideString items;
  if (const TWideStrings* errors = FStacks.LogErrors())
    for (int i = 0; i < errors->GetCount(); ++i)
      items += u"<LogItem><![CDATA[" + EscapeCDATA(CutDumpedValue(MaskSecrets(errors->Get(i), CurrentHiddenNames()))) +
               u"]]></LogItem>";
  return u"<Date>" + FormatDateTime(u"yyyy/mm/dd hh:nn:ss", Now()) + u"</Date><LogItems>" + items + u"</LogItems>";
}
