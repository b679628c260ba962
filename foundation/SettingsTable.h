// The settings the server reads itself, in one table: each init parameter
// (InitParams/Param), each element of WebHost and each Param of a data
// source, with its type, its default, the range or the values it takes,
// what a bad value does, and the section of docs/reference.md that
// documents it. The table drives the reading of the main configuration
// (ParseServerSettings, foundation/SettingsReading.h, once at the start), the configuration check (the
// elements of WebHost) and the reference's own test (every row of the
// reference's settings tables is a row here, and the other way round).
//
// What the parse yields is a TServerSettings: typed values, read once,
// shared (shared_ptr<const>) and never changed; request code reads its
// fields instead of parsing text at each use. An application's own init
// parameters (not in the table) stay texts in the application's InitParams,
// where scripts read them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/com/StdXML.h"
#include "platform/win/Text.h"

// Where a setting is given.
enum class TSettingPlace {
  InitParam,       // InitParams/Param: Name, Value
  WebHost,         // an element of WebHost
  DataSourceParam  // a Param of a DataSource's Params
};

enum class TSettingType {
  Flag,          // "0" or "1"
  Number,        // a whole number in [Low, High]
  Milliseconds,  // a whole number of ms in [Low, High]
  Seconds,       // a whole number of s in [Low, High]
  Text,
  Path,         // a file or folder
  Enum,         // one of Values (without regard to case)
  AddressList,  // addresses and CIDR ranges, checked by the host that uses them
};

struct TSettingInfo {
  std::u16string_view Name;
  TSettingPlace Place = TSettingPlace::InitParam;
  TSettingType Type = TSettingType::Text;
  // What an absent or blank value reads as (a text, as the setting is
  // written); empty: none.
  std::u16string_view Default;
  int64_t Low = 0, High = 0;  // numbers
  // Enum: the values taken, separated by "|" (the empty value is the
  // default's).
  std::u16string_view Values;
  // A bad value (no number, out of range, no value of the enum) of a
  // setting with a fallback reads as Fallback, with a warning naming the
  // file and line; without one it fails the start.
  std::optional<std::u16string_view> Fallback;
  // The section of docs/reference.md that documents the setting; for a
  // data source's Param, the Middleware of its row ("all" for every one).
  std::u16string_view Section;
};

// Every setting, in the order of the reference.
std::span<const TSettingInfo> SettingsTable();
// The row of Name given at Place (names compared without regard to case),
// or nullptr; of a data source's Params, the first of that name.
const TSettingInfo* FindSetting(std::u16string_view Name, TSettingPlace Place = TSettingPlace::InitParam);
// The WebHost elements of the table, as the configuration check knows them.
std::vector<WideString> WebHostElementNames();

enum class TSecurityLevel { Anonymous, Global, Guest, None };
enum class TLoginRedirect { SameRequest, Server, Client };

// The typed settings of one reading of the main configuration. The numbers
// are in the units their settings are written in; an absent setting holds
// the table's default.
struct TServerSettings {
  // Init parameters.
  bool GZIP = false;
  int64_t GZIPCompression = 3;
  int64_t MaxLogDirSize = 64 << 20;
  bool LogRequest = false, LogRequestParams = false;
  bool SaveEventLog = true, SaveEventLogNT = false;
  bool Development = false;
  TSecurityLevel SecurityLevel = TSecurityLevel::Anonymous;
  int64_t LoginTimeOutMinutes = 720;
  // The login throttle's own (5, 1 s, 900 s) unless given.
  std::optional<int64_t> LoginFreeFailures;
  std::optional<int64_t> LoginFirstDelaySeconds, LoginMaxDelaySeconds;
  bool AllowFileUpload = false, FileUploadCreateUserDir = false;
  int64_t UploadWaitMs = 1000, UploadProgressTimeoutMs = 1800000;
  bool AllowSendFile = false, SendFilePreload = false;
  bool AllowReplaySession = false;
  bool Design = false;
  bool PoolRedirect = false;
  TLoginRedirect Redirect = TLoginRedirect::SameRequest;
  int64_t HTML2PDFMaxRunning = 2;
  std::optional<int64_t> HTML2PDFMaxMemory;  // none: the converter's own
  std::optional<int64_t> ScriptTimeOutMs;    // none: the engine's own
  // The mail server (SMTP_*), the messenger (IM_*) and the directory
  // (LDAP_*): the texts as given (blanks kept), the numbers read; a number
  // not given is none (the client's own).
  WideString SMTPHost, SMTPUserName, SMTPPassword, SMTPHeloName, SMTPDNS;
  // A mail's default: the client takes "1" or "TRUE" (any case), the
  // instruction "1".
  WideString SMTPDirectMail;
  std::optional<int64_t> SMTPPort;
  std::optional<int64_t> SMTPReceiveTimeOutMs, SMTPMailTimeOutMs, SMTPRcptTimeOutMs;
  WideString IMHost, IMUserName, IMPassword, IMDALogin;
  std::optional<int64_t> IMPort;
  bool IMQuitSession = true;
  WideString LDAPSearchURL, LDAPUserURL, LDAPUserName, LDAPMembershipFilter, LDAPCACertFile;
  bool UseTavrikAction = false;
  std::optional<bool> UseActiveScript;  // none: script handlers on, no dispatch thread
  bool ForceCommit = true;
  bool DynamicDatabases = false;
  bool ThreadsAffinity = false;

  // WebHost (the numbers; the texts and files are read where they are
  // used, from the configuration).
  int64_t Port = 8080;
  int64_t GraceTime = 10, WaitingTime = 0;
  int64_t Workers = 0, HttpThreads = 0;
  int64_t MaxBodySize = int64_t(256) << 20, MaxFormSize = int64_t(4) << 20;
  int64_t MaxFields = 10000;
  int64_t ConnectionTimeout = 120, HeadTimeout = 30, BodyTimeout = 10;
  int64_t BodyDeadline = 30, MinBodyRate = 1024;
  int64_t MaxConnections = 0, MaxConnectionsPerAddress = 256;

  // Where each setting read was given (the file and the line of its
  // element), by its row; for the checks a user of a setting makes later
  // (the host's proxy list), so that they name the place too.
  struct TWhere {
    const TSettingInfo* Setting = nullptr;
    int32_t Line = 0;
  };
  WideString FileName;
  std::vector<TWhere> Given;
  // The line Setting was given on, 0 when it was not.
  int32_t LineOf(const TSettingInfo* Setting) const;
};

// The settings of a set of init parameters alone (an application set up
// without a configuration file, as tests do): bad values read as their
// fallback, else as their default, without a word.
std::shared_ptr<const TServerSettings> SettingsOfInitParams(IXMLContext* Params);

// The installed application's settings (IXMLApplicationServices::
// ServerSettings); the defaults without one.
const TServerSettings& CurrentSettings();
// The settings of a set of init parameters (a request's global
// parameters): the installed application's when they are its lasting init
// parameters, else read from them as they are (each set of values met on
// this thread read once and kept).
const TServerSettings& SettingsOfParams(IXMLContext* Params);

// How a setting is named in a problem: "the init parameter X", "the
// element WebHost/X".
WideString SettingLabel(const TSettingInfo& Setting);
