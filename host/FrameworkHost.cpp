#include "host/FrameworkHost.h"

#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "app_server/XMLApp.h"
#include "app_server/XMLCollectionConfig.h"
#include "app_server/XMLComponent.h"
#include "app_server/XMLConfigCheck.h"
#include "data_access/DacOwnConnection.h"
#include "data_access/DataSourceDefinition.h"
#include "foundation/Errors.h"
#include "foundation/Files.h"
#include "foundation/HostName.h"
#include "foundation/Process.h"
#include "foundation/ServerNames.h"
#include "foundation/SettingsReading.h"
#include "foundation/Stats.h"
#include "foundation/Trace.h"
#include "foundation/XMLContext.h"
#include "foundation/XMLCursor.h"
#include "foundation/XMLHelpers.h"
#include "foundation/XMLRequest.h"
#include "host/ApplicationDispatcher.h"
#include "modules/StandardModules.h"
#include "net/XMLHTTP.h"
#include "platform/win/Kernel.h"
#include "platform/win/Locale.h"
#include "platform/win/Paths.h"
#include "platform/xml/Xslt.h"
#include "script_engine/TavrikGenID.h"
#include "script_engine/XMLGram.h"

namespace host {

namespace {

// The module classes of the program, in registration order (the order
// collections create their modules in).
std::vector<TModuleClass> ProgramModuleClasses() { return StandardModuleClasses(); }

std::string FolderOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string AbsolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char buffer[4096];
  std::string cwd = ::getcwd(buffer, sizeof buffer) ? buffer : ".";
  return cwd + "/" + path;
}

// The text of the element at Path below the configuration's root.
WideString ConfigValue(IXMLCursor* root, const WideString& path) { return TrimW(root->GetValue(path)); }

// A whole number of the configuration; Fallback when absent, and a failure
// naming the element when it is no number in [Low, High]. (The WebHost
// settings and the init parameters are read through the settings table.)
int64_t ConfigNumber(IXMLCursor* root, const WideString& path, int64_t fallback, int64_t low, int64_t high) {
  WideString text = ConfigValue(root, path);
  if (text.empty()) return fallback;
  int64_t value = 0;
  if (!TryStrToInt64W(text, value) || value < low || value > high)
    throw EHostError(u"The element " + path + u" must be a whole number from " + IntToStrW(low) + u" to " +
                     IntToStrW(high) + u", not \"" + text + u"\"");
  return value;
}

// A POSIX path of the configuration, relative ones against its folder.
std::string ConfigPath(IXMLCursor* root, const WideString& path, const std::string& folder) {
  std::string text = WideToUtf8(ConfigValue(root, path));
  if (text.empty() || text[0] == '/') return text;
  return folder + "/" + text;
}

void ReadLocale(IXMLCursor* root) {
  TFormatSettings& settings = FormatSettings();
  auto character = [&](const WideString& name, char16_t& target) {
    WideString text = root->GetValue(u"Locale/" + name);
    if (!text.empty()) target = text[0];
  };
  auto text = [&](const WideString& name, WideString& target) {
    WideString value = ConfigValue(root, u"Locale/" + name);
    if (!value.empty()) target = value;
  };
  character(u"DecimalSeparator", settings.DecimalSeparator);
  character(u"ThousandSeparator", settings.ThousandSeparator);
  character(u"DateSeparator", settings.DateSeparator);
  character(u"TimeSeparator", settings.TimeSeparator);
  text(u"ShortDateFormat", settings.ShortDateFormat);
  text(u"LongDateFormat", settings.LongDateFormat);
  text(u"ShortTimeFormat", settings.ShortTimeFormat);
  text(u"LongTimeFormat", settings.LongTimeFormat);
}

// The names whose values the configuration hides beside the built-in ones
// (HiddenParams/Name): masked in traces, logs, dumps and error records.
std::vector<WideString> ConfiguredHiddenNames(IXMLCursor* root) {
  std::vector<WideString> names;
  TComPtr<IXMLCursor> hidden = root->Select(u"HiddenParams/Name");
  for (hidden->First(); !hidden->GetEOF(); hidden->Next())
    if (WideString name = ConfigValue(hidden.get(), u"."); !name.empty()) names.push_back(name);
  return names;
}

// The trace switches and folder of the configuration.
TFoundationOptions FoundationOptions(IXMLCursor* root, const WideString& rootDir) {
  TFoundationOptions options;
  for (WideString& name : ConfiguredHiddenNames(root)) options.Log.HiddenNames.push_back(std::move(name));
  WideString folder = ConfigValue(root, u"Trace/Directory");
  options.Log.LogDir = folder.empty() ? rootDir + u"Log" : ExpandPath(folder, rootDir);
  options.Log.Buffered = ConfigValue(root, u"Trace/Buffered") == u"1";
  options.Log.DefaultOn = true;
  return options;
}

void SetTraceLevels(IXMLCursor* root) {
  TWideStrings levels;
  levels.SetCommaText(ConfigValue(root, u"Trace/Levels"));
  bool* switches[] = {&LogLevelError, &LogLevelWarning, &LogLevelInfo, &LogLevelDebug};
  for (int i = 0; i < levels.Count(); ++i) {
    int64_t level = 0;
    if (TryStrToInt64W(TrimW(levels[i]), level) && level >= 1 && level <= 4) *switches[level - 1] = true;
  }
  LogActive = LogLevelError || LogLevelWarning || LogLevelInfo || LogLevelDebug;
}

// A file setting of the configuration in the program's (Windows) form:
// relative to the configuration's folder, or a Windows or POSIX absolute path.
WideString ConfigFileSetting(const WideString& text, const WideString& serverFolder) {
  if (!text.empty() && text[0] == u'/') return win::UnmapPath(WideToUtf8(text));
  return ExpandPath(text, serverFolder);
}

constexpr std::u16string_view kHostSource = u"FrameworkHost";

// Decimal digits with an optional leading minus, in the 64-bit range: what
// a counter's Current must be.
bool IsWholeNumber(const WideString& text) {
  const size_t first = !text.empty() && text[0] == u'-' ? 1 : 0;
  if (first == text.size()) return false;
  for (size_t i = first; i < text.size(); ++i)
    if (text[i] < u'0' || text[i] > u'9') return false;
  int64_t value = 0;
  return TryStrToInt64W(text, value);
}

// The generator file, loaded and checked: a Generators root whose
// generators have a Name and, unless they hand out GUIDs, a whole number
// in Current. Anything else fails naming the file.
void LoadGeneratorFile(TTavrikGenerator& generator, const WideString& fileName) {
  const WideString shown = Utf8ToWide(win::MapPath(fileName));
  if (!win::FileExists(fileName)) throw EHostError(u"The generator file " + shown + u" does not exist");
  AddFailureContext([&] { generator.LoadGeneratorFile(fileName); },
                    [&] { ReRaiseCurrentWithContext(u"The generator file " + shown + u" cannot be read"); });
  TComPtr<IXMLCursor> document = generator.GeneratorsCursor;
  if (document->Select(u"/Generators")->GetEOF())
    throw EHostError(u"The generator file " + shown + u" has no root Generators");
  for (TComPtr<IXMLCursor> one = document->Select(u"/Generators/Generator"); !one->GetEOF(); one->Next()) {
    const WideString name = one->GetValue(u"Name");
    if (TrimW(name).empty()) throw EHostError(u"The generator file " + shown + u" has a Generator without a Name");
    if (one->GetValue(u"Kind") != u"GUID" && !IsWholeNumber(one->GetValue(u"Current")))
      throw EHostError(u"The generator file " + shown + u": the generator " + name +
                       u" has no whole number in Current");
  }
}

// A connection of its own to the main configuration's DataSource named
// Name, for the setting Setting (named in the failures).
std::shared_ptr<TDacOwnConnection> OwnConnection(const std::vector<TDataSourceDefinition>& sources,
                                                 const WideString& name, const WideString& setting) {
  if (const TDataSourceDefinition* source = FindDataSourceDefinition(sources, name)) {
    TWideStrings params;
    source->FillParams(params);
    return std::make_shared<TDacOwnConnection>(source->Middleware, params);
  }
  throw EHostError(u"The element " + setting + u" names the data source " + name +
                   u", which the main configuration does not declare");
}

// The process-wide ID generator of the Generator element: a generator file
// (FileName), a remote generator (URLFormat; with a file, it answers the
// names the file lacks), or counters in memory (Counters/Counter: Name,
// Start, the first value handed out). Without the element no generator
// answers: every id is empty, which the trace warns of.
TComPtr<TTavrikGenerator> CreateGenerator(IXMLCursor* root, const WideString& serverFolder,
                                          const std::vector<TDataSourceDefinition>& sources) {
  TComPtr<TTavrikGenerator> generator = MakeCom<TTavrikGenerator>();
  TComPtr<IXMLCursor> element = root->Select(u"Generator");
  if (element->GetEOF()) {
    TraceWarning(LogSettings, nullptr, kHostSource,
                 u"No ID generator is configured (the element Generator of the main configuration): "
                 u"GenID, the K instructions and new user identifiers get empty values");
    return generator;
  }
  const WideString fileName = ConfigValue(element.get(), u"FileName");
  const WideString urlFormat = ConfigValue(element.get(), u"URLFormat");
  TComPtr<IXMLCursor> counters = element->Select(u"Counters/Counter");
  generator->MaxStep = ConfigNumber(element.get(), u"MaxStep", generator->MaxStep, 1, INT32_MAX);
  // The counters of several hosts: blocks of Step values reserved in the
  // database that all of them share.
  if (const WideString source = ConfigValue(element.get(), u"DataSource"); !source.empty()) {
    if (!fileName.empty() || !urlFormat.empty() || !counters->GetEOF())
      throw EHostError(u"The element Generator takes a DataSource, or FileName and URLFormat, or Counters, not both");
    generator->Step = ConfigNumber(element.get(), u"Step", generator->Step, 1, INT32_MAX);
    std::shared_ptr<TDacOwnConnection> connection = OwnConnection(sources, source, u"Generator/DataSource");
    AddFailureContext(
        [&] { generator->BlockSource = DatabaseBlockSource(connection); },
        [&] { ReRaiseCurrentWithContext(u"The generator's data source " + source + u" cannot be used"); });
    return generator;
  }
  if (!counters->GetEOF()) {
    if (!fileName.empty() || !urlFormat.empty())
      throw EHostError(u"The element Generator takes Counters, or FileName and URLFormat, not both");
    generator->InMemory = true;
    for (; !counters->GetEOF(); counters->Next()) {
      const WideString name = ConfigValue(counters.get(), u"Name");
      if (name.empty()) throw EHostError(u"A Generator/Counters/Counter has no Name");
      if (generator->Counters.IndexOf(name) >= 0)
        throw EHostError(u"The generator counter " + name + u" is given twice");
      // The counter holds the last value handed out.
      const int64_t start = ConfigNumber(counters.get(), u"Start", 1, int64_t(INT32_MIN) + 1, INT32_MAX);
      generator->Counters.AddWithValue(name, start - 1);
    }
    return generator;
  }
  if (fileName.empty() && urlFormat.empty())
    throw EHostError(u"The element Generator needs a FileName, a URLFormat or Counters");
  if (!urlFormat.empty()) {
    if (!SameTextW(CopyW(urlFormat, 1, 7), u"http://") && !SameTextW(CopyW(urlFormat, 1, 8), u"https://"))
      throw EHostError(u"The generator's URLFormat must be an http or https address: " + urlFormat);
    generator->URLFormat = urlFormat;
    generator->HttpGet = [](const WideString& url) {
      WideString reply;
      HttpGet(url, reply);
      return reply;
    };
  }
  if (!fileName.empty()) LoadGeneratorFile(*generator, ConfigFileSetting(fileName, serverFolder));
  return generator;
}

std::string MachineName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || !name[0]) return "an unnamed machine";
  return name;
}

