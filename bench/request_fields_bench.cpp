// A form of N fields posted to the web host over loopback, on one kept-alive
// connection, for N = 10, 1,000 and 10,000 (the host's default field
// limit): the whole request as a client sees it, the form read by the HTTP
// server, its fields set in the request's context and one read back by the
// dispatcher, and the short answer read. The time per request should grow
// linearly, the time per field stay flat. The work is done on the host's
// threads: the times are wall-clock.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "foundation/XMLContext.h"
#include "foundation/XMLRequest.h"
#include "host/WebHost.h"
#include "platform/win/Format.h"

namespace {

// Answers with the number of fields and the last field's value.
class TFieldsDispatcher : public IWebDispatcher {
 public:
  void DispatchWebRequest(IXMLRequest2* request) override {
    TXMLRequest* self = request->GetSelf();
    const int count = self->GetHTTPFields()->Count();
    request->SetContent(IntToStrW(count) + u" " + self->ContextObject().GetValue(u"field" + IntToStrW(count - 1)));
  }
};

int Connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool SendAll(int fd, const std::string& bytes) {
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

// Reads one answer (head and Content-Length bytes); its status, 0 when the
// stream ended first.
int ReadAnswer(int fd, std::string& buffer) {
  buffer.clear();
  char chunk[4096];
  size_t end = std::string::npos, length = 0;
  for (;;) {
    if (end == std::string::npos && (end = buffer.find("\r\n\r\n")) != std::string::npos) {
      const size_t at = buffer.find("Content-Length: ");
      length = at == std::string::npos ? 0 : std::strtoul(buffer.c_str() + at + 16, nullptr, 10);
    }
    if (end != std::string::npos && buffer.size() >= end + 4 + length) return std::atoi(buffer.c_str() + 9);
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return 0;
    buffer.append(chunk, size_t(n));
  }
}

void BM_PostForm(benchmark::State& state) {
  const int count = int(state.range(0));
  TWebHostSettings settings;
  settings.Address = "127.0.0.1";
  settings.Port = 0;
  settings.HttpThreads = 1;
  settings.UploadFolder = (std::filesystem::temp_directory_path() / "tavrik-bench-uploads").string();
  TWebHost host(settings, std::make_shared<TFieldsDispatcher>());
  host.Start();
  std::string form;
  for (int i = 0; i < count; ++i) form += (i ? "&field" : "field") + std::to_string(i) + "=some+value";
  const std::string request =
      "POST /Fields HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
      std::to_string(form.size()) + "\r\n\r\n" + form;
  const std::string expected = std::to_string(count) + " some value";
  const int fd = Connect(host.Port());
  std::string answer;
  for (auto _ : state) {
    if (fd < 0 || !SendAll(fd, request) || ReadAnswer(fd, answer) != 200 || answer.size() < expected.size() ||
        answer.compare(answer.size() - expected.size(), expected.size(), expected) != 0) {
      state.SkipWithError(("the host answered: " + answer.substr(0, 200)).c_str());
      break;
    }
  }
  if (fd >= 0) ::close(fd);
  host.Stop();
  state.SetItemsProcessed(state.iterations() * count);  // fields per second
  state.SetBytesProcessed(state.iterations() * int64_t(request.size()));
}
BENCHMARK(BM_PostForm)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
