/*
 * Holds the table of known settings and reads configuration values against it, from the main
 * configuration document or from a context of parameters. A row gives a setting's name, place,
 * type, default, range and fallback, and its position is the index under which TReader keeps the
 * value. A reader starts filled with defaults, Take replaces them with what was given and notes
 * the problems, and Typed copies the result into a TServerSettings, so the Takes must come before
 * Typed. The Params of data sources are checked but not stored. The functions at the end choose
 * between the application's settings, settings kept per thread by their values, and plain
 * defaults.
 */
#include "foundation/SettingsTable.h"

#include "foundation/SettingsReading.h"

#include <algorithm>
#include <array>
#include <limits>

#include "foundation/ServerNames.h"
#include "foundation/ServerServices.h"
#include "foundation/XMLCursor.h"

namespace {

using P = TSettingPlace;
using T = TSettingType;

// Upper bounds for numeric rows. kDay counts seconds and kDayMs milliseconds, so a row must use
// the one that fits its type.
constexpr int64_t kInt32 = std::numeric_limits<int32_t>::max();
constexpr int64_t kDay = 86400;
constexpr int64_t kDayMs = 86400000;

// For these two places the section is a label that nothing here tests. For a data source's Param
// the section is the middleware, and CheckDataSourceParams does compare it.
constexpr std::u16string_view kInit = u"Init parameters";
constexpr std::u16string_view kWebHost = u"Main configuration (`XMLServer.xml`)";

// Sets what all rows share. Low, High, Values and Fallback keep their initial values from
// TSettingInfo until one of the builders below sets them.
constexpr TSettingInfo Row(std::u16string_view name, TSettingPlace place, TSettingType type, std::u16string_view def,
                           std::u16string_view section) {
  TSettingInfo row;
  row.Name = name;
  row.Place = place;
  row.Type = type;
  row.Default = def;
  row.Section = section;
  return row;
}
// A flag of the init parameters.
constexpr TSettingInfo Flag(std::u16string_view name, std::u16string_view def = u"0") {
  return Row(name, P::InitParam, T::Flag, def, kInit);
}
// A text (or file) of the init parameters.
constexpr TSettingInfo Text(std::u16string_view name, std::u16string_view def = u"", T type = T::Text) {
  return Row(name, P::InitParam, type, def, kInit);
}
// Good has no test for this type, so a path is taken as written, whether or not the file or folder
// exists.
constexpr TSettingInfo Path(std::u16string_view name, std::u16string_view def = u"") {
  return Text(name, def, T::Path);
}
// Both bounds are inclusive. The fallback decides what a bad value does: without one the default
// is used and the problem is fatal, with one the fallback is used and the problem is a warning.
// The two may differ: SMTP_ReceiveTimeOut has the default 1000, but a bad text reads as 2000.
constexpr TSettingInfo Number(std::u16string_view name, T type, std::u16string_view def, int64_t low, int64_t high,
                              std::optional<std::u16string_view> fallback = std::nullopt) {
  TSettingInfo row = Row(name, P::InitParam, type, def, kInit);
  row.Low = low;
  row.High = high;
  row.Fallback = fallback;
  return row;
}
// The values are separated by "|". An empty fallback is not the same as none: u"" makes a bad text
// read as blank with a warning, while nullopt makes it a fatal problem. The place and section are
// parameters for the sake of sslmode, an enum that belongs to a data source.
constexpr TSettingInfo Enum(std::u16string_view name, std::u16string_view values, std::u16string_view def = u"",
                            std::optional<std::u16string_view> fallback = std::nullopt,
                            TSettingPlace place = P::InitParam, std::u16string_view section = kInit) {
  TSettingInfo row = Row(name, place, T::Enum, def, section);
  row.Values = values;
  row.Fallback = fallback;
  return row;
}
// An element of WebHost.
constexpr TSettingInfo Host(std::u16string_view name, T type, std::u16string_view def = u"", int64_t low = 0,
                            int64_t high = 0) {
  // A numeric row must pass its bounds: with both left at 0, Good would accept nothing but 0. No
  // fallback is set, so a bad element is a fatal problem.
  TSettingInfo row = Row(name, P::WebHost, type, def, kWebHost);
  row.Low = low;
  row.High = high;
  return row;
}
// A Param of a data source of Middleware.
constexpr TSettingInfo Source(std::u16string_view middleware, std::u16string_view name, T type = T::Text,
                              std::u16string_view def = u"", int64_t low = 0, int64_t high = 0) {
  // The middleware goes into the section, where "all" makes the row apply to a data source of
  // whatever middleware. The same name may therefore stand under two of them, as the port does
  // with 5432 for PostgreSQL and 3306 for MySQL.
  TSettingInfo row = Row(name, P::DataSourceParam, type, def, middleware);
  row.Low = low;
  row.High = high;
  return row;
}

// A row's position is its index in TReader and in ParseServerSettings, and also the order in which
// problems of the main settings are reported. Within the init parameters and within WebHost a name
// must occur once, because FindSetting returns the first match. A default must be blank or a good
// value of its own row, or each new reader would report a problem before anything was given. A new
// setting that code is to read as a typed member also needs its line in Typed.
const auto kTable = std::to_array<TSettingInfo>({
    // ---- Init parameters -------------------------------------------------
    Text(names::kDefaultAction, u"Default"),
    Flag(names::kGZIP),
    Number(names::kGZIPCompression, T::Number, u"3", 0, 9),
    Text(names::kEncoding),
    Path(names::kLogDir),
    Number(names::kMaxLogDirSize, T::Number, u"67108864", 1, int64_t(1) << 50, u"67108864"),
    Flag(names::kLogRequest),
    Flag(names::kLogRequestParams),
    Flag(names::kSaveEventLog, u"1"),
    Flag(names::kSaveEventLogNT),
    Flag(names::kDevelopment),
    Path(names::kSecurityFile),
    Path(names::kByPassFile),
    // Any other text runs requests anonymously.
    Enum(names::kSecurityLevel, u"GLOBAL|GUEST|NONE|ANONYMOUS", u"", u""),
    Enum(names::kSecurityDirectory, u"XML|LDAP|WINNT"),
    Number(names::kLoginTimeOut, T::Number, u"720", 1, kInt32, u"720"),
    Number(names::kLoginFreeFailures, T::Number, u"5", 1, 1000000, u"5"),
    Number(names::kLoginFirstDelay, T::Seconds, u"1", 1, kDay, u"1"),
    Number(names::kLoginMaxDelay, T::Seconds, u"900", 1, kDay, u"900"),
    Text(names::kSessionDataSource),
    Text(names::kSupervisorEmail),
    Text(names::kSupervisorPassword),
    Path(names::kProfileDir),
    Path(names::kProfilesFile),
    Path(names::kProfileDefaultsFile),
    Path(names::kStatsDir),
    Path(names::kDefaultDataDir),
    Flag(names::kAllowFileUpload),
    Path(names::kFileUploadDir, u"Upload"),
    Flag(names::kFileUploadCreateUserDir),
    Number(names::kUploadWait, T::Milliseconds, u"1000", 0, kDayMs),
    Number(names::kUploadProgressTimeout, T::Milliseconds, u"1800000", 1, kDayMs),
    Flag(names::kAllowSendFile),
    Flag(names::kSendFilePreload),
    Path(names::kSendFileFolder, u"Files"),
    Flag(names::kAllowReplaySession),
    Flag(names::kDesign),
    Flag(names::kPoolRedirect),
    // Any other text runs the page in the same request.
    Enum(names::kRedirect, u"SERVER|CLIENT", u"", u""),
    Text(names::kBaseURL),
    Text(names::kCookiesPath),
    Text(names::kPortal),
    Text(names::kInstanceName),
    Text(names::kContactEmail),
    Path(names::kHTML2PDF),
    Text(names::kHTML2PDF_OPTIONS),
    Number(names::kHTML2PDF_MaxRunning, T::Number, u"2", 1, 1024),
    Number(names::kHTML2PDF_MaxMemory, T::Number, u"", 1, 1 << 20),
    Number(names::kScriptTimeOut, T::Milliseconds, u"10000", std::numeric_limits<int32_t>::min(), kInt32, u"30000"),
    Flag(names::kUseTavrik_Action),
    // Blank: script handlers on, without dispatch threads of their own.
    Enum(names::kUseActiveScript, u"0|1"),
    Flag(names::kForceCommit, u"1"),
    Flag(names::kDynamicDatabases),
    Flag(names::kThreadsAffinity),
    Flag(names::kDebug),
    Path(names::kDebugDir),
    Flag(names::kProfiler),
    Path(names::kProfilerDir),
    Flag(names::kEMLtoMHT),
    Text(u"SMTP_Host"),
    Number(u"SMTP_Port", T::Number, u"25", 1, 65535),
    Text(u"SMTP_UserName"),
    Text(u"SMTP_Password"),
    Text(u"SMTP_HeloName"),
    Text(u"SMTP_DirectMail"),
    Text(u"SMTP_DNS"),
    Number(u"SMTP_ReceiveTimeOut", T::Milliseconds, u"1000", 0, kDayMs, u"2000"),
    Number(u"SMTP_MailTimeOut", T::Milliseconds, u"", 0, kDayMs),
    Number(u"SMTP_RcptTimeOut", T::Milliseconds, u"", 0, kDayMs),
    Text(u"IM_Host"),
    Number(u"IM_Port", T::Number, u"1863", 1, 65535),
    Text(u"IM_UserName"),
    Text(u"IM_Password"),
    Text(u"IM_DALogin"),
    Flag(u"IM_QuitSession", u"1"),
    Text(u"LDAP_SearchURL"),
    Text(u"LDAP_UserURL"),
    Text(u"LDAP_UserName"),
    Text(u"LDAP_MembershipFilter"),
    Text(u"LDAP_UseSSL"),
    Path(u"LDAP_CACertFile"),
    Text(u"LDAP_UseEncryption"),
    Text(u"LDAP_NoAuthentication"),
    Text(u"LDAP_SecureAuthentication"),
    Text(u"LDAP_ReadOnlyServer"),
    Text(u"LDAP_FastBind"),
    Text(u"LDAP_UseSigning"),
    Text(u"LDAP_UseSealing"),
    Text(u"LDAP_UseDelegation"),
    Text(u"LDAP_ServerBind"),
    Text(u"WinNT_Domain"),
    Text(u"WinNT_AllowMultiDomain"),

    // ---- WebHost ---------------------------------------------------------
    Host(u"Address", T::Text, u"127.0.0.1"),
    Host(u"Port", T::Number, u"8080", 0, 65535),
    Host(u"ScriptName", T::Text),
    Host(u"DataFolder", T::Path),
    Host(u"UploadFolder", T::Path),
    Host(u"CertificateFile", T::Path),
    Host(u"KeyFile", T::Path),
    Host(u"GraceTime", T::Seconds, u"10", 0, 3600),
    Host(u"WaitingTime", T::Milliseconds, u"0", 0, 3600000),
    Host(u"Workers", T::Number, u"0", 0, 4096),
    Host(u"HttpThreads", T::Number, u"0", 0, 1024),
    Host(u"MaxBodySize", T::Number, u"268435456", 0, int64_t(1) << 40),
    Host(u"MaxFormSize", T::Number, u"4194304", 0, int64_t(1) << 40),
    Host(u"MaxFields", T::Number, u"10000", 1, 1 << 24),
    Host(u"ConnectionTimeout", T::Seconds, u"120", 0, kDay),
    Host(u"HeadTimeout", T::Seconds, u"30", 0, kDay),
    Host(u"BodyTimeout", T::Seconds, u"10", 0, kDay),
    Host(u"BodyDeadline", T::Seconds, u"30", 0, kDay),
    Host(u"MinBodyRate", T::Number, u"1024", 1, 1 << 30),
    Host(u"MaxConnections", T::Number, u"0", 0, 1 << 20),
    Host(u"MaxConnectionsPerAddress", T::Number, u"256", 0, 1 << 20),
    Host(u"AccessLog", T::Path),
    Host(u"TrustedProxies", T::AddressList),
    Host(u"HostName", T::Text),

    // ---- A data source's Params -----------------------------------------
    Source(u"all", u"CheckDuplicatedParams", T::Text, u"1"),
    Source(u"all", u"UseSystemTables"),
    Source(u"all", u"AssemblyName"),
    Source(u"ADO", u"ConnectionString"),
    Source(u"ADO", u"Provider"),
    Source(u"ADO", u"IsolationLevel"),
    Source(u"ADO", u"CommandTimeOut", T::Seconds, u"30", std::numeric_limits<int32_t>::min(), kInt32),
    Source(u"ADO", u"SQLFormat"),
    Source(u"ADO", u"ForcePlan", T::Flag),
    Source(u"ADO", u"NativeADO", T::Flag),
    Source(u"ADO", u"UseTableSchema"),      // "1" or "TRUE"
    Source(u"ADO", u"TransactionSupport"),  // "0", "FALSE" or "DISABLED": off
    Source(u"PostgreSQL", u"host"),
    Source(u"PostgreSQL", u"hostaddr"),
    Source(u"PostgreSQL", u"port", T::Number, u"5432", 1, 65535),
    Source(u"PostgreSQL", u"dbname"),
    Source(u"PostgreSQL", u"user"),
    Source(u"PostgreSQL", u"password"),
    Source(u"PostgreSQL", u"connect_timeout", T::Seconds, u"", 0, kDay),
    Source(u"PostgreSQL", u"options"),
    Enum(u"sslmode", u"disable|allow|prefer|require|verify-ca|verify-full", u"prefer", std::nullopt, P::DataSourceParam,
         u"PostgreSQL"),
    Source(u"PostgreSQL", u"requiressl"),
    Source(u"PostgreSQL", u"krbsrvname"),
    Source(u"PostgreSQL", u"service"),
    Source(u"MySQL", u"Host"),
    Source(u"MySQL", u"Port", T::Number, u"3306", 1, 65535),
    Source(u"MySQL", u"Database"),
    Source(u"MySQL", u"User"),
    Source(u"MySQL", u"Password"),
    Source(u"MySQL", u"ClientFlag"),
    // "0", "FALSE" or "DISABLED": no transactions.
    Source(u"MySQL", u"TransactionSupport"),
});

WideString Quoted(const WideString& text) { return u"\"" + text + u"\""; }

// The values an enum takes, as written in its row.
std::vector<WideString> EnumValues(const TSettingInfo& row) {
  std::vector<WideString> values;
  std::u16string_view rest = row.Values;
  // Cuts one value off the front per round. For "0|1" the first round finds the bar at 1, adds "0"
  // and leaves "1"; the second finds no bar, so substr takes the whole rest and the loop ends.
  while (!rest.empty()) {
    const size_t bar = rest.find(u'|');
    values.emplace_back(rest.substr(0, bar));
    rest = bar == std::u16string_view::npos ? std::u16string_view() : rest.substr(bar + 1);
  }
  return values;
}

// What the value of Row must be, for the messages.
WideString Expectation(const TSettingInfo& row) {
  switch (row.Type) {
    case T::Flag:
      return u"0 or 1";
    case T::Number:
    case T::Milliseconds:
    case T::Seconds:
      return u"a whole number from " + IntToStrW(row.Low) + u" to " + IntToStrW(row.High);
    case T::Enum: {
      // Joins the values as a sentence would: XML|LDAP|WINNT becomes "XML, LDAP or WINNT", and 0|1
      // becomes "0 or 1".
      WideString list;
      const std::vector<WideString> values = EnumValues(row);
      for (size_t i = 0; i < values.size(); ++i)
        list += (i == 0 ? u"" : i + 1 == values.size() ? u" or " : u", ") + values[i];
      return u"one of " + list;
    }
    // The remaining types accept any text in Good, so no message is made for them.
    default:
      return {};
  }
}

// Whether Text (not blank) is a good value of Row; Number gets a number's value.
bool Good(const TSettingInfo& row, const WideString& text, int64_t& number) {
  switch (row.Type) {
    case T::Flag:
      return text == u"0" || text == u"1";
    case T::Number:
    case T::Milliseconds:
    case T::Seconds:
      // The number may already have been written when the range test fails, so a caller may use it
      // only after a true result.
      return TryStrToInt64W(text, number) && number >= row.Low && number <= row.High;
    case T::Enum: {
      const std::vector<WideString> values = EnumValues(row);
      // The comparison is SameTextW, and the text is kept as the user wrote it. Code that later
      // picks a case by it must allow for the spelling, as Typed does with UpperW.
      return std::any_of(values.begin(), values.end(), [&](const WideString& v) { return SameTextW(v, text); });
    }
    default:
      return true;
  }
}

// One setting's value as read: its text (trimmed; the default's when it is
// absent or blank, or bad), and for a number its value.
struct TValue {
  WideString Text;
  WideString Raw;      // as given, blanks kept
  bool Given = false;  // not blank
  // Parsed from Text, not from Raw, so it can be the default's or the fallback's number. It is
  // empty for a type that is not numeric and for a numeric row whose text is blank.
  std::optional<int64_t> Number;
};

// Keeps one TValue per table row, in table order. The problems go to a list owned by the caller,
// which must outlive the reader; with nullptr bad values are still replaced, but silently.
class TReader {
 public:
  // Taking a blank for each row puts the defaults in place, so Of has a complete value even for
  // settings that are never given.
  TReader(const WideString& fileName, TConfigProblems* problems) : FFileName(fileName), FProblems(problems) {
    FValues.resize(kTable.size());
    for (size_t i = 0; i < kTable.size(); ++i) Take(i, WideString(), 0);
  }

