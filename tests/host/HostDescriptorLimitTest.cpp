// The real tavrik-host program short of descriptors: many more idle
// connections than it may open files. It neither spins nor floods its
// error output, and a normal client is served once the head's deadline has
// cut the idle ones.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/common/Missing.h"
#include "tests/common/Wait.h"
#include "tests/host/HostProcess.h"
#include "tests/host/HttpClient.h"

using testsupport::WaitUntil;

namespace {

using namespace hosttest;

// The CPU seconds (user and system) the process has used.
double CpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

uintmax_t FileSize(const std::filesystem::path& file) {
  std::error_code error;
  uintmax_t size = std::filesystem::file_size(file, error);
  return error ? 0 : size;
}

// A connection begun without waiting for it (the host may not take it yet).
int StartConnect(uint16_t port, const std::string& from) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(HostDescriptorLimit, ThousandIdleConnectionsAt256Descriptors) {
  if (std::system("prlimit --version >/dev/null 2>&1") != 0)
    TAVRIK_MISSING() << "prlimit (util-linux) is not installed";
  std::filesystem::path folder = OutputFolder("DescriptorLimit");
  std::filesystem::path app = CopySample(folder);
  ASSERT_TRUE(EditFile(app / "XMLServer.xml", "<GraceTime>", "<HeadTimeout>1</HeadTimeout><GraceTime>"));
  HostProcess host;
  ASSERT_TRUE(host.Start(app / "XMLServer.xml", folder, {"prlimit", "--nofile=256:256", "--"})) << host.Errors();
  const uint16_t port = uint16_t(std::stoi(host.Url().substr(host.Url().rfind(':') + 1)));

  // A thousand connections from twenty addresses, none of which sends a byte.
  std::vector<int> idle;
  for (int i = 0; i < 1000; ++i) {
    int fd = StartConnect(port, "127.0.0." + std::to_string(10 + i % 20));
    if (fd >= 0) idle.push_back(fd);
  }
  EXPECT_GE(idle.size(), 900u);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // they arrive and fill the host's places

  // Two seconds under that load: the host waits, it does not spin, and it
  // tells of the refused connections once per interval, not once per try.
  const double cpuBefore = CpuSeconds(host.Pid());
  const uintmax_t errorsBefore = FileSize(folder / "host.err");
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = CpuSeconds(host.Pid()) - cpuBefore;
  const uintmax_t written = FileSize(folder / "host.err") - errorsBefore;
  EXPECT_LT(cpu, 0.5 * seconds) << "CPU seconds used while idle connections waited";
  EXPECT_LT(written, 4096u) << host.Errors().substr(0, 2000);

  // A normal client is served (once the deadline has cut those ahead of it).
  long status = 0;
  WaitUntil(
      [&] {
        status = Fetch(host.Url("Rows"), [](CURL* c) { curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L); }).status;
        return status == 200;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(200));
  EXPECT_EQ(status, 200) << host.Errors().substr(0, 2000);
  for (int fd : idle) ::close(fd);
  EXPECT_LT(FileSize(folder / "host.err"), 64u * 1024);
  host.Signal(SIGTERM);
  EXPECT_TRUE(host.Exited(30000));
}

}  // namespace
