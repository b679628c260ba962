#include "host/WebHost.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "foundation/ClientNames.h"
#include "foundation/Files.h"
#include "foundation/XMLContext.h"
#include "foundation/XMLRequest.h"
#include "platform/web/HttpdRequest.h"
#include "platform/win/Paths.h"

// What the client sent, collected on the connection's thread.
struct TWebHost::TIncoming {
  struct TUpload {
    std::string Field, ClientName, ContentType, Path;
    int Fd = -1;
  };
  std::string Method, Path, Version, RemoteAddr, UploadFolder;
  THeaderList Headers, Cookies, QueryFields, FormFields;
  std::vector<TUpload> Uploads;
  uint64_t BodySize = 0;
  int RefusedStatus = 0;  // not 0: answer with this status, no dispatch
  std::string RefusedText;
  MHD_PostProcessor* Post = nullptr;
  bool Dispatched = false;

  void Refuse(int status, std::string text) {
    if (RefusedStatus) return;
    RefusedStatus = status;
    RefusedText = std::move(text);
  }
  void CloseUploads() {
    for (TUpload& u : Uploads)
      if (u.Fd >= 0) {
        ::close(u.Fd);
        u.Fd = -1;
      }
  }
  // The temporary files go with the request: whatever the dispatch left.
  void DeleteUploads() {
    CloseUploads();
    for (TUpload& u : Uploads)
      if (!u.Path.empty()) {
        ::unlink(u.Path.c_str());
        u.Path.clear();
      }
  }
  ~TIncoming() {
    if (Post) MHD_destroy_post_processor(Post);
    DeleteUploads();
  }
};

namespace {

constexpr size_t kPostBufferSize = 64 * 1024;

bool IsValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t more = c < 0x80 ? 0 : c >= 0xC2 && c < 0xE0 ? 1 : c >= 0xE0 && c < 0xF0 ? 2 : c >= 0xF0 && c < 0xF5 ? 3 : 4;
    if (more == 4 || i + more >= s.size() + (more ? 0 : 1)) return false;
    for (size_t k = 1; k <= more; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += more + 1;
  }
  return true;
}

// Client text: UTF-8 when it is valid UTF-8 (what browsers send for UTF-8
// pages), else 8-bit text of the system code page.
WideString ClientText(std::string_view s) { return IsValidUtf8(s) ? Utf8ToWide(s) : AnsiToWide(std::string(s)); }

bool StartsWithNoCase(std::u16string_view s, std::u16string_view prefix) {
  return s.size() >= prefix.size() && SameTextW(WideString(s.substr(0, prefix.size())), WideString(prefix));
}

MHD_Result CollectPair(void* cls, MHD_ValueKind, const char* key, const char* value) {
  static_cast<THeaderList*>(cls)->emplace_back(key ? key : "", value ? value : "");
  return MHD_YES;
}

THeaderList Values(MHD_Connection* connection, MHD_ValueKind kind) {
  THeaderList list;
  MHD_get_connection_values(connection, kind, &CollectPair, &list);
  return list;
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

}  // namespace

// ---- reserved names -------------------------------------------------------------

bool IsReservedContextName(const WideString& name) {
  static const char16_t* const kNames[] = {u"ACTION", u"Tavrik_Authenticated", u"Tavrik_ByPass", u"Tavrik_Async",
                                           u"Tavrik_Handled"};
  if (StartsWithNoCase(name, u"Request.")) return true;
  for (const char16_t* n : kNames)
    if (SameTextW(name, n)) return true;
  return false;
}

void TNoApplicationDispatcher::DispatchWebRequest(IXMLRequest2* request) {
  request->SetStatusCode(503);
  request->SetContentType(u"text/xml");
  request->SetContent(FormatErrorDocument(u"NO_APPLICATION", u"No application is configured on this host."));
}

// ---- the connection's side --------------------------------------------------------