unsigned Cores() { return UsableCores(); }

// The access log's file (POSIX form; empty: none): a relative path in the
// trace's folder, else a Windows or POSIX absolute one; its folder is made.
std::string AccessLogFile(IXMLCursor* root, WideString logFolder) {
  WideString accessLog = ConfigValue(root, u"WebHost/AccessLog");
  if (!accessLog.empty() && accessLog[0] == u'/') accessLog = win::UnmapPath(WideToUtf8(accessLog));
  if (accessLog.empty()) return {};
  if (!logFolder.empty() && logFolder.back() != u'\\') logFolder += u'\\';
  accessLog = ExpandPath(accessLog, logFolder);
  WideString accessFolder = accessLog.substr(0, accessLog.find_last_of(u'\\') + 1);
  if (!accessFolder.empty() && !win::ForceDirectories(accessFolder))
    throw EHostError(u"Cannot create the access log's folder " + Utf8ToWide(win::MapPath(accessFolder)));
  return win::MapPath(accessLog);
}

}  // namespace

void RegisterFrameworkClasses() {
  static bool done = false;
  if (done) return;
  done = true;
  // The instruction registry fills itself with the built-ins, in their
  // fixed order, at its first use: this is it.
  (void)InstructionTags();
  RegisterModuleClasses(ProgramModuleClasses());
}

