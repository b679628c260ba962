// The HTTP side of the web host: the server, its connections and the
// worker pool. Filling the framework's request is WebRequestFill.cpp.
#include "host/WebHost.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "foundation/Files.h"
#include "foundation/XMLRequest.h"
#include "host/WebExchange.h"
#include "host/WorkerPool.h"
#include "platform/web/HttpdRequest.h"

namespace {

constexpr size_t kPostBufferSize = 64 * 1024;
constexpr size_t kStreamBlockSize = 32 * 1024;

MHD_Result CollectPair(void* cls, MHD_ValueKind, const char* key, const char* value) {
  static_cast<THeaderList*>(cls)->emplace_back(key ? key : "", value ? value : "");
  return MHD_YES;
}

THeaderList Values(MHD_Connection* connection, MHD_ValueKind kind) {
  THeaderList list;
  MHD_get_connection_values(connection, kind, &CollectPair, &list);
  return list;
}

std::string LowerAscii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return text;
}

// The media type of a Content-Type value, lower case, without parameters.
std::string MediaType(const std::string& contentType) {
  std::string type = contentType.substr(0, contentType.find(';'));
  size_t end = type.find_last_not_of(" \t");
  return LowerAscii(end == std::string::npos ? std::string() : type.substr(type.find_first_not_of(" \t"), end + 1));
}

bool IsXmlMediaType(const std::string& type) {
  return type == "text/xml" || type == "application/xml" ||
         (type.size() > 4 && type.compare(type.size() - 4, 4, "+xml") == 0);
}

// A request id a progress page can follow an upload by: 1 to 64 letters,
// digits, "_", "." or "-".
bool IsUploadToken(const std::string& value) {
  if (value.empty() || value.size() > 64) return false;
  for (char c : value)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '.' && c != '-') return false;
  return true;
}

// One piece of a form field or an uploaded file from the post processor.
MHD_Result PostIterator(void* cls, MHD_ValueKind, const char* key, const char* filename, const char* contentType,
                        const char*, const char* data, uint64_t off, size_t size) {
  auto& in = *static_cast<TWebHost::TIncoming*>(cls);
  std::string name = key ? key : "";
  if (!filename) {
    if (off == 0 || in.FormFields.empty() || in.FormFields.back().first != name)
      in.FormFields.emplace_back(name, std::string());
    in.FormFields.back().second.append(data ? data : "", size);
    return MHD_YES;
  }
  using TUpload = TWebHost::TIncoming::TUpload;
  if (off == 0 || in.Uploads.empty() || in.Uploads.back().Field != name || in.Uploads.back().Fd < 0) {
    in.CloseUploads();
    TUpload upload;
    upload.Field = name;
    upload.ClientName = filename;
    upload.ContentType = contentType ? contentType : "";
    // A name of our own: the client's name never reaches the file system.
    std::string path = in.UploadFolder + "/upload-XXXXXX";
    upload.Fd = ::mkstemp(path.data());
    if (upload.Fd < 0) {
      in.Refuse(MHD_HTTP_INTERNAL_SERVER_ERROR, "The uploaded file could not be stored");
      return MHD_NO;
    }
    upload.Path = path;
    in.Uploads.push_back(std::move(upload));
  }
  TUpload& upload = in.Uploads.back();
  if (upload.Fd < 0) return MHD_NO;
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(upload.Fd, data + done, size - done);
    if (n <= 0) {
      in.Refuse(MHD_HTTP_INTERNAL_SERVER_ERROR, "The uploaded file could not be stored");
      return MHD_NO;
    }
    done += size_t(n);
  }
  return MHD_YES;
}

MHD_Result QueueText(MHD_Connection* connection, int status, const std::string& text, bool close,
                     const char* contentType = "text/plain") {
  MHD_Response* response =
      MHD_create_response_from_buffer(text.size(), const_cast<char*>(text.data()), MHD_RESPMEM_MUST_COPY);
  if (!response) return MHD_NO;
  MHD_add_response_header(response, "Content-Type", contentType);
  if (close) MHD_add_response_header(response, "Connection", "close");
  MHD_Result result = MHD_queue_response(connection, unsigned(status), response);
  MHD_destroy_response(response);
  return result;
}

// The first header or cookie with a line break in its name or value.
const std::string* LineBreakIn(const THeaderList& list) {
  for (const auto& [name, value] : list)
    if (HasLineBreak(name) || HasLineBreak(value)) return &name;
  return nullptr;
}

