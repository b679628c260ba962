// The web host: an HTTP server over libmicrohttpd that turns each HTTP
// request into a TXMLRequest with its web objects and hands it to a
// dispatcher.
//
// Threads: the server's loops (one per core, each a libmicrohttpd server in
// epoll and turbo mode on the one listening socket, host/ServerLoops.h) read
// requests and write responses; a dispatch runs on the loop's thread that
// read it when the dispatcher allows (an application's request whose pool
// has an idle collection), else on the dispatcher's own threads (the
// application's: each pool's) or on a worker pool of the host's. A connection whose response is not ready, also while
// its request waits for a thread, is suspended (it holds no thread) and
// resumed when the dispatch has something to send: the head,
// the next bytes of a streamed response, or its end. A response complete
// when its head goes out is sent in one piece with its length; one sent
// early (SendResponse or WriteToClient during the dispatch) is streamed in
// chunks until the dispatch ends, so a progress page keeps growing.
//
// Connections: at most ConnectionLimit at once (below the descriptor
// limit; those over it wait to be accepted), MaxConnectionsPerAddress from
// one address (those over it are answered 503 with Retry-After and closed),
// and deadlines for a request's head, for pauses in its body and for the
// whole body (host/ConnectionWatch.h). The server's
// own messages go to standard error, each kind at most once per interval.
//
// Per request the host:
//  - refuses a body whose framing is ambiguous (two Content-Length values,
//    Transfer-Encoding beside Content-Length: 400) or whose transfer coding
//    is not chunked (501), and one over its limit (413: from its
//    Content-Length before it is read, else as it passes the limit), each
//    answered at once and the connection closed after the answer;
//  - reads the whole body: form fields (urlencoded or multipart), uploaded
//    files written to temporary files under names of its own (the client's
//    file name is kept only as the value of the field), or a raw XML body
//    (see below);
//  - refuses a request with CR or LF in any header or cookie (400);
//  - fills the request: HTTP fields (query and form fields), cookies,
//    uploaded files (these lists as the client sent them), and the context:
//    the fields and cookies, marked as client-supplied, except the names a
//    client may not set: the reserved ones ("Request.*", "ACTION",
//    Tavrik_Authenticated, Tavrik_ByPass, Tavrik_Async, Tavrik_Handled,
//    Tavrik_UserID, Tavrik_Guest, and what the dispatcher reserves: the
//    group flags) and every framework name ("Tavrik_...") outside the list
//    of those a client sends (foundation/ClientNames.h); then the
//    "Request." values, "ACTION" (the first path segment after the script
//    name) and Tavrik_UserAgent, Tavrik_Host, Tavrik_ScriptName,
//    Tavrik_HTTPS. The client's text has one charset per request: the one
//    its Content-Type names, else UTF-8 when every value is UTF-8, else the
//    system code page of the host's pages; a malformed UTF-8 sequence and a
//    NUL become U+FFFD; the path is UTF-8 (WebRequestFill.cpp);
//  - a raw XML body (content type text/xml, application/xml or any
//    "+xml" type) becomes the context value "InputDoc", marked as
//    client-supplied. A SOAP request (application/soap+xml, or XML with a
//    SOAPAction header) is unwrapped: the first element of the envelope's
//    Body is the InputDoc, its simple child elements are client values
//    like form fields, the output format (Tavrik_OutputFormat) is "SOAP",
//    and its element's name is the action when the path names none. Both
//    are read as a client's document (xml::BodyLimits: no document type
//    declaration, so no entity; bounded attributes and nodes). A body
//    that cannot be read, or holds what it may not, is answered with 400:
//    a SOAP fault for an envelope, the XML error document otherwise, and
//    nothing is dispatched;
//  - confines SendFile and SaveFile to the folders of its settings (the
//    application's root and data folders, and the program's "Temp" folder
//    where converted documents are written): TXMLRequest::SetFileRoots on
//    every request, also when none is configured (then nothing passes);
//  - fills the request as soon as it has arrived (on the server's thread)
//    and offers it to the dispatcher, which may queue it and run it on a
//    thread of its own (the application's pools do); otherwise it runs on
//    a worker of the host. Then the response is sent once
//    (TXMLRequest::SendResponse). Text goes out in the system code page and
//    its type says so; XML in it with bytes above 127 says so in its XML
//    declaration too.
//
// HTTPS when a certificate and its key are configured (GnuTLS through
// libmicrohttpd).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Stats.h"
#include "host/DispatchShards.h"
#include "host/TrustedProxies.h"
#include "platform/com/StdXML.h"
#include "platform/win/Exceptions.h"
#include "platform/win/Text.h"

struct MHD_Daemon;
struct MHD_Connection;
namespace host {
class WorkerPool;
class ConnectionWatch;
class ServerLoops;
class TAccessLog;
struct THostFailure;
}  // namespace host