FrameworkHost::FrameworkHost(HostOptions options) : options_(std::move(options)) {}

FrameworkHost::~FrameworkHost() { Stop(); }

std::string FrameworkHost::Url() const {
  if (!web_) return {};
  return std::string(web_->Secure() ? "https" : "http") + "://" + web_->Settings().Address + ":" +
         std::to_string(web_->Port()) + "/";
}

uint16_t FrameworkHost::Port() const { return web_ ? web_->Port() : 0; }

// The main configuration and what it imports, as the collections read it,
// with the folders the start takes from it.
struct FrameworkHost::TStartState {
  TXMLServerConfiguration Config;
  std::string Folder;       // the configuration's folder, POSIX form
  WideString ServerFolder;  // the same in Windows form, with the trailing backslash
  std::string DataFolder;   // POSIX form; empty: none
  WideString LogFolder;     // the trace's folder
  // The settings of the table, read once; the proxies of WebHost/TrustedProxies.
  std::shared_ptr<const TServerSettings> Settings;
  host::TTrustedProxies TrustedProxies;
  // The data sources, each read once: the main configuration's, and the
  // collections' (the same, or those of the data-sources document).
  std::vector<TDataSourceDefinition> DataSources;
  std::shared_ptr<const std::vector<TDataSourceDefinition>> CollectionSources;
  IXMLCursor* Root() const { return Config.ServerConfig.get(); }
};