  // Row's value given as Text on Line (0: unknown).
  void Take(size_t row, const WideString& given, int32_t line) {
    const TSettingInfo& info = kTable[row];
    // A value of blanks alone counts as absent and takes the default.
    WideString text = TrimW(given);
    if (text.empty()) text = WideString(info.Default);
    TValue value;
    int64_t number = 0;
    // A blank text can reach this test only when the default is blank too. It is accepted before
    // Good sees it, since Good would reject it for a number or an enum.
    if (text.empty() || Good(info, text, number)) {
      value.Text = text;
    } else if (info.Fallback) {
      value.Text = WideString(*info.Fallback);
      Problem(line,
              SettingLabel(info) + u" is " + Quoted(text) + u", which is not " + Expectation(info) + u": " +
                  (info.Fallback->empty() ? WideString(u"it reads as blank")
                                          : u"it reads as " + WideString(*info.Fallback)),
              false);
    } else {
      // The default keeps the settings usable after a fatal problem, so reading goes on and one
      // run can report several bad values.
      value.Text = WideString(info.Default);
      Problem(line, SettingLabel(info) + u" must be " + Expectation(info) + u", not " + Quoted(text), true);
    }
    // Parsed again from the text finally chosen, because Good saw the text before any replacement.
    // For SMTP_ReceiveTimeOut given as " abc ", Text becomes "2000" and Number 2000, while Raw
    // stays " abc " and Given is true.
    if (!value.Text.empty() && (info.Type == T::Number || info.Type == T::Milliseconds || info.Type == T::Seconds) &&
        TryStrToInt64W(value.Text, number))
      value.Number = number;
    // Tested on the original text, since the default may have filled the other one. A bad value
    // still counts as given.
    value.Given = !TrimW(given).empty();
    value.Raw = given;
    // A second Take of the same row replaces the value, but a problem reported by the first stays
    // in the list.
    FValues[row] = std::move(value);
  }