std::string ClientAddress(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  char text[INET6_ADDRSTRLEN] = "";
  const sockaddr* addr = info ? info->client_addr : nullptr;
  if (addr && addr->sa_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, text, sizeof text);
  else if (addr && addr->sa_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr, text, sizeof text);
  return text;
}

// ---- a streamed response ----------------------------------------------------------

// The reader side of a response sent while its dispatch still writes.
struct TStreamReader {
  std::shared_ptr<TResponseChannel> Channel;
  MHD_Connection* Connection;
};

ssize_t ReadBody(void* cls, uint64_t, char* buffer, size_t max) {
  auto& reader = *static_cast<TStreamReader*>(cls);
  MHD_Connection* connection = reader.Connection;
  int64_t n = reader.Channel->ReadOrPark(buffer, max, [connection] { MHD_suspend_connection(connection); });
  if (n >= 0) return ssize_t(n);  // 0: parked until the dispatch writes again
  return MHD_CONTENT_READER_END_OF_STREAM;
}

void FreeBody(void* cls) {
  auto* reader = static_cast<TStreamReader*>(cls);
  reader->Channel->Close();  // a dispatch still writing finds the client gone
  delete reader;
}

// ---- the connection handlers ----------------------------------------------------------

using TExchange = TWebHost::TExchange;
using TIncoming = TWebHost::TIncoming;

// The first call of a request: what the headers say.
std::shared_ptr<TExchange> BeginExchange(TWebHost& host, MHD_Connection* connection, const char* url,
                                         const char* method, const char* version) {
  auto exchange = std::make_shared<TExchange>();
  exchange->Connection = connection;
  TIncoming& in = exchange->In;
  in.Method = method ? method : "";
  in.Path = url ? url : "";
  in.Version = version ? version : "";
  in.UploadFolder = host.UploadFolder();
  in.Headers = Values(connection, MHD_HEADER_KIND);
  in.Cookies = Values(connection, MHD_COOKIE_KIND);
  in.QueryFields = Values(connection, MHD_GET_ARGUMENT_KIND);
  in.RemoteAddr = ClientAddress(connection);
  if (host.Stopping()) {
    in.Refuse(MHD_HTTP_SERVICE_UNAVAILABLE, "The server is stopping");
    in.CloseAfter = true;
  } else if (const std::string* name = LineBreakIn(in.Headers)) {
    in.Refuse(MHD_HTTP_BAD_REQUEST, "The header " + *name + " holds a line break");
  } else if (const std::string* cookie = LineBreakIn(in.Cookies)) {
    in.Refuse(MHD_HTTP_BAD_REQUEST, "The cookie " + *cookie + " holds a line break");
  }
  if (in.RefusedStatus) return exchange;
  std::string contentType;
  bool soapAction = false;
  for (const auto& [name, value] : in.Headers) {
    if (SameHeaderName(name, "Content-Type")) contentType = value;
    if (SameHeaderName(name, "SOAPAction")) soapAction = true;
  }
  const std::string type = MediaType(contentType);
  if (type == "application/x-www-form-urlencoded" || type == "multipart/form-data") {
    in.Post = MHD_create_post_processor(connection, kPostBufferSize, &PostIterator, &in);
    for (const auto& [name, value] : in.QueryFields)
      if (name == "Tavrik_RequestID" && IsUploadToken(value)) in.UploadID = Utf8ToWide(value);
    if (!in.UploadID.empty()) {
      for (const auto& [name, value] : in.Headers)
        if (SameHeaderName(name, "Content-Length")) in.ContentLength = std::strtoull(value.c_str(), nullptr, 10);
      host.Dispatcher().UploadProgress(in.UploadID, 0, in.ContentLength, false);
    }
  } else if (type == "application/soap+xml" || (soapAction && IsXmlMediaType(type))) {
    in.Body = TIncoming::TBody::Soap;
  } else if (IsXmlMediaType(type)) {
    in.Body = TIncoming::TBody::Xml;
  }
  return exchange;
}