void FrameworkHost::Start() {
  auto work = [&] {
    // 3 (read first: where the trace goes is part of it). The file is
    // found and read before anything starts.
    auto state = LoadConfiguration();
    StartProcessState(*state);  // 1, 2
    CheckConfiguration(*state);
    CreateApplication(*state);  // 4
    StartAsyncQueue(*state);    // 5
    RunStartupEvents();         // 6
    StartWebHost(*state);       // 7
  };
  AddFailureContext(work, [&] {
    Stop();
    RaiseCurrentAs<EHostError>(WideString());
  });
}

std::unique_ptr<FrameworkHost::TStartState> FrameworkHost::LoadConfiguration() {
  configFile_ = options_.ConfigFile;
  if (configFile_.empty()) {
    configFile_ = win::MapPath(FindMainConfigurationFile(GetModulePath(), GetModuleName()));
  }
  configFile_ = AbsolutePath(configFile_);
  auto state = std::make_unique<TStartState>();
  state->Folder = FolderOf(configFile_);
  if (::chdir(state->Folder.c_str()) != 0)
    throw EHostError(u"Cannot enter the configuration's folder " + Utf8ToWide(state->Folder));
  state->ServerFolder = win::UnmapPath(state->Folder);
  if (state->ServerFolder.empty() || state->ServerFolder.back() != u'\\') state->ServerFolder += u'\\';
  state->Config.Load(win::UnmapPath(configFile_), state->ServerFolder);
  // The data folder is there before the data sources open in it.
  state->DataFolder = options_.DataFolder ? AbsolutePath(*options_.DataFolder)
                                          : ConfigPath(state->Root(), u"WebHost/DataFolder", state->Folder);
  if (!state->DataFolder.empty() && !win::ForceDirectories(win::UnmapPath(state->DataFolder)))
    throw EHostError(u"Cannot create the data folder " + Utf8ToWide(state->DataFolder));
  if (!state->DataFolder.empty()) dataLock_.Take(state->DataFolder, MachineName());
  return state;
}

void FrameworkHost::StartProcessState(TStartState& state) {
  // 1. The process-wide state.
  IXMLCursor* root = state.Root();
  const TFoundationOptions foundationOptions = FoundationOptions(root, state.ServerFolder);
  state.LogFolder = foundationOptions.Log.LogDir;
  // The host's name, before the first trace line: shown once the host is
  // one of several (a name of its own, or sessions in a shared database).
  const WideString hostName = ConfigValue(root, u"WebHost/HostName");
  bool shared = false;
  TComPtr<IXMLCursor> params = root->Select(u"InitParams/Param");
  for (params->First(); !params->GetEOF(); params->Next())
    if (ConfigValue(params.get(), u"Name") == names::kSessionDataSource && !ConfigValue(params.get(), u"Value").empty())
      shared = true;
  SetHostName(hostName, !hostName.empty() || shared);
  StartFoundation(foundationOptions);
  foundation_ = true;
  ProcessorCount = GetProcessorCount();
  SetTraceLevels(root);
  ReadLocale(root);
  // 2. The registries.
  RegisterFrameworkClasses();
}