  // The name must be in the table under this place. FindSetting returns nullptr for an unknown
  // one, and the index made from that would be meaningless.
  const TValue& Of(std::u16string_view name, P place = P::InitParam) const {
    return FValues[size_t(FindSetting(name, place) - kTable.data())];
  }
  bool On(std::u16string_view name) const { return Of(name).Text == u"1"; }
  // A blank value gives 0, so where blank must differ from 0 the caller has to read
  // Of(name).Number instead.
  int64_t Number(std::u16string_view name, P place = P::InitParam) const { return Of(name, place).Number.value_or(0); }

  void Problem(int32_t line, const WideString& message, bool fatal) {
    if (FProblems) FProblems->push_back({FFileName, line, message, fatal});
  }

 private:
  WideString FFileName;
  TConfigProblems* FProblems;
  std::vector<TValue> FValues;
};

// The pointer must point into kTable itself, as the result of FindSetting does; a copy of a row
// has no index.
size_t RowOf(const TSettingInfo* info) { return size_t(info - kTable.data()); }

std::shared_ptr<TServerSettings> Typed(const TReader& r) {
  auto s = std::make_shared<TServerSettings>();
  s->GZIP = r.On(names::kGZIP);
  s->GZIPCompression = r.Number(names::kGZIPCompression);
  s->MaxLogDirSize = r.Number(names::kMaxLogDirSize);
  s->LogRequest = r.On(names::kLogRequest);
  s->LogRequestParams = r.On(names::kLogRequestParams);
  s->SaveEventLog = r.On(names::kSaveEventLog);
  s->SaveEventLogNT = r.On(names::kSaveEventLogNT);
  s->Development = r.On(names::kDevelopment);
  // Upper-cased so that the spelling "guest" still selects Guest. Blank, "ANONYMOUS" and the blank
  // fallback of a bad text all end at Anonymous.
  const WideString level = UpperW(r.Of(names::kSecurityLevel).Text);
  s->SecurityLevel = level == u"GLOBAL"  ? TSecurityLevel::Global
                     : level == u"GUEST" ? TSecurityLevel::Guest
                     : level == u"NONE"  ? TSecurityLevel::None
                                         : TSecurityLevel::Anonymous;
  s->LoginTimeOutMinutes = r.Number(names::kLoginTimeOut);
  // Returns nothing for an absent or blank setting, although the reader holds the default's
  // number, so that users of the settings can tell "not set" from a value. An absent SMTP_Port
  // gives nullopt, not 25. A bad value counts as given: the text "x" for IM_Port yields the
  // default 1863, and for SMTP_ReceiveTimeOut the fallback 2000.
  auto given = [&](std::u16string_view name) {
    const TValue& value = r.Of(name);
    return value.Given ? value.Number : std::nullopt;
  };
  s->LoginFreeFailures = given(names::kLoginFreeFailures);
  s->LoginFirstDelaySeconds = given(names::kLoginFirstDelay);
  s->LoginMaxDelaySeconds = given(names::kLoginMaxDelay);
  s->AllowFileUpload = r.On(names::kAllowFileUpload);
  s->FileUploadCreateUserDir = r.On(names::kFileUploadCreateUserDir);
  s->UploadWaitMs = r.Number(names::kUploadWait);
  s->UploadProgressTimeoutMs = r.Number(names::kUploadProgressTimeout);
  s->AllowSendFile = r.On(names::kAllowSendFile);
  s->SendFilePreload = r.On(names::kSendFilePreload);
  s->AllowReplaySession = r.On(names::kAllowReplaySession);
  s->Design = r.On(names::kDesign);
  s->PoolRedirect = r.On(names::kPoolRedirect);
  // As with the security level, blank and unknown texts share the last branch and run the page in
  // the same request.
  const WideString redirect = UpperW(r.Of(names::kRedirect).Text);
  s->Redirect = redirect == u"SERVER"   ? TLoginRedirect::Server
                : redirect == u"CLIENT" ? TLoginRedirect::Client
                                        : TLoginRedirect::SameRequest;
  s->HTML2PDFMaxRunning = r.Number(names::kHTML2PDF_MaxRunning);
  // The row's default is blank, so an absent limit stays empty without the test for given.
  s->HTML2PDFMaxMemory = r.Of(names::kHTML2PDF_MaxMemory).Number;
  s->ScriptTimeOutMs = given(names::kScriptTimeOut);
  // The text as it was handed to the reader, without trimming or default, so blanks at the ends of
  // a password survive.
  auto raw = [&](std::u16string_view name) { return r.Of(name).Raw; };
  s->SMTPHost = raw(u"SMTP_Host");
  s->SMTPUserName = raw(u"SMTP_UserName");
  s->SMTPPassword = raw(u"SMTP_Password");
  s->SMTPHeloName = raw(u"SMTP_HeloName");
  s->SMTPDNS = raw(u"SMTP_DNS");
  s->SMTPPort = given(u"SMTP_Port");
  s->SMTPDirectMail = raw(u"SMTP_DirectMail");
  s->SMTPReceiveTimeOutMs = given(u"SMTP_ReceiveTimeOut");
  s->SMTPMailTimeOutMs = given(u"SMTP_MailTimeOut");
  s->SMTPRcptTimeOutMs = given(u"SMTP_RcptTimeOut");
  s->IMHost = raw(u"IM_Host");
  s->IMUserName = raw(u"IM_UserName");
  s->IMPassword = raw(u"IM_Password");
  s->IMDALogin = raw(u"IM_DALogin");
  s->IMPort = given(u"IM_Port");
  s->IMQuitSession = r.On(u"IM_QuitSession");
  s->LDAPSearchURL = raw(u"LDAP_SearchURL");
  s->LDAPUserURL = raw(u"LDAP_UserURL");
  s->LDAPUserName = raw(u"LDAP_UserName");
  s->LDAPMembershipFilter = raw(u"LDAP_MembershipFilter");
  s->LDAPCACertFile = raw(u"LDAP_CACertFile");
  s->UseTavrikAction = r.On(names::kUseTavrik_Action);
  // Three states: a blank leaves the member at its initial value, "0" sets it to false and "1" to
  // true.
  if (const WideString& scripts = r.Of(names::kUseActiveScript).Text; !scripts.empty())
    s->UseActiveScript = scripts == u"1";
  s->ForceCommit = r.On(names::kForceCommit);
  s->DynamicDatabases = r.On(names::kDynamicDatabases);
  s->ThreadsAffinity = r.On(names::kThreadsAffinity);

  // The rows read through this have numeric defaults, so an absent element gives its default. A 0
  // here comes from the element or from the table, as with Workers.
  auto host = [&](std::u16string_view name) { return r.Number(name, P::WebHost); };
  s->Port = host(u"Port");
  s->GraceTime = host(u"GraceTime");
  s->WaitingTime = host(u"WaitingTime");
  s->Workers = host(u"Workers");
  s->HttpThreads = host(u"HttpThreads");
  s->MaxBodySize = host(u"MaxBodySize");
  s->MaxFormSize = host(u"MaxFormSize");
  s->MaxFields = host(u"MaxFields");
  s->ConnectionTimeout = host(u"ConnectionTimeout");
  s->HeadTimeout = host(u"HeadTimeout");
  s->BodyTimeout = host(u"BodyTimeout");
  s->BodyDeadline = host(u"BodyDeadline");
  s->MinBodyRate = host(u"MinBodyRate");
  s->MaxConnections = host(u"MaxConnections");
  s->MaxConnectionsPerAddress = host(u"MaxConnectionsPerAddress");
  return s;
}

// A data source's Params: the numbers and choices of the table must be
// good ones.
void CheckDataSourceParams(IXMLCursor* root, TReader& reader) {
  // Unlike the init parameters, where the last of a name counts, each Param is checked on its own,
  // so two bad ones of the same name give two problems.
  for (TComPtr<IXMLCursor> source = root->Select(u"DataSource"); !source->GetEOF(); source->Next()) {
    const WideString middleware = TrimW(source->GetValue(u"Middleware"));
    for (TComPtr<IXMLCursor> param = source->Select(u"Params/Param"); !param->GetEOF(); param->Next()) {
      const WideString name = TrimW(param->GetValue(u"Name"));
      const int32_t line = CursorLine(param.get());
      if (name.empty()) continue;  // the data source definitions report it
      // Goes through the rows itself because FindSetting does not look at the middleware: for a
      // MySQL "Port" it could return the PostgreSQL row. The section must be "all" or the source's
      // own middleware; a Param that matches no row is passed over.
      for (const TSettingInfo& row : kTable) {
        if (row.Place != P::DataSourceParam || !SameTextW(row.Name, name) ||
            !(row.Section == u"all" || SameTextW(row.Section, middleware)))
          continue;
        const WideString text = TrimW(param->GetValue(u"Value"));
        int64_t number = 0;
        // A blank value is accepted. A port of 70000 in a PostgreSQL source fails the range 1 to
        // 65535 and is reported as fatal; a fallback in the row would not be consulted here.
        if (!text.empty() && !Good(row, text, number))
          reader.Problem(line,
                         u"the Param " + WideString(row.Name) + u" of the data source " +
                             TrimW(source->GetValue(u"Name")) + u" must be " + Expectation(row) + u", not " +
                             Quoted(text),
                         true);
      }
    }
  }
}

}  // namespace