namespace {

ssize_t ReadBody(void* cls, uint64_t, char* buffer, size_t max) {
  auto& channel = **static_cast<std::shared_ptr<TResponseChannel>*>(cls);
  size_t n = channel.Read(buffer, max);
  if (n > 0) return ssize_t(n);
  return channel.Closed() ? MHD_CONTENT_READER_END_WITH_ERROR : MHD_CONTENT_READER_END_OF_STREAM;
}

void FreeBody(void* cls) {
  auto* channel = static_cast<std::shared_ptr<TResponseChannel>*>(cls);
  (*channel)->Close();  // a dispatch still writing finds the client gone
  delete channel;
}

MHD_Result QueueText(MHD_Connection* connection, int status, const std::string& text) {
  MHD_Response* response =
      MHD_create_response_from_buffer(text.size(), const_cast<char*>(text.data()), MHD_RESPMEM_MUST_COPY);
  if (!response) return MHD_NO;
  MHD_add_response_header(response, "Content-Type", "text/plain");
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

MHD_Result AccessHandler(void* cls, MHD_Connection* connection, const char* url, const char* method,
                         const char* version, const char* uploadData, size_t* uploadDataSize, void** state) {
  auto& host = *static_cast<TWebHost*>(cls);
  using TIncoming = TWebHost::TIncoming;
  if (!*state) {
    auto in = std::make_unique<TIncoming>();
    in->Method = method ? method : "";
    in->Path = url ? url : "";
    in->Version = version ? version : "";
    in->UploadFolder = host.UploadFolder();
    in->Headers = Values(connection, MHD_HEADER_KIND);
    in->Cookies = Values(connection, MHD_COOKIE_KIND);
    in->QueryFields = Values(connection, MHD_GET_ARGUMENT_KIND);
    if (const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS)) {
      char text[INET6_ADDRSTRLEN] = "";
      const sockaddr* addr = info->client_addr;
      if (addr && addr->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, text, sizeof text);
      else if (addr && addr->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr, text, sizeof text);
      in->RemoteAddr = text;
    }
    if (const std::string* name = LineBreakIn(in->Headers))
      in->Refuse(MHD_HTTP_BAD_REQUEST, "The header " + *name + " holds a line break");
    else if (const std::string* cookie = LineBreakIn(in->Cookies))
      in->Refuse(MHD_HTTP_BAD_REQUEST, "The cookie " + *cookie + " holds a line break");
    if (!in->RefusedStatus) in->Post = MHD_create_post_processor(connection, kPostBufferSize, &PostIterator, in.get());
    *state = new std::shared_ptr<TIncoming>(std::move(in));
    return MHD_YES;
  }
  std::shared_ptr<TIncoming> incoming = *static_cast<std::shared_ptr<TIncoming>*>(*state);
  TIncoming* in = incoming.get();
  if (*uploadDataSize != 0) {
    in->BodySize += *uploadDataSize;
    if (in->BodySize > host.Settings().MaxBodySize) in->Refuse(MHD_HTTP_CONTENT_TOO_LARGE, "The request body is too large");
    if (!in->RefusedStatus && in->Post && MHD_post_process(in->Post, uploadData, *uploadDataSize) != MHD_YES)
      in->Refuse(MHD_HTTP_BAD_REQUEST, "The form data could not be read");
    *uploadDataSize = 0;
    return MHD_YES;
  }
  if (in->Dispatched) return MHD_NO;
  in->Dispatched = true;
  if (in->Post) {
    MHD_destroy_post_processor(in->Post);  // hands on the last pieces
    in->Post = nullptr;
  }
  in->CloseUploads();
  if (in->RefusedStatus) return QueueText(connection, in->RefusedStatus, in->RefusedText);

  // The record is shared with the worker, which may outlive the connection
  // when the client goes away.
  auto channel = std::make_shared<TResponseChannel>();
  host.StartDispatch(incoming, channel);
  auto [status, headers] = channel->WaitHead();
  auto* cls2 = new std::shared_ptr<TResponseChannel>(channel);
  MHD_Response* response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 32 * 1024, &ReadBody, cls2, &FreeBody);
  if (!response) {
    FreeBody(cls2);
    return MHD_NO;
  }
  for (const auto& [name, value] : headers) MHD_add_response_header(response, name.c_str(), value.c_str());
  MHD_Result result = MHD_queue_response(connection, unsigned(status), response);
  MHD_destroy_response(response);
  return result;
}

void RequestCompleted(void* cls, MHD_Connection*, void** state, MHD_RequestTerminationCode) {
  (void)cls;
  delete static_cast<std::shared_ptr<TWebHost::TIncoming>*>(*state);
  *state = nullptr;
}

}  // namespace

// ---- the host -------------------------------------------------------------------

TWebHost::TWebHost(TWebHostSettings settings, std::shared_ptr<IWebDispatcher> dispatcher)
    : FSettings(std::move(settings)), FDispatcher(std::move(dispatcher)) {
  if (!FDispatcher) FDispatcher = std::make_shared<TNoApplicationDispatcher>();
}