// The main configuration and the modules files, checked against what the
// server reads; the services files and their scripts are checked as the
// collections read them (and again whenever they change).
void FrameworkHost::CheckConfiguration(TStartState& state) {
  const TXMLServerConfiguration& config = state.Config;
  // One report for the main configuration: each version of a file is
  // reported once.
  TConfigProblems problems = ReadSettings(state);
  for (TConfigProblem& problem : CheckServerConfiguration(config.ServerConfig.get(), config.ServerFile))
    problems.push_back(std::move(problem));
  std::stable_sort(problems.begin(), problems.end(),
                   [](const TConfigProblem& a, const TConfigProblem& b) { return a.Line < b.Line; });
  ReportConfigProblems(problems);
  ReportConfigProblems(
      CheckModulesFile(config.ModulesFile, state.ServerFolder, DeclaredPools(config.ServerConfig.get())));
}

// The settings of the table: a bad value without a fallback stops the
// start, naming its file, line and setting; one with a fallback is warned of.
TConfigProblems FrameworkHost::ReadSettings(TStartState& state) {
  const TXMLServerConfiguration& config = state.Config;
  TSettingsReading reading = ParseServerSettings(config.ServerConfig.get(), config.ServerFile);
  state.DataSources = ReadDataSourceDefinitions(config.ServerConfig.get(), config.ServerFile, reading.Problems);
  // The collections' data sources: the main configuration's, or those of
  // the data-sources document it imports, checked as strictly.
  if (config.DataSourcesConfig == config.ServerConfig) {
    state.CollectionSources = std::make_shared<const std::vector<TDataSourceDefinition>>(state.DataSources);
  } else {
    CheckDataSourceSettings(config.DataSourcesConfig.get(), config.DataSourcesFile, reading.Problems);
    state.CollectionSources = std::make_shared<const std::vector<TDataSourceDefinition>>(
        ReadDataSourceDefinitions(config.DataSourcesConfig.get(), config.DataSourcesFile, reading.Problems));
  }
  TConfigProblems warnings;
  WideString failures;
  for (TConfigProblem& problem : reading.Problems) {
    if (problem.Fatal) failures += (failures.empty() ? u"" : u"\n") + ProblemText(problem);
    else warnings.push_back(std::move(problem));
  }
  if (!failures.empty()) throw EHostError(failures);
  state.Settings = reading.Settings;
  // The proxy list is the host's to read; its failure names the place too.
  const TSettingInfo* proxies = FindSetting(u"TrustedProxies", TSettingPlace::WebHost);
  state.TrustedProxies = AddFailureContext(
      [&] { return host::TTrustedProxies::Parse(WideToUtf8(ConfigValue(state.Root(), u"WebHost/TrustedProxies"))); },
      [&] {
        RaiseCurrentAs<EHostError, EConvertError>(
            ProblemText({config.ServerFile, state.Settings->LineOf(proxies), WideString()}) + u"WebHost/");
      });
  return warnings;
}

void FrameworkHost::CreateApplication(const TStartState& state) {
  // 4. The application. Its initialisation, to the end of its start-up
  // events, is booked into its InitializeStats.
  initializing_ = GetTicks();
  IXMLCursor* root = state.Root();
  application_ = std::make_unique<TXMLApplication>();
  TXMLApplication& app = *application_;
  app.ModuleFileName = GetModuleName();
  app.RootDir = state.ServerFolder;
  // Stylesheets read the application's own files only.
  xml::SetStylesheetReadFolder(state.ServerFolder);
  app.ServerFolder = state.ServerFolder;
  app.ServerConfig = state.Config.ServerConfig;
  app.ModulesConfig = state.Config.ModulesConfig;
  app.DataSourcesConfig = state.Config.DataSourcesConfig;
  app.InstallSettings(state.Settings);
  app.InstallDataSources(state.CollectionSources, state.Config.DataSourcesConfig);
  app.XSLCacheActive = ConfigValue(root, u"XSLCache") != u"0";
  app.ModuleInitialization = ConfigValue(root, u"ModuleInitialization") == u"1";
  TComPtr<IXMLCursor> params = root->Select(u"InitParams/Param");
  for (params->First(); !params->GetEOF(); params->Next()) {
    WideString name = ConfigValue(params.get(), u"Name");
    if (!name.empty()) app.InitParams->SetValue(name, params->GetValue(u"Value"));
  }
  for (const WideString& name : ConfiguredHiddenNames(root)) app.HiddenParams.Add(name);
  app.Generator = CreateGenerator(root, state.ServerFolder, state.DataSources);
  TComPtr<IXMLCursor> hooks = root->Select(u"Hooks/Hook");
  for (hooks->First(); !hooks->GetEOF(); hooks->Next()) {
    THookEntry entry;
    entry.XMLService = ConfigValue(hooks.get(), u"XMLService");
    entry.Async = ConfigValue(hooks.get(), u"Async") == u"1";
    entry.Label = u"Hook";
    WideString event = ConfigValue(hooks.get(), u"Event");
    if (event.empty() || entry.XMLService.empty()) throw EHostError(u"A Hook needs an Event and an XMLService");
    app.AddHook(event, entry);
  }
  TXMLApplication::Install(&app);
  // The security files named by the init parameters, and the security
  // file's groups, whose flags no client may send, before any request.
  app.StartSecurity();
  app.CheckSecurityFile();
  // Hosts that share a store write their statistics' row there, so that
  // each host's statistics page adds them all up.
  if (app.SharedStore) app.SharedStore->StartPublishing(std::chrono::seconds(10), [&app] { return app.HostFigures(); });
  CreatePools();
  WarnOfOpenActions();
}