MHD_Result QueueAnswer(TExchange& exchange) {
  TResponseChannel& channel = *exchange.Channel;
  auto [status, headers] = channel.Head();
  std::string body;
  uint64_t length = MHD_SIZE_UNKNOWN;
  MHD_Response* response = nullptr;
  if (channel.TakeWholeBody(body)) {
    // The dispatch is over: the whole body, with its length.
    response = MHD_create_response_from_buffer(body.size(), body.data(), MHD_RESPMEM_MUST_COPY);
  } else {
    // Streams (a file, compressed content) or a body still growing (chunked).
    if (!channel.CompleteLength(length)) length = MHD_SIZE_UNKNOWN;
    auto* reader = new TStreamReader{exchange.Channel, exchange.Connection};
    response = MHD_create_response_from_callback(length, kStreamBlockSize, &ReadBody, reader, &FreeBody);
    if (!response) FreeBody(reader);
  }
  if (!response) return MHD_NO;
  for (const auto& [name, value] : headers) MHD_add_response_header(response, name.c_str(), value.c_str());
  MHD_Result result = MHD_queue_response(exchange.Connection, unsigned(status), response);
  MHD_destroy_response(response);
  exchange.Queued = true;
  return result;
}

// While the server stops, a new connection is closed as soon as it is
// accepted. (Quiescing the daemon instead races its own worker threads,
// which take the listening socket out of their epoll sets too, and the
// loser of that race aborts the process.)
MHD_Result AcceptPolicy(void* cls, const sockaddr*, socklen_t) {
  return static_cast<TWebHost*>(cls)->Stopping() ? MHD_NO : MHD_YES;
}

MHD_Result AccessHandler(void* cls, MHD_Connection* connection, const char* url, const char* method,
                         const char* version, const char* uploadData, size_t* uploadDataSize, void** state) {
  auto& host = *static_cast<TWebHost*>(cls);
  if (!*state) {
    *state = new std::shared_ptr<TExchange>(BeginExchange(host, connection, url, method, version));
    return MHD_YES;
  }
  std::shared_ptr<TExchange> exchange = *static_cast<std::shared_ptr<TExchange>*>(*state);
  TIncoming& in = exchange->In;
  auto suspend = [connection] { MHD_suspend_connection(connection); };
  if (*uploadDataSize != 0) {
    in.BodySize += *uploadDataSize;
    if (in.BodySize > host.Settings().MaxBodySize)
      in.Refuse(MHD_HTTP_CONTENT_TOO_LARGE, "The request body is too large");
    if (!in.RefusedStatus) {
      if (in.Post && MHD_post_process(in.Post, uploadData, *uploadDataSize) != MHD_YES)
        in.Refuse(MHD_HTTP_BAD_REQUEST, "The form data could not be read");
      else if (in.Body != TIncoming::TBody::None) in.RawBody.append(uploadData, *uploadDataSize);
    }
    *uploadDataSize = 0;
    if (!in.UploadID.empty()) host.Dispatcher().UploadProgress(in.UploadID, in.BodySize, in.ContentLength, false);
    return MHD_YES;
  }
  if (exchange->Dispatched) {
    // Resumed: the head is there (a spurious wake parks again).
    if (exchange->Queued || !exchange->Channel->HeadReadyOrPark(suspend)) return MHD_YES;
    return QueueAnswer(*exchange);
  }
  exchange->Dispatched = true;
  if (in.Post) {
    MHD_destroy_post_processor(in.Post);  // hands on the last pieces
    in.Post = nullptr;
  }
  in.CloseUploads();
  if (!in.UploadID.empty()) {
    in.UploadReported = true;
    host.Dispatcher().UploadProgress(in.UploadID, in.BodySize, in.ContentLength, true);
  }
  // Once the server stops, no dispatch starts: Stop waits only for those
  // admitted before it.
  if (!in.RefusedStatus && !host.AdmitDispatch()) {
    in.Refuse(MHD_HTTP_SERVICE_UNAVAILABLE, "The server is stopping");
    in.CloseAfter = true;
  }
  if (in.RefusedStatus) return QueueText(connection, in.RefusedStatus, in.RefusedText, in.CloseAfter);
  // Suspended until the dispatch has a head to send; the worker resumes it.
  exchange->Channel->SetResume([connection] { MHD_resume_connection(connection); });
  exchange->Channel->HeadReadyOrPark(suspend);
  host.StartDispatch(exchange);
  return MHD_YES;
}

void RequestCompleted(void* cls, MHD_Connection*, void** state, MHD_RequestTerminationCode) {
  auto& host = *static_cast<TWebHost*>(cls);
  auto* exchange = static_cast<std::shared_ptr<TExchange>*>(*state);
  *state = nullptr;
  if (!exchange) return;
  bool counted = (*exchange)->Dispatched && !(*exchange)->In.RefusedStatus;
  // A body the client gave up on ends its progress page too.
  TIncoming& in = (*exchange)->In;
  if (!in.UploadID.empty() && !in.UploadReported) {
    in.UploadReported = true;
    host.Dispatcher().UploadProgress(in.UploadID, in.BodySize, in.ContentLength, true);
  }
  delete exchange;
  if (counted) host.EndExchange();
}