// What runs a request. DispatchWebRequest is called on a dispatching
// thread (the dispatcher's own, or a worker of the host), one call per
// request, from many threads at once.
class IWebDispatcher {
 public:
  virtual ~IWebDispatcher() = default;
  // Answers the request; the host sends the response afterwards when the
  // dispatcher did not. An exception becomes an XML error document (500)
  // unless a response already went out.
  virtual void DispatchWebRequest(IXMLRequest2* request) = 0;
  // Further context names a client may not set (the application's group
  // flags); compared as the dispatcher likes.
  virtual bool IsReservedName(const WideString& /*name*/) { return false; }
  // The form body of a request whose URL carries Tavrik_RequestID arrives,
  // on the HTTP thread: first with Received 0 when it begins, then with
  // the bytes read so far of Total (0: no length given), and once with
  // Finished when it is all in or the client went away.
  virtual void UploadProgress(const WideString& /*requestID*/, uint64_t /*received*/, uint64_t /*total*/,
                              bool /*finished*/) {}
  // How many requests the dispatcher can run at once on the host's workers
  // (0: no limit known). Asked for at each dispatch, so keep it cheap.
  virtual unsigned Concurrency() { return 0; }
  // A request that has arrived, filled, on the HTTP server's thread (so
  // this must not wait): the dispatcher may take Job (moving it) and run it
  // once on a thread of its own; Job calls DispatchWebRequest and then
  // sends the response. True: taken; false: the host runs Job on a worker.
  // With RunHere given, the dispatcher may instead leave Job where it is and
  // set *RunHere (answering true), for a request that need not wait: the
  // host then runs Job on the server's thread that read the request, right
  // after its turn.
  virtual bool Enqueue(IXMLRequest2* /*request*/, std::function<void()>& /*job*/, bool* /*runHere*/) { return false; }
  // The dispatching threads of the dispatcher's own.
  virtual unsigned OwnThreads() { return 0; }
};

// The dispatcher of a host without an application: every request gets the
// XML error document with the code "NO_APPLICATION" and status 503.
class TNoApplicationDispatcher : public IWebDispatcher {
 public:
  void DispatchWebRequest(IXMLRequest2* request) override;
};

struct TWebHostSettings {
  std::string Address = "127.0.0.1";  // a numeric IPv4 address
  uint16_t Port = 8080;               // 0: any free port (see TWebHost::Port)
  // Folder of the uploaded files' temporary copies; empty: $TMPDIR (else
  // /tmp) + "/tavrik-uploads". Made with mode 0700 when missing.
  std::string UploadFolder;
  // The path prefix before the action ("/tavrik" for /tavrik/ACTION).
  std::string ScriptName;
  // The application's root and data folders (Windows form; empty: none):
  // the folders requests may send files from and save uploads into, with
  // the program's "Temp" folder.
  WideString RootFolder;
  WideString DataFolder;
  // Body limits (larger bodies get 413, from their Content-Length before
  // they are read): MaxBodySize for every body (uploads are written to
  // files), MaxFormSize for what is held in memory: a urlencoded or XML
  // body, or the fields of a multipart body besides its files.
  uint64_t MaxBodySize = 256ull << 20;
  uint64_t MaxFormSize = 4ull << 20;
  // Fields of a request: more in its query get 414, more in all (the
  // query's, the form's and the uploaded files) 413, each named with the
  // limit and answered at once.
  size_t MaxFields = 10000;
  unsigned ConnectionTimeout = 120;  // seconds a connection may stay idle
  // Connections served at once: 0 for the default, three quarters of the
  // descriptor limit (at most 4096); a number is taken down to that too.
  unsigned MaxConnections = 0;
  // From one client address (a proxy in front of the host is one); 0: no limit.
  unsigned MaxConnectionsPerAddress = 256;
  // Seconds for a request's head (from the connection's start or the end of
  // the request before it; 408), and the longest pause in a body (400). 0:
  // no deadline.
  unsigned HeadTimeout = 30;
  unsigned BodyTimeout = 10;
  // The whole body's deadline (408): BodyDeadline seconds, and a second
  // more for every MinBodyRate bytes that arrived; 0: none. Only the time
  // the host waits on the client counts, not the time its bytes wait for
  // the host.
  unsigned BodyDeadline = 30;
  unsigned MinBodyRate = 1024;
  unsigned HttpThreads = 0;  // the HTTP server's threads; 0: one per core
  // The host's dispatching threads, for the requests the dispatcher does
  // not run on threads of its own. 0: as many as the dispatcher can run
  // requests at once there (growing with it), else four per core, at least 32.
  unsigned Workers = 0;
  // PEM files of the server's certificate (with its chain) and private key;
  // both set: HTTPS only.
  std::string CertificateFile;
  std::string KeyFile;
  // Seconds Stop lets running requests finish before it kills them.
  unsigned GraceTime = 10;
  // Milliseconds a request may wait for an idle collection of its pool;
  // 0: the framework's own (2000).
  int32_t WaitingTime = 0;
  // The records the host books each dispatched request into, while the
  // statistics switch is on (nullptr: not booked): from its arrival until
  // its answer went out (or the client went away), the reading of its head
  // and body, and the sending of its answer.
  TStats* RequestStats = nullptr;
  TStats* ReadClientStats = nullptr;
  TStats* StreamStats = nullptr;
  // The access log's file (host/AccessLog.h); empty: none.
  std::string AccessLogFile;
  // The proxies whose X-Forwarded-For and X-Forwarded-Proto are believed
  // (WebHost/TrustedProxies); empty: none, every request's client is its
  // connection's peer.
  host::TTrustedProxies TrustedProxies;
};

