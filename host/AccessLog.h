// The web host's access log: one UTF-8 line per request, in the common log
// format with the status and the time taken at its end:
//
//   127.0.0.1 - demo [24/Dec/2026:20:15:00 +0000] "GET /List?Page=2 HTTP/1.1" 200 1234 3.2ms
//
// The fields: the client's address, "-" (no identity), the authenticated
// user ("-": none), the local time the request arrived, the request line,
// the status ("-": the client went away before an answer went out), the
// body bytes sent ("-": none) and the milliseconds from the request's
// arrival to its end; a host that is one of several (foundation/HostName.h)
// adds its name as the last field. The request line holds the path and the query as the
// client sent them, re-escaped: bytes outside printable ASCII, blanks,
// quotes, backslashes and percent signs are written %XX, so a line never
// breaks and stays UTF-8 whatever the client sent; the values of secret
// query names (foundation/Secrets.h, with the trace's hidden names) are
// masked.
//
// Lines go whole to a file opened for appending, in the order their
// requests ended, so lines of concurrent requests never interleave. One
// thread at a time writes: a line that ends while another thread's write is
// under way is added to what that thread writes next, before it returns, so
// requests do not wait for each other's system calls and no line is left
// behind.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/web/HttpdRequest.h"
#include "platform/win/Text.h"

namespace host {

struct TAccessEntry {
  std::string RemoteAddr;
  std::string User;  // empty: none
  std::string Method, Target, Version;
  int Status = 0;  // 0: no answer went out
  uint64_t Bytes = 0;
  std::chrono::system_clock::time_point Arrived;
  double Milliseconds = 0;
};

// The request target of the log: Path with the query fields, the values
// of the secret names among them masked.
std::string AccessTarget(const std::string& path, const THeaderList& query, const std::vector<WideString>& hiddenNames);

// " 3.2ms": the milliseconds with one decimal, as printf's "%.1f" writes them.
void AppendMilliseconds(std::string& out, double milliseconds);

// The line of an entry, with its line feed.
std::string FormatAccessLine(const TAccessEntry& entry);

class TAccessLog {
 public:
  // Opens (creates) File for appending; raises EWebHostError naming the
  // file and the reason when it cannot.
  explicit TAccessLog(const std::string& file);
  ~TAccessLog();
  TAccessLog(const TAccessLog&) = delete;
  TAccessLog& operator=(const TAccessLog&) = delete;

  void Write(const TAccessEntry& entry);
  const std::string& File() const { return FFile; }

 private:
  std::string FFile;
  int FFd = -1;
  // Writes Text whole; a write that fails is said once on standard error.
  void WriteOut(const std::string& text);

  std::mutex FMutex;      // over FPending and FWriting
  std::string FPending;   // lines waiting for the thread that writes
  bool FWriting = false;  // a thread is writing (it takes FPending before it returns)
  bool FFailed = false;   // a write failed: said once on standard error (by the writing thread)
};

}  // namespace host