std::string ReadWholeFile(const std::string& path, const char* what) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  if (file) text << file.rdbuf();
  if (!file || text.str().empty())
    throw EWebHostError(u"Cannot read the " + Utf8ToWide(what) + u" file " + Utf8ToWide(path));
  return text.str();
}

unsigned Cores() {
  unsigned n = std::thread::hardware_concurrency();
  return n ? n : 1;
}

}  // namespace

TWebHost::TIncoming::~TIncoming() {
  if (Post) MHD_destroy_post_processor(Post);
  DeleteUploads();
}

void TNoApplicationDispatcher::DispatchWebRequest(IXMLRequest2* request) {
  request->SetStatusCode(503);
  request->SetContentType(u"text/xml");
  request->SetContent(FormatErrorDocument(u"NO_APPLICATION", u"No application is configured on this host."));
}

// ---- the host -------------------------------------------------------------------

TWebHost::TWebHost(TWebHostSettings settings, std::shared_ptr<IWebDispatcher> dispatcher)
    : FSettings(std::move(settings)), FDispatcher(std::move(dispatcher)) {
  if (!FDispatcher) FDispatcher = std::make_shared<TNoApplicationDispatcher>();
}

TWebHost::~TWebHost() {
  if (!Stop()) {
    // Requests that never ended still use the server: it cannot be freed.
    std::fprintf(stderr, "tavrik-host: requests still running at exit\n");
    std::_Exit(1);
  }
}

void TWebHost::Start() {
  if (FDaemon) return;
  FUploadFolder = FSettings.UploadFolder;
  if (FUploadFolder.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    FUploadFolder = std::string(tmp && *tmp ? tmp : "/tmp") + "/tavrik-uploads";
  }
  if (::mkdir(FUploadFolder.c_str(), 0700) != 0 && errno != EEXIST)
    throw EWebHostError(u"Cannot create the upload folder " + Utf8ToWide(FUploadFolder) + u": " +
                        Utf8ToWide(std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(FSettings.Port);
  if (inet_pton(AF_INET, FSettings.Address.c_str(), &addr.sin_addr) != 1)
    throw EWebHostError(u"Not an IPv4 address: " + Utf8ToWide(FSettings.Address));
  FSecure = !FSettings.CertificateFile.empty() || !FSettings.KeyFile.empty();
  if (FSecure) {
    if (FSettings.CertificateFile.empty() || FSettings.KeyFile.empty())
      throw EWebHostError(u"HTTPS needs both a certificate file and a key file");
    if (MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES)
      throw EWebHostError(u"This libmicrohttpd has no TLS support");
    FCertificate = ReadWholeFile(FSettings.CertificateFile, "certificate");
    FKey = ReadWholeFile(FSettings.KeyFile, "key");
  }

  FStopping = false;
  // The host's workers run what the dispatcher does not queue itself; by
  // default no more at once than the dispatcher can run there.
  unsigned workers = FSettings.Workers;
  if (!workers) workers = FDispatcher->Concurrency();
  if (!workers) workers = std::max(32u, 4 * Cores());
  FWorkers = std::make_unique<host::WorkerPool>(workers);
  unsigned threads = FSettings.HttpThreads ? FSettings.HttpThreads : Cores();
  std::vector<MHD_OptionItem> options = {
      {MHD_OPTION_SOCK_ADDR, 0, &addr},
      {MHD_OPTION_NOTIFY_COMPLETED, intptr_t(&RequestCompleted), this},
      {MHD_OPTION_CONNECTION_TIMEOUT, intptr_t(FSettings.ConnectionTimeout), nullptr},
      {MHD_OPTION_THREAD_POOL_SIZE, intptr_t(threads), nullptr},
  };
  if (FSecure) {
    options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, FKey.data()});
    options.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, FCertificate.data()});
  }
  options.push_back({MHD_OPTION_END, 0, nullptr});
  unsigned flags = MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_TURBO | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
  if (FSecure) flags |= MHD_USE_TLS;
  FDaemon = MHD_start_daemon(flags, FSettings.Port, &AcceptPolicy, this, &AccessHandler, this, MHD_OPTION_ARRAY,
                             options.data(), MHD_OPTION_END);
  if (!FDaemon) {
    FWorkers.reset();
    throw EWebHostError(u"Cannot serve on " + Utf8ToWide(FSettings.Address) + u":" + IntToStrW(FSettings.Port) +
                        (FSecure ? u" (check the certificate and key)" : u""));
  }
  FPort = FSettings.Port;
  if (const MHD_DaemonInfo* info = MHD_get_daemon_info(FDaemon, MHD_DAEMON_INFO_BIND_PORT)) FPort = info->port;
}