void FrameworkHost::WarnOfOpenActions() {
  TXMLApplication& app = *application_;
  // By module, in the order first met: its opened actions, each once.
  std::vector<std::pair<WideString, std::vector<WideString>>> open;
  for (int32_t i = 0; i < app.GetPoolCount(); ++i) {
    TXMLCollectionPool* pool = app.GetPool(i);
    TLock lock(pool->Lock);
    if (pool->Collections.empty()) continue;
    // The collections of a pool hold the same modules.
    TXMLCollection* collection = pool->Collections.front();
    for (int32_t m = 0; m < collection->GetModuleCount(); ++m) {
      TXMLModule* module = collection->GetModuleNo(m);
      if (!module) continue;
      for (int c = 0; c < module->GetComponentCount(); ++c) {
        auto* action = dynamic_cast<TCustomXMLComponent*>(module->GetComponent(c));
        if (!action || !action->GetXMLService() || !action->GetXMLService()->OpenedToEveryone()) continue;
        auto entry =
            std::find_if(open.begin(), open.end(), [&](const auto& e) { return e.first == module->GetName(); });
        if (entry == open.end()) entry = open.insert(open.end(), {module->GetName(), {}});
        if (std::find(entry->second.begin(), entry->second.end(), action->GetName()) == entry->second.end())
          entry->second.push_back(action->GetName());
      }
    }
  }
  openToEveryone_.clear();
  for (const auto& [module, actions] : open) {
    WideString names;
    for (const WideString& name : actions) names += (names.empty() ? u"" : u", ") + name;
    const WideString line =
        u"Warning: the module " + module + u" has actions open to everyone (its services file grants them): " + names;
    TraceWarning(LogSettings, nullptr, kHostSource, line);
    openToEveryone_.push_back(WideToUtf8(line));
  }
}

void FrameworkHost::StartAsyncQueue(const TStartState& state) {
  // 5. The asynchronous thread and its queue.
  IXMLCursor* root = state.Root();
  TXMLApplication& app = *application_;
  if (ConfigValue(root, u"AsyncThread/Enabled") == u"0") return;
  WideString directory = ConfigValue(root, u"AsyncThread/Directory");
  // The queue of several hosts, in a table of the database they share.
  if (const WideString source = ConfigValue(root, u"AsyncThread/DataSource"); !source.empty()) {
    if (!directory.empty()) throw EHostError(u"The element AsyncThread takes a DataSource or a Directory, not both");
    const int32_t lease = int32_t(ConfigNumber(root, u"AsyncThread/Lease", 60, 1, 86400));
    const int32_t poll = int32_t(ConfigNumber(root, u"AsyncThread/PollInterval", 1000, 10, 3600000));
    WideString table = ConfigValue(root, u"AsyncThread/Table");
    if (table.empty()) table = names::kQueue;
    std::shared_ptr<TDacOwnConnection> connection = OwnConnection(state.DataSources, source, u"AsyncThread/DataSource");
    AddFailureContext([&] { app.StartAsyncThreadInDatabase(connection, table, lease, poll); },
                      [&] { ReRaiseCurrentWithContext(u"The queue's data source " + source + u" cannot be used"); });
    return;
  }
  if (directory.empty()) {
    app.StartAsyncThread();
    return;
  }
  directory = ExpandPath(directory, state.ServerFolder);
  if (directory.back() != u'\\') directory += u'\\';
  WideString list = ConfigValue(root, u"AsyncThread/ListFileName");
  app.StartAsyncThread(true, directory, list.empty() ? directory + u"Queue.lst" : ExpandPath(list, state.ServerFolder));
}

