// The web host: an HTTP server (libmicrohttpd, one thread per connection)
// that turns each HTTP request into a TXMLRequest with its web objects and
// hands it to a dispatcher.
//
// Per request the host:
//  - reads the whole body: form fields (urlencoded or multipart), uploaded
//    files written to temporary files under names of its own (the client's
//    file name is kept only as the value of the field);
//  - refuses a request with CR or LF in any header or cookie (400);
//  - fills the request: HTTP fields (query and form fields), cookies,
//    uploaded files (these lists as the client sent them), and the context:
//    the fields and cookies, marked as client-supplied, except the names a
//    client may not set: the reserved ones ("Request.*", "ACTION",
//    Tavrik_Authenticated, Tavrik_ByPass, Tavrik_Async, Tavrik_Handled, and
//    what the dispatcher reserves, such as group flags) and every framework
//    name ("Tavrik_...") outside the list of those a client sends
//    (foundation/ClientNames.h); then the "Request." values, "ACTION" (the
//    first path segment after the script name) and Tavrik_UserAgent,
//    Tavrik_Host, Tavrik_ScriptName, Tavrik_HTTPS;
//  - confines SendFile and SaveFile to the folders of its settings (the
//    application's root and data folders, and the program's "Temp" folder
//    where converted documents are written): TXMLRequest::SetFileRoots on
//    every request, also when none is configured (then nothing passes);
//  - runs the dispatcher on a worker thread of its own, then sends the
//    response once (TXMLRequest::SendResponse). The connection's thread
//    streams the response from the moment its headers are sent until the
//    worker ends, so a page sent early can keep growing.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/com/StdXML.h"
#include "platform/win/Exceptions.h"
#include "platform/win/Text.h"

struct MHD_Daemon;

// What runs a request. Called on the host's worker thread, one call per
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
  virtual bool IsReservedName(const WideString& name) { (void)name; return false; }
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
  uint64_t MaxBodySize = 256ull << 20;  // larger bodies get 413
  unsigned ConnectionTimeout = 120;     // seconds a connection may stay idle
};

DECLARE_EXCEPTION(EWebHostError, Exception)

// True for the context names no client may set (the host's fixed list).
bool IsReservedContextName(const WideString& name);

class TWebHost {
 public:
  // No dispatcher: TNoApplicationDispatcher.
  TWebHost(TWebHostSettings settings, std::shared_ptr<IWebDispatcher> dispatcher);
  ~TWebHost();  // stops
  TWebHost(const TWebHost&) = delete;
  TWebHost& operator=(const TWebHost&) = delete;

  // Binds and starts serving; raises EWebHostError when the address cannot
  // be used.
  void Start();
  // Stops accepting, and waits for the connections and dispatches running.
  void Stop();
  bool Running() const { return FDaemon != nullptr; }
  // The folders of TXMLRequest::SetFileRoots: the settings' root and data
  // folders (those not empty) and the program's "Temp" folder.
  std::vector<WideString> FileRoots() const;
  // The port bound (the settings' port, or the one picked for 0).
  uint16_t Port() const { return FPort; }
  const TWebHostSettings& Settings() const { return FSettings; }

  // ---- used by the connection handlers ----
  struct TIncoming;
  // Runs the request on a worker thread; the channel receives the response.
  void StartDispatch(std::shared_ptr<TIncoming> incoming, std::shared_ptr<class TResponseChannel> channel);
  const std::string& UploadFolder() const { return FUploadFolder; }

 private:
  void RunRequest(TIncoming& incoming, TResponseChannel& channel);

  TWebHostSettings FSettings;
  std::shared_ptr<IWebDispatcher> FDispatcher;
  std::string FUploadFolder;
  MHD_Daemon* FDaemon = nullptr;
  uint16_t FPort = 0;
  std::mutex FMutex;
  std::condition_variable FIdle;
  int FWorkers = 0;
};