bool TWebHost::WaitUntilIdle(unsigned seconds) {
  std::unique_lock lock(FMutex);
  return FIdle.wait_for(lock, std::chrono::seconds(seconds), [&] { return FPending == 0; });
}

bool TWebHost::Stop() {
  if (!FDaemon) return true;
  {
    std::lock_guard lock(FMutex);
    FStopping = true;
  }
  if (!WaitUntilIdle(FSettings.GraceTime)) {
    // The grace time is over: the dispatches still running are killed (they
    // stop at their next instruction) and get as long again.
    std::unique_lock lock(FMutex);
    for (TExchange* exchange : FRunning)
      if (exchange->Request) exchange->Request->Kill();
    if (!FIdle.wait_for(lock, std::chrono::seconds(std::max(FSettings.GraceTime, 1u)),
                        [&] { return FRunning.empty(); }))
      return false;
  }
  // No dispatch runs: no connection waits for one, so none is suspended.
  MHD_stop_daemon(FDaemon);
  FDaemon = nullptr;
  FWorkers.reset();
  return true;
}

std::vector<WideString> TWebHost::FileRoots() const {
  std::vector<WideString> roots;
  for (const WideString& folder : {FSettings.RootFolder, FSettings.DataFolder})
    if (!folder.empty()) roots.push_back(folder);
  roots.push_back(GetModulePath() + u"Temp");
  return roots;
}

// An exchange ends twice: when its dispatch is over and when its response
// went out (or the connection went away), in either order.
bool TWebHost::AdmitDispatch() {
  std::lock_guard lock(FMutex);
  if (FStopping) return false;
  FPending += 2;
  return true;
}

// The exchange was admitted (AdmitDispatch). Called on the server's thread.
void TWebHost::StartDispatch(std::shared_ptr<TExchange> exchange) {
  {
    std::lock_guard lock(FMutex);
    FRunning.insert(exchange.get());
  }
  std::string failure;
  try {
    FillRequest(*exchange);
  } catch (const Exception& e) {
    failure = WideToUtf8(e.Message());
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  if (!failure.empty()) {
    // Nothing of a half-filled request is dispatched.
    exchange->Channel->SetOnClose(nullptr);
    {
      std::lock_guard lock(FMutex);
      exchange->Request = nullptr;
    }
    exchange->Work.reset();
  }
  TExchange* raw = exchange.get();
  std::function<void()> job = [this, exchange = std::move(exchange), failure = std::move(failure)]() mutable {
    TResponseChannel& channel = *exchange->Channel;
    std::string failed = failure;
    try {
      RunRequest(*exchange);
    } catch (const Exception& e) {
      failed = WideToUtf8(e.Message());
    } catch (const std::exception& e) {
      failed = e.what();
    } catch (...) {
      failed = "unknown failure";
    }
    if (!failed.empty() && !channel.HeadSet()) {
      channel.SetHead(500, {{"Content-Type", "text/plain"}});
      channel.Append("The request could not be run: " + failed);
    }
    exchange->In.DeleteUploads();
    channel.Finish();
    {
      std::lock_guard lock(FMutex);
      FRunning.erase(exchange.get());
      if (FRunning.empty()) FIdle.notify_all();
    }
    EndExchange();
  };
  if (raw->Work && !raw->Work->Answered && FDispatcher->Enqueue(raw->Work->Request.get(), job)) return;
  // Collections added while the host runs get their workers.
  if (!FSettings.Workers)
    if (unsigned wanted = FDispatcher->Concurrency(); wanted > FWorkers->Size()) FWorkers->GrowTo(wanted);
  FWorkers->Post(std::move(job));
}

unsigned TWebHost::WorkerCount() const { return FWorkers ? FWorkers->Size() : 0; }

void TWebHost::EndExchange() {
  std::lock_guard lock(FMutex);
  if (--FPending == 0) FIdle.notify_all();
}