void FrameworkHost::RunStartupEvents() {
  // 6. The application's start-up events and hooks.
  created_ = true;
  FireApplicationEvent(aeOnCreate);
  FireApplicationEvent(aeOnInitialize);
  RunInitializeHooks();
  if (StatsActive) application_->InitializeStats.Book(ElapsedTicks(initializing_));
}

TWebHostSettings FrameworkHost::WebHostSettings(const TStartState& state) const {
  IXMLCursor* root = state.Root();
  const std::string& folder = state.Folder;
  TWebHostSettings settings;
  settings.Address = WideToUtf8(ConfigValue(root, u"WebHost/Address"));
  if (settings.Address.empty()) settings.Address = "127.0.0.1";
  const TServerSettings& read = *state.Settings;
  settings.Port = uint16_t(read.Port);
  settings.ScriptName = WideToUtf8(ConfigValue(root, u"WebHost/ScriptName"));
  settings.UploadFolder = ConfigPath(root, u"WebHost/UploadFolder", folder);
  settings.CertificateFile = ConfigPath(root, u"WebHost/CertificateFile", folder);
  settings.KeyFile = ConfigPath(root, u"WebHost/KeyFile", folder);
  settings.GraceTime = unsigned(read.GraceTime);
  settings.WaitingTime = int32_t(read.WaitingTime);
  settings.Workers = unsigned(read.Workers);
  settings.HttpThreads = unsigned(read.HttpThreads);
  settings.MaxBodySize = uint64_t(read.MaxBodySize);
  settings.MaxFormSize = uint64_t(read.MaxFormSize);
  settings.ConnectionTimeout = unsigned(read.ConnectionTimeout);
  settings.MaxConnections = unsigned(read.MaxConnections);
  settings.MaxConnectionsPerAddress = unsigned(read.MaxConnectionsPerAddress);
  settings.HeadTimeout = unsigned(read.HeadTimeout);
  settings.BodyTimeout = unsigned(read.BodyTimeout);
  settings.BodyDeadline = unsigned(read.BodyDeadline);
  settings.MinBodyRate = unsigned(read.MinBodyRate);
  settings.MaxFields = size_t(read.MaxFields);
  if (options_.Address) settings.Address = *options_.Address;
  if (options_.Port) settings.Port = *options_.Port;
  if (options_.UploadFolder) settings.UploadFolder = *options_.UploadFolder;
  if (options_.ScriptName) settings.ScriptName = *options_.ScriptName;
  TXMLApplication& app = *application_;
  settings.RequestStats = &app.Stats;
  settings.ReadClientStats = &app.ReadClientStats;
  settings.StreamStats = &app.StreamStats;
  settings.RootFolder = state.ServerFolder;
  if (!state.DataFolder.empty()) settings.DataFolder = win::UnmapPath(state.DataFolder);
  settings.AccessLogFile = AccessLogFile(root, state.LogFolder);
  settings.TrustedProxies = state.TrustedProxies;
  return settings;
}

void FrameworkHost::StartWebHost(const TStartState& state) {
  // 7. The web host.
  web_ = std::make_unique<TWebHost>(WebHostSettings(state), std::make_shared<ApplicationDispatcher>(*application_));
  // The access log is the host's own: no action hands it out.
  if (const std::string& accessLog = web_->Settings().AccessLogFile; !accessLog.empty())
    application_->HostFiles.push_back(win::UnmapPath(accessLog));
  web_->Start();
}

std::vector<std::string> FrameworkHost::StartLines() const {
  std::vector<std::string> lines;
  if (!application_) return lines;
  lines.push_back("Configuration " + configFile_);
  TXMLApplication& app = *application_;
  for (int32_t i = 0; i < app.GetPoolCount(); ++i) {
    TXMLCollectionPool* pool = app.GetPool(i);
    std::string line = "Pool " + WideToUtf8(pool->Name) + ": ";
    std::string modules;
    int32_t count = 0;
    {
      TLock lock(pool->Lock);
      count = int32_t(pool->Collections.size());
      // The collections of a pool hold the same modules.
      if (count > 0) {
        const TWideStrings& names = pool->Collections.front()->Modules();
        for (int m = 0; m < names.Count(); ++m) modules += (m ? ", " : "") + WideToUtf8(names[m]);
      }
    }
    line += count == 1 ? std::string("1 collection") : std::to_string(count) + " collections";
    line += modules.empty() ? std::string(", no modules") : ", modules " + modules;
    lines.push_back(line);
  }
  if (web_ && !web_->Settings().AccessLogFile.empty()) lines.push_back("Access log " + web_->Settings().AccessLogFile);
  lines.insert(lines.end(), openToEveryone_.begin(), openToEveryone_.end());
  return lines;
}