std::span<const TSettingInfo> SettingsTable() { return kTable; }

// The place is part of the key, so equal names in different places do not meet. For a data
// source's Param the first row of that name is returned, whatever its middleware. The pointer
// stays valid for the whole run and can be compared by identity.
const TSettingInfo* FindSetting(std::u16string_view Name, TSettingPlace Place) {
  for (const TSettingInfo& row : kTable)
    if (row.Place == Place && SameTextW(row.Name, Name)) return &row;
  return nullptr;
}

std::vector<WideString> WebHostElementNames() {
  std::vector<WideString> names;
  for (const TSettingInfo& row : kTable)
    if (row.Place == P::WebHost) names.emplace_back(row.Name);
  return names;
}

// Worded to stand inside a sentence, as in: the init parameter SMTP_Port must be a whole number
// from 1 to 65535, not "70000".
WideString SettingLabel(const TSettingInfo& Setting) {
  switch (Setting.Place) {
    case P::WebHost:
      return u"the element WebHost/" + WideString(Setting.Name);
    case P::DataSourceParam:
      return u"the data source Param " + WideString(Setting.Name);
    default:
      return u"the init parameter " + WideString(Setting.Name);
  }
}

// Compares addresses, not names, so the setting must come from FindSetting or SettingsTable. The
// result is 0 for a setting that was not given, and also where the line was unknown.
int32_t TServerSettings::LineOf(const TSettingInfo* Setting) const {
  for (const TWhere& where : Given)
    if (where.Setting == Setting) return where.Line;
  return 0;
}