TWebHost::~TWebHost() { Stop(); }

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
  FDaemon = MHD_start_daemon(MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_ERROR_LOG,
                             FSettings.Port, nullptr, nullptr, &AccessHandler, this, MHD_OPTION_SOCK_ADDR, &addr,
                             MHD_OPTION_NOTIFY_COMPLETED, &RequestCompleted, this, MHD_OPTION_CONNECTION_TIMEOUT,
                             FSettings.ConnectionTimeout, MHD_OPTION_END);
  if (!FDaemon)
    throw EWebHostError(u"Cannot serve on " + Utf8ToWide(FSettings.Address) + u":" + IntToStrW(FSettings.Port));
  FPort = FSettings.Port;
  if (const MHD_DaemonInfo* info = MHD_get_daemon_info(FDaemon, MHD_DAEMON_INFO_BIND_PORT)) FPort = info->port;
}

void TWebHost::Stop() {
  if (FDaemon) {
    MHD_stop_daemon(FDaemon);
    FDaemon = nullptr;
  }
  std::unique_lock lock(FMutex);
  FIdle.wait(lock, [&] { return FWorkers == 0; });
}

std::vector<WideString> TWebHost::FileRoots() const {
  std::vector<WideString> roots;
  for (const WideString& folder : {FSettings.RootFolder, FSettings.DataFolder})
    if (!folder.empty()) roots.push_back(folder);
  roots.push_back(GetModulePath() + u"Temp");
  return roots;
}

void TWebHost::StartDispatch(std::shared_ptr<TIncoming> incoming, std::shared_ptr<TResponseChannel> channel) {
  {
    std::lock_guard lock(FMutex);
    ++FWorkers;
  }
  std::thread([this, incoming = std::move(incoming), channel = std::move(channel)] {
    std::string failure;
    try {
      RunRequest(*incoming, *channel);
    } catch (const Exception& e) {
      failure = WideToUtf8(e.Message());
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown failure";
    }
    if (!failure.empty() && !channel->HeadSet()) {
      channel->SetHead(500, {{"Content-Type", "text/plain"}});
      channel->Append("The request could not be run: " + failure);
    }
    incoming->DeleteUploads();
    channel->Finish();
    std::lock_guard lock(FMutex);
    if (--FWorkers == 0) FIdle.notify_all();
  }).detach();
}