void FrameworkHost::CreatePools() {
  TXMLApplication& app = *application_;
  TComPtr<IXMLCursor> pools = app.ServerConfig->Select(u"Pool");
  std::vector<std::pair<WideString, int64_t>> wanted;
  for (pools->First(); !pools->GetEOF(); pools->Next()) {
    WideString name = ConfigValue(pools.get(), u"Name");
    if (name.empty()) throw EHostError(u"A Pool has no Name");
    int64_t fallback = SameTextW(name, u"User") ? int64_t(Cores()) : 1;
    wanted.emplace_back(name, ConfigNumber(pools.get(), u"Collections", fallback, 0, 1024));
  }
  if (wanted.empty()) wanted = {{u"User", int64_t(Cores())}, {u"Async", 1}};
  for (const auto& wish : wanted) {
    const WideString& name = wish.first;
    TXMLCollectionPool* pool = app.AddPool(name);
    for (int64_t i = 0; i < wish.second; ++i) {
      TComPtr<TXMLRequest> request = MakeCom<TXMLRequest>(nullptr, nullptr);
      AddFailureContext([&] { app.AddXMLCollection(pool, app.CreateNewXMLCollection(request.get(), name, pool)); },
                        [&] { RaiseCurrentAs<EHostError>(u"The pool " + name + u" cannot be built: "); });
    }
  }
}

void FrameworkHost::FireApplicationEvent(int event) {
  TXMLApplication& app = *application_;
  TComPtr<IDispatch> sender = app.GetApplicationObject();
  TXMLApplicationNotifyEventArgs args;
  for (TCustomXMLApplicationEvents* listener : app.GetApplicationListeners()) {
    switch (event) {
      case aeOnCreate:
        listener->OnCreate(sender.get(), &args);
        break;
      case aeOnInitialize:
        listener->OnInitialize(sender.get(), &args);
        break;
      case aeOnDestroy:
        listener->OnDestroy(sender.get(), &args);
        break;
      default:
        break;
    }
  }
  for (const TMethod& method : app.GetEventHandlers(event))
    if (auto call = method.As<void(IDispatch*, TXMLApplicationNotifyEventArgs*)>()) call(sender.get(), &args);
}

void FrameworkHost::RunInitializeHooks() {
  TXMLApplication& app = *application_;
  const THookList* hooks = app.FindHookList(u"XMLApplication.OnInitialize");
  if (!hooks) return;
  const THookList list = *hooks;
  for (const THookEntry& hook : list) {
    TComPtr<TXMLRequest> request = MakeCom<TXMLRequest>(nullptr, nullptr);
    request->SetMaxWaitingTime(60000);
    if (hook.Async) {
      app.ExecuteAsync(request.get(), hook.XMLService);
      continue;
    }
    app.DispatchLocalRequest(request.get(), hook.XMLService);
    // The request's log holds the failure's lines, outermost first.
    TWideStrings* log = request->GetLogErrors();
    if (log && log->Count() > 0) {
      WideString lines;
      for (int i = 0; i < log->Count(); ++i) lines += (i ? u"\r\n" : u"") + TrimW(log->Get(i));
      throw EHostError(u"The start-up service " + hook.XMLService + u" failed:\r\n" + lines);
    }
  }
}

bool FrameworkHost::Stop() {
  bool finished = true;
  if (web_) {
    finished = web_->Stop();
    if (!finished) return false;  // requests still use the application: nothing can go
    web_.reset();
  }
  if (application_) {
    if (created_) {
      created_ = false;
      try {
        FireApplicationEvent(aeOnDestroy);
      } catch (...) {  // the host stops either way
        TraceSwallowed(u"FrameworkHost", u"Stop - OnDestroy");
      }
    }
    application_->StopAsyncThread();
    if (application_->SharedStore) application_->SharedStore->StopPublishing();
    TXMLApplication::Install(nullptr);
    application_.reset();
  }
  if (foundation_) {
    foundation_ = false;
    StopFoundation();
  }
  dataLock_.Release();
  return finished;
}

}  // namespace host
