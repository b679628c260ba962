// The program's main job: the framework started from its main configuration
// and served over HTTP by the web host.
//
// Start, in this order:
//  1. the process-wide state (StartFoundation: the counters, the trace with
//     the deferred writer and its flusher, the thread registry);
//  2. the instruction and module-class registries (RegisterFrameworkClasses);
//  3. the main configuration: the file given, else beside the executable
//     "<program>.xml", "XMLServer.xml" or "Config.xml", with the modules and
//     data-sources documents it imports. Relative paths of the
//     configuration are taken against its folder, which becomes the current
//     folder, the application's root and the server folder;
//  4. the application: init parameters, locale, trace, the ID generator
//     (its file read and checked),
//     hooks, its security (StartSecurity, once; the security file read, so
//     that its group flags are reserved from the first request), then its
//     pools with their collections, and a warning for each module whose
//     actions kept for administrators a services file opened to everyone;
//  5. the asynchronous thread and its queue (persistent with a Directory);
//  6. the application's OnCreate and OnInitialize, then the services hooked
//     to "XMLApplication.OnInitialize", each run as a local request (a
//     failure stops the start);
//  7. the web host.
// Stop undoes it in reverse order: the web host takes no new request and
// lets the running ones finish (for its grace time), OnDestroy, the
// asynchronous thread ends (requests still queued stay in their files),
// the application goes, and the foundation flushes the trace.
//
// The main configuration's elements read here, under its root (each a
// child element's text; all optional):
//   WebHost: Address, Port, ScriptName, UploadFolder, DataFolder,
//     CertificateFile, KeyFile, GraceTime, WaitingTime, Workers,
//     HttpThreads, MaxBodySize, MaxFormSize, ConnectionTimeout,
//     MaxConnections, MaxConnectionsPerAddress, HeadTimeout, BodyTimeout,
//     BodyDeadline, MinBodyRate, MaxFields
//     (see TWebHostSettings), AccessLog (the access log's file: a
//     relative path in the trace's folder, else a Windows or POSIX
//     absolute one; its folder is made; none: no access log);
//   InitParams/Param: Name, Value;
//   Pool: Name, Collections (default: one per core in "User", else 1) and
//     the pool settings the application reads (DispatchThread,
//     ThreadsAffinity, ThreadsAffinityMask). Without Pool elements the
//     pools are "User" and "Async";
//   AsyncThread: Enabled ("0": none), Directory (a persistent queue: after
//     a crash every request it had accepted and not finished runs, the one
//     that was running again), ListFileName (default "Queue.lst" in
//     Directory), or DataSource (the queue of several hosts in a table of
//     that data source: Table, Lease, PollInterval);
//   Hooks/Hook: Event, XMLService, Async ("1");
//   Generator: the ID generator. FileName (the generator file, loaded at
//     the start; missing or malformed, the start fails naming it) and/or
//     URLFormat (a remote generator, asked with the HTTP client), or else
//     Counters/Counter: Name, Start (counters in memory, the first value
//     Start, default 1), or DataSource (blocks of Step values reserved in
//     that data source, which several hosts share); MaxStep (the largest
//     step of Tavrik_GetNewID). None: no generator answers, with a warning
//     traced;
//   Locale: DecimalSeparator, ThousandSeparator, DateSeparator,
//     TimeSeparator, ShortDateFormat, LongDateFormat, ShortTimeFormat,
//     LongTimeFormat;
//   Trace: Directory, Levels (a comma list of 1 to 4), Buffered ("1");
//   XSLCache ("0": stylesheets are prepared for every request);
//   ModuleInitialization ("1").
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/ConfigCheck.h"
#include "host/DataFolderLock.h"
#include "host/WebHost.h"

class TXMLApplication;

namespace host {

// Fills the script engine's instruction registry and the module class
// registry, in one fixed order; once per process.
void RegisterFrameworkClasses();

struct HostOptions {
  std::string ConfigFile;  // empty: beside the executable
  // What the command line sets over the configuration.
  std::optional<std::string> Address;
  std::optional<uint16_t> Port;  // 0: any free port
  std::optional<std::string> UploadFolder, ScriptName, DataFolder;
};

DECLARE_EXCEPTION(EHostError, Exception)

class FrameworkHost {
 public:
  explicit FrameworkHost(HostOptions options);
  ~FrameworkHost();  // Stop
  FrameworkHost(const FrameworkHost&) = delete;
  FrameworkHost& operator=(const FrameworkHost&) = delete;

  // Raises EHostError naming what failed (the configuration file and the
  // reason); what was started is stopped again.
  void Start();
  // True when every request ended within the grace times.
  bool Stop();

  // "http://address:port/" (https with TLS), once started.
  std::string Url() const;
  uint16_t Port() const;
  const std::string& ConfigFile() const { return configFile_; }
  // What the program prints at its start, a line each: the configuration
  // file, each pool with its collections and the modules of its
  // collections, the access log's file when there is one, and the warnings
  // of the start (OpenToEveryone).
  std::vector<std::string> StartLines() const;
  // A warning line for each module with actions kept for administrators
  // that a services file opened to everyone, naming the module and those
  // actions; also written to the trace at the start.
  const std::vector<std::string>& OpenToEveryone() const { return openToEveryone_; }
  TXMLApplication* Application() const { return application_.get(); }
  const TWebHost* WebHost() const { return web_.get(); }

 private:
  struct TStartState;
  // Finds and reads the main configuration, enters its folder, makes the
  // data folder and takes the hold on it (step 3).
  std::unique_ptr<TStartState> LoadConfiguration();
  // Starts the foundation with the configuration's trace and locale, and
  // fills the registries (steps 1 and 2).
  void StartProcessState(TStartState& state);
  // Reads the settings (ReadSettings) and reports the problems of the main
  // configuration and the modules files.
  void CheckConfiguration(TStartState& state);
  // The settings of the table, typed, read once: a bad value stops the start
  // naming its file, line and setting; the warnings (the fallbacks taken)
  // are returned for the configuration's report.
  TConfigProblems ReadSettings(TStartState& state);
  // Makes and installs the application: parameters, hooks, security, pools
  // (step 4).
  void CreateApplication(const TStartState& state);
  // Starts the asynchronous thread with its queue, unless disabled (step 5).
  void StartAsyncQueue(const TStartState& state);
  // Fires OnCreate and OnInitialize and runs the start-up hooks (step 6).
  void RunStartupEvents();
  // The web host's settings: the configuration's, then the command line's.
  TWebHostSettings WebHostSettings(const TStartState& state) const;
  // Makes and starts the web host over the application (step 7).
  void StartWebHost(const TStartState& state);
  void CreatePools();
  // Fills openToEveryone_ from the pools' first collections and traces it.
  void WarnOfOpenActions();
  void RunInitializeHooks();
  void FireApplicationEvent(int event);

  HostOptions options_;
  std::string configFile_;  // POSIX form
  bool foundation_ = false;
  std::unique_ptr<TXMLApplication> application_;
  std::unique_ptr<TWebHost> web_;
  DataFolderLock dataLock_;   // held from the start to the end of Stop
  bool created_ = false;      // OnCreate fired: OnDestroy is due
  int64_t initializing_ = 0;  // ticks: the application's initialisation began
  std::vector<std::string> openToEveryone_;
};

}  // namespace host