TSettingsReading ParseServerSettings(IXMLCursor* Root, const WideString& FileName) {
  TSettingsReading reading;
  TReader reader(FileName, &reading.Problems);
  std::vector<TServerSettings::TWhere> given;
  TComPtr<IXMLCursor> root;
  // The absolute path finds the root element whether Root stands on the document or on an element
  // in it. With a null Root or an empty document the steps below are skipped and the settings are
  // the defaults.
  if (Root) root = Root->Select(u"/*");
  if (root && !root->GetEOF()) {
    // The last Param of a name counts.
    std::vector<std::pair<WideString, int32_t>> last(kTable.size());
    std::vector<bool> seen(kTable.size());
    // The values are collected first and judged afterwards, so an overridden value causes no
    // problem: with SMTP_Port given as 70000 and then as 25, only 25 reaches Take. Names that are
    // not in the table are ignored here.
    for (TComPtr<IXMLCursor> param = root->Select(u"InitParams/Param"); !param->GetEOF(); param->Next())
      if (const TSettingInfo* row = FindSetting(TrimW(param->GetValue(u"Name")))) {
        last[RowOf(row)] = {param->GetValue(u"Value"), CursorLine(param.get())};
        seen[RowOf(row)] = true;
      }
    for (TComPtr<IXMLCursor> host = root->Select(u"WebHost/*"); !host->GetEOF(); host->Next())
      if (const TSettingInfo* row = FindSetting(host->GetName(), P::WebHost)) {
        last[RowOf(row)] = {host->GetValue(u"."), CursorLine(host.get())};
        seen[RowOf(row)] = true;
      }
    // Runs in table order, so the problems come in that order and not in the document's.
    for (size_t i = 0; i < kTable.size(); ++i)
      if (seen[i]) {
        reader.Take(i, last[i].first, last[i].second);
        // A setting that is present but blank is recorded here with its line too, although
        // TValue's own Given is false for it.
        given.push_back({&kTable[i], last[i].second});
      }
    CheckDataSourceParams(root.get(), reader);
  }
  // Built even when problems were found, so Settings is not null; whoever calls must look at
  // Problems for fatal ones.
  std::shared_ptr<TServerSettings> settings = Typed(reader);
  settings->FileName = FileName;
  settings->Given = std::move(given);
  reading.Settings = std::move(settings);
  return reading;
}