namespace {

// Puts the client's name and value into the context, unless the name is
// one a client may not set: a reserved one, or a framework name outside the
// list of those a client sends (foundation/ClientNames.h).
void SetClientContextValue(TXMLContext& context, IWebDispatcher& dispatcher, const WideString& name,
                           const WideString& value) {
  if (name.empty() || !IsClientSettableName(name) || IsReservedContextName(name) || dispatcher.IsReservedName(name))
    return;
  context.SetClientValue(name, value);
}

// The first path segment after the script name: the action asked for.
std::string ActionOfPath(const std::string& path, const std::string& scriptName) {
  std::string rest = path;
  if (!scriptName.empty() && rest.compare(0, scriptName.size(), scriptName) == 0) rest = rest.substr(scriptName.size());
  size_t start = rest.find_first_not_of('/');
  if (start == std::string::npos) return {};
  size_t end = rest.find('/', start);
  return rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace

void TWebHost::RunRequest(TIncoming& in, TResponseChannel& channel) {
  THttpdWebRequest web(in.Method, in.Headers, std::shared_ptr<TResponseChannel>(&channel, [](TResponseChannel*) {}));
  THttpdWebResponse response(&web);
  {
    TComPtr<TXMLRequest> request = MakeCom<TXMLRequest>(&web, &response);
    // A client that goes away kills its request; the dispatch notices at
    // its next check.
    struct TKillOnClose {
      TResponseChannel& channel;
      TKillOnClose(TResponseChannel& c, TXMLRequest* r) : channel(c) {
        channel.SetOnClose([r] { r->Kill(); });
      }
      ~TKillOnClose() { channel.SetOnClose(nullptr); }
    } killOnClose(channel, request.get());
    request->SetFileRoots(FileRoots());
    TXMLContext& context = request->ContextObject();
    IWebDispatcher& dispatcher = *FDispatcher;
    // Client values: cookies, then the query, then the body's fields.
    for (const auto& [name, value] : in.Cookies) {
      WideString n = ClientText(name), v = ClientText(value);
      request->GetCookies()->Add(n + u"=" + v);
      SetClientContextValue(context, dispatcher, n, v);
    }
    for (const THeaderList* fields : {&in.QueryFields, &in.FormFields})
      for (const auto& [name, value] : *fields) {
        WideString n = ClientText(name), v = ClientText(value);
        request->GetHTTPFields()->Add(n + u"=" + v);
        SetClientContextValue(context, dispatcher, n, v);
      }
    for (const TIncoming::TUpload& upload : in.Uploads) {
      if (upload.Path.empty()) continue;
      WideString field = ClientText(upload.Field);
      request->GetFiles()->Add(field + u"=" + win::UnmapPath(upload.Path));
      SetClientContextValue(context, dispatcher, field, ClientText(upload.ClientName));
    }
    // The host's own values.
    auto header = [&](const char* name) { return AnsiToWide(web.GetFieldByName(name)); };
    WideString remote = Utf8ToWide(in.RemoteAddr);
    context.SetValue(u"Request.RemoteAddr", remote);
    context.SetValue(u"Request.RemoteHost", remote);  // no reverse lookup
    context.SetValue(u"Request.Method", AnsiToWide(in.Method));
    context.SetValue(u"Request.ProtocolVersion", AnsiToWide(in.Version));
    context.SetValue(u"Request.ServerPort", IntToStrW(FPort));
    context.SetValue(u"Request.ScriptName", AnsiToWide(FSettings.ScriptName));
    context.SetClientValue(u"Request.URL", ClientText(in.Path));
    std::string pathInfo = in.Path;
    if (!FSettings.ScriptName.empty() && pathInfo.compare(0, FSettings.ScriptName.size(), FSettings.ScriptName) == 0)
      pathInfo = pathInfo.substr(FSettings.ScriptName.size());
    context.SetClientValue(u"Request.PathInfo", ClientText(pathInfo));
    static const std::pair<const char16_t*, const char*> kHeaders[] = {
        {u"Request.Host", "Host"},
        {u"Request.UserAgent", "User-Agent"},
        {u"Request.Referer", "Referer"},
        {u"Request.Accept", "Accept"},
        {u"Request.AcceptEncoding", "Accept-Encoding"},
        {u"Request.AcceptLanguage", "Accept-Language"},
        {u"Request.ContentType", "Content-Type"},
        {u"Request.ContentLength", "Content-Length"}};
    for (const auto& [name, field] : kHeaders) context.SetClientValue(name, header(field));
    context.SetClientValue(u"ACTION", ClientText(ActionOfPath(in.Path, FSettings.ScriptName)));
    context.SetClientValue(u"Tavrik_UserAgent", header("User-Agent"));
    context.SetClientValue(u"Tavrik_Host", header("Host"));
    context.SetValue(u"Tavrik_ScriptName", AnsiToWide(FSettings.ScriptName));
    context.SetValue(u"Tavrik_HTTPS", u"0");
    request->SetRemoteHost(remote);
    request->SetRequestContentLength(int32_t(std::min<uint64_t>(in.BodySize, INT32_MAX)));
    request->SetRequestContentRead(int32_t(std::min<uint64_t>(in.BodySize, INT32_MAX)));

    try {
      dispatcher.DispatchWebRequest(request.get());
    } catch (const Exception& e) {
      if (!response.Sent()) {
        SendErrorResponse(request.get(), e);
        request->SetStatusCode(500);
      }
    } catch (const std::exception& e) {
      if (!response.Sent()) {
        SendErrorResponse(request.get(), Exception(Utf8ToWide(e.what())));
        request->SetStatusCode(500);
      }
    }
    try {
      request->SendResponse();
    } catch (const Exception& e) {
      if (!response.Sent()) {
        // What the dispatch made cannot go out (a header with a line break,
        // a failed compression): a plain error document instead.
        while (!response.CustomHeaders().empty()) response.SetCustomHeader(response.CustomHeaders()[0].first, "");
        response.Cookies.clear();
        response.SetContentStream(nullptr);
        response.ContentEncoding.clear();
        response.ContentType = "text/xml";
        response.Content = WideToAnsi(FormatErrorDocument(u"Server", e.Message()));
        response.StatusCode = 500;
      }
    }
    if (!response.Sent()) response.SendResponse();
  }
}