DECLARE_EXCEPTION(EWebHostError, Exception)

class TWebHost {
 public:
  // No dispatcher: TNoApplicationDispatcher.
  TWebHost(TWebHostSettings settings, std::shared_ptr<IWebDispatcher> dispatcher);
  ~TWebHost();  // stops
  TWebHost(const TWebHost&) = delete;
  TWebHost& operator=(const TWebHost&) = delete;

  // Binds and starts serving; raises EWebHostError when the address cannot
  // be used or the certificate and key cannot be read.
  void Start();
  // Stops: new requests are refused (503) and no connection is accepted;
  // the requests under way finish for up to the grace time, then the
  // remaining ones are killed and get as long again. True when every
  // request ended (else the server is left running, so the caller can only
  // end the process).
  bool Stop();
  bool Running() const { return !FDaemons.empty(); }
  bool Secure() const { return FSecure; }
  // The folders of TXMLRequest::SetFileRoots: the settings' root and data
  // folders (those not empty) and the program's "Temp" folder.
  const std::vector<WideString>& FileRoots() const { return FFileRoots; }
  // The port bound (the settings' port, or the one picked for 0).
  uint16_t Port() const { return FPort; }
  const TWebHostSettings& Settings() const { return FSettings; }
  // ---- used by the connection handlers ----
  struct TIncoming;
  struct TWork;
  struct TExchange;
  // Counts a dispatch in, unless the server is stopping.
  bool AdmitDispatch();
  // Fills the request of an admitted exchange that has arrived and hands it
  // to the dispatcher, else to a worker; the exchange's channel receives
  // the response. True: it runs on this thread right after the loop's turn.
  bool StartDispatch(std::shared_ptr<TExchange> exchange);
  void EndExchange();
  bool Stopping() const { return FStopping.load(); }
  const std::string& UploadFolder() const { return FUploadFolder; }
  IWebDispatcher& Dispatcher() const { return *FDispatcher; }
  // The host's dispatching threads (0 while stopped).
  unsigned WorkerCount() const;
  // The deadlines of the connections (while running).
  host::ConnectionWatch* Watch() const { return FWatch.get(); }
  // The connections served at once.
  unsigned ConnectionLimit() const { return FConnectionLimit; }
  // The dispatcher's own dispatching threads.
  unsigned DispatchThreads() const { return FDispatcher->OwnThreads(); }
  // The access log (nullptr: none, or stopped).
  host::TAccessLog* AccessLog() const { return FAccessLog.get(); }
  // Writes the access log's line of an exchange that ended (Now: when).
  void LogAccess(TExchange& exchange, std::chrono::steady_clock::time_point now);
  // Resumes a suspended connection (from any thread while the host runs).
  void Resume(MHD_Connection* connection);
  // Answers the failure of an exchange in the shape its step asks for
  // (host/WebExchange.h) and moves the exchange on. False: the server is
  // to end the connection.
  bool Fail(TExchange& exchange, const host::THostFailure& failure);

 private:
  // Makes the exchange's request and fills it with the client's values and
  // the host's (WebRequestFill.cpp).
  void FillRequest(TExchange& exchange);
  // Fills the request; a failure is answered when it would have run.
  std::optional<host::THostFailure> Fill(TExchange& exchange);
  // Dispatches a filled request and sends its response (WebRequestFill.cpp).
  void RunRequest(TExchange& exchange);
  // On the dispatching thread: runs the request unless its fill failed,
  // answers a failure of its fill or run, ends the response and counts the
  // dispatch out.
  void RunAndEnd(TExchange& exchange, std::optional<host::THostFailure> failure);
  bool WaitUntilIdle(unsigned seconds);
  // Wakes Stop's wait, once the server is stopping.
  void NoticeStop();

  TWebHostSettings FSettings;
  std::shared_ptr<IWebDispatcher> FDispatcher;
  std::string FUploadFolder;
  std::vector<WideString> FFileRoots;     // made once: the settings and the program's folder stay
  WideString FScriptNameText, FPortText;  // the request's values of the script name and the port
  std::string FCertificate, FKey;         // PEM text, alive while the server runs
  bool FSecure = false;
  std::vector<MHD_Daemon*> FDaemons;  // one per loop, on one listening socket
  std::unique_ptr<host::ServerLoops> FLoops;
  std::unique_ptr<host::WorkerPool> FWorkers;
  std::unique_ptr<host::ConnectionWatch> FWatch;
  std::unique_ptr<host::TAccessLog> FAccessLog;
  unsigned FConnectionLimit = 0;
  uint16_t FPort = 0;
  std::atomic<bool> FStopping{false};
  std::mutex FMutex;  // Stop's waits for the dispatches, and their notices
  std::condition_variable FIdle;
  // The count of exchange ends to come (two for each admitted dispatch), and
  // the dispatches under way (killed at the end of the grace time).
  host::TDispatchShards FDispatches;
};