// The reader serves only to report under FileName; the defaults it fills in are not used.
void CheckDataSourceSettings(IXMLCursor* Root, const WideString& FileName, TConfigProblems& Problems) {
  TReader reader(FileName, &Problems);
  TComPtr<IXMLCursor> root;
  if (Root) root = Root->Select(u"/*");
  if (root && !root->GetEOF()) CheckDataSourceParams(root.get(), reader);
}

// There is no problem list here, so a bad value is replaced by its fallback or default without a
// word. The WebHost members keep their defaults, and no file name or lines are recorded.
std::shared_ptr<const TServerSettings> SettingsOfInitParams(IXMLContext* Params) {
  TReader reader(WideString(), nullptr);
  if (Params)
    for (size_t i = 0; i < kTable.size(); ++i)
      if (kTable[i].Place == P::InitParam) {
        const WideString value = Params->GetValue(WideString(kTable[i].Name));
        // A value of blanks alone still goes to Take, which keeps it in Raw while treating the
        // setting as not given.
        if (!value.empty()) reader.Take(i, value, 0);
      }
  return Typed(reader);
}

namespace {

// The settings of Params as they are: each set of values met on this
// thread is kept, so that what a caller was given stays valid.
const TServerSettings& SettingsAsTheyAre(IXMLContext* params) {
  // The key joins the init parameters in table order. The separator after each value keeps "ab"
  // followed by a blank apart from "a" followed by "b". Building it reads all these parameters at
  // each call, which is how a changed value is noticed.
  WideString key;
  if (params)
    for (const TSettingInfo& row : kTable)
      if (row.Place == P::InitParam) key += params->GetValue(WideString(row.Name)) + u'\x01';
  // Being per thread, the list needs no lock, but a reference from it must not be used after its
  // thread ends. The settings sit behind shared_ptr so that they stay at their address when the
  // vector grows. Entries are not removed, since a caller may still hold a reference to one.
  thread_local std::vector<std::pair<WideString, std::shared_ptr<const TServerSettings>>> seen;
  for (const auto& [values, settings] : seen)
    if (values == key) return *settings;
  seen.emplace_back(key, SettingsOfInitParams(params));
  return *seen.back().second;
}

}  // namespace

const TServerSettings& IXMLApplicationServices::ServerSettings() {
  // The lasting parameters are preferred because they need no reference count. Otherwise held
  // keeps the context alive while it is read; the settings returned do not depend on it
  // afterwards.
  IXMLContext* params = LastingInitParams();
  TComPtr<IXMLContext> held;
  if (!params) {
    held = GetInitParams();
    params = held.get();
  }
  return SettingsAsTheyAre(params);
}

const TServerSettings& SettingsOfParams(IXMLContext* Params) {
  IXMLApplicationServices* application = XMLApplicationServices();
  // Parameters that are the application's own lasting object get the application's answer, which
  // an override may have ready without reading them again. Other contexts, and nullptr, are read
  // as they are.
  if (application && Params && application->LastingInitParams() == Params) return application->ServerSettings();
  return SettingsAsTheyAre(Params);
}

const TServerSettings& CurrentSettings() {
  if (IXMLApplicationServices* application = XMLApplicationServices()) return application->ServerSettings();
  // Made once, at the first call without an application, and then shared by all threads, which may
  // only read it.
  static const std::shared_ptr<const TServerSettings> defaults = SettingsOfInitParams(nullptr);
  return *defaults;
}
