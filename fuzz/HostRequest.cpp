// HTTP requests to the web host: request lines, headers and cookies,
// urlencoded and multipart bodies with uploads, XML and SOAP bodies. The
// input (after a first byte: 1 as it is, 0 framed as a whole request) is
// sent to a host on loopback whose dispatcher reads everything the
// request holds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <memory>

#include "foundation/XMLContext.h"
#include "foundation/XMLRequest.h"
#include "fuzz/FuzzTarget.h"
#include "host/WebHost.h"
#include "platform/web/WebObjects.h"

namespace {

class ReadingDispatcher : public IWebDispatcher {
 public:
  void DispatchWebRequest(IXMLRequest2* request) override {
    TXMLContext& context = request->GetSelf()->ContextObject();
    for (int32_t i = 0; i < context.GetCount(); ++i) {
      bool client = false;
      (void)context.GetValueAndMark(context.GetName(i), client);
    }
    (void)request->GetHTTPFields()->GetText();
    (void)request->GetCookies()->GetText();
    (void)request->GetFiles()->GetText();
    for (int32_t i = 0; i < request->GetFileCount(); ++i) (void)request->GetFileContent(i);
    if (TComPtr<IXMLCursor> doc = context.GetCursor(u"InputDoc")) (void)doc->GetXML();
    if (TWebRequest* web = request->GetWebRequest()) {
      (void)web->GetMethod();
      (void)web->GetFieldByName("Content-Type");
    }
  }
  bool IsReservedName(const WideString& name) override { return SameTextW(name, u"Group_Admin"); }
};

TWebHost& Host() {
  static TWebHost* host = [] {
    TWebHostSettings settings;
    settings.Port = 0;
    settings.UploadFolder = fuzz::ScratchFolder() + "/uploads";
    settings.ScriptName = "/app";
    settings.MaxBodySize = 1 << 20;
    settings.ConnectionTimeout = 5;
    settings.HttpThreads = 2;
    settings.Workers = 2;
    auto* h = new TWebHost(settings, std::make_shared<ReadingDispatcher>());
    h->Start();
    fuzz::AllowConnections(h->Port());
    return h;
  }();
  return *host;
}

// The input as a whole request: its head (up to the first empty line,
// without the framing headers) ends with the length of the rest, the body,
// and asks the host to close after the answer.
std::string Framed(const std::string& input) {
  size_t end = input.find("\r\n\r\n");
  std::string head = input.substr(0, end);
  const std::string body = end == std::string::npos ? std::string() : input.substr(end + 4);
  std::string kept;
  for (size_t at = 0; at <= head.size();) {
    size_t eol = head.find("\r\n", at);
    if (eol == std::string::npos) eol = head.size();
    const std::string line = head.substr(at, eol - at);
    std::string name = line.substr(0, line.find(':'));
    for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (name != "content-length" && name != "transfer-encoding" && name != "connection") kept += line + "\r\n";
    at = eol + 2;
  }
  return kept + "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Sends the bytes, closes the sending side and reads the answer until the
// host closes or the wait is over: the host keeps waiting for the rest of a
// request that is not whole, whatever the client closed.
void Exchange(uint16_t port, const std::string& bytes, std::chrono::milliseconds wait) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) std::abort();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
  const auto end = std::chrono::steady_clock::now() + wait;
  size_t at = 0;
  char buffer[8192];
  bool closedWrite = false;
  while (std::chrono::steady_clock::now() < end) {
    if (!closedWrite && at == bytes.size()) {
      ::shutdown(fd, SHUT_WR);
      closedWrite = true;
    }
    pollfd p{fd, short(POLLIN | (closedWrite ? 0 : POLLOUT)), 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
    } else if (p.revents & POLLOUT) {
      const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) break;
      at += size_t(n);
    }
  }
  ::close(fd);
}

}  // namespace

TAVRIK_FUZZ_TARGET(HostRequest) {
  TWebHost& host = Host();
  fuzz::Input in(Data, Size);
  if (in.Byte() & 1) {
    // As it came: the framing itself (lengths, chunks, what is missing).
    Exchange(host.Port(), in.Rest(), std::chrono::milliseconds(300));
  } else {
    Exchange(host.Port(), Framed(in.Rest()), std::chrono::seconds(5));
  }
}
