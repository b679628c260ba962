#include "fuzz/FuzzTarget.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/win/Exceptions.h"

namespace fuzz {

std::vector<Target>& Targets() {
  static std::vector<Target> targets;
  return targets;
}

void RunOne(const Target& target, const uint8_t* data, size_t size) {
  try {
    target.Body(data, size);
  } catch (const Exception&) {
    // The reader refused the input: that is its right.
  }
}

const std::string& ScratchFolder() {
  static const std::string folder = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tavrik-fuzz-XXXXXX";
    if (!::mkdtemp(pattern.data())) std::abort();
    return pattern;
  }();
  return folder;
}

namespace {
std::atomic<uint16_t> allowedPort{0};
}

void AllowConnections(uint16_t port) { allowedPort = port; }

}  // namespace fuzz

// Inputs are arbitrary bytes, and some readers act on what they read (a
// messenger follows a transfer to another server): nothing a target runs
// may reach another program. Connections go only to the one loopback port
// a target allows (its own server), and only numeric addresses and
// "localhost" are looked up, so no name query leaves either.
namespace {

uint16_t PortOf(const sockaddr* address) {
  if (address->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port);
  if (address->sa_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(address)->sin6_port);
  return 0;
}

bool IsLoopback(const sockaddr* address) {
  if (!address) return false;
  if (address->sa_family == AF_UNIX) return true;
  if (address->sa_family == AF_INET)
    return (ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr) >> 24) == 127;
  if (address->sa_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
    return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
  }
  return false;
}

template <typename F>
F Next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int connect(int fd, const sockaddr* address, socklen_t length) {
  if (!IsLoopback(address) ||
      (address->sa_family != AF_UNIX && (fuzz::allowedPort == 0 || PortOf(address) != fuzz::allowedPort))) {
    errno = ENETUNREACH;
    return -1;
  }
  static const auto real = Next<int (*)(int, const sockaddr*, socklen_t)>("connect");
  return real(fd, address, length);
}

extern "C" ssize_t sendto(int fd, const void* buffer, size_t length, int flags, const sockaddr* address,
                          socklen_t addressLength) {
  if (address && address->sa_family != AF_UNIX) {
    errno = ENETUNREACH;
    return -1;
  }
  static const auto real = Next<ssize_t (*)(int, const void*, size_t, int, const sockaddr*, socklen_t)>("sendto");
  return real(fd, buffer, length, flags, address, addressLength);
}

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result) {
  static const auto real = Next<int (*)(const char*, const char*, const addrinfo*, addrinfo**)>("getaddrinfo");
  if (node && std::strcmp(node, "localhost") != 0) {
    addrinfo numeric{};
    if (hints) numeric = *hints;
    numeric.ai_flags |= AI_NUMERICHOST;
    const int r = real(node, service, &numeric, result);
    if (r != 0) return r;
    for (addrinfo* a = *result; a; a = a->ai_next)
      if (!IsLoopback(a->ai_addr)) {
        ::freeaddrinfo(*result);
        *result = nullptr;
        return EAI_NONAME;
      }
    return 0;
  }
  return real(node, service, hints, result);
}
