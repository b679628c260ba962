#include "host/AccessLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "foundation/HostName.h"
#include "foundation/Secrets.h"
#include "host/WebHost.h"

namespace host {

namespace {

// Bytes a log field keeps as they are: printable ASCII but the blank, the
// quote, the backslash and the percent sign, and those of Extra.
void AppendEscaped(std::string& out, const std::string& text, const char* extra) {
  static const char kHex[] = "0123456789ABCDEF";
  // Extra as a set of ASCII bytes; the bytes kept go out a run at a time.
  uint64_t escaped[2] = {0, 0};
  for (const char* e = extra; *e; ++e) escaped[(unsigned char)*e >> 6] |= uint64_t(1) << ((unsigned char)*e & 63);
  const auto keep = [&](unsigned char c) {
    return c > 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '%' && !(escaped[c >> 6] >> (c & 63) & 1);
  };
  const size_t size = text.size();
  for (size_t i = 0; i < size;) {
    size_t run = i;
    while (run < size && keep(static_cast<unsigned char>(text[run]))) ++run;
    out.append(text, i, run - i);
    if (run == size) break;
    const auto c = static_cast<unsigned char>(text[run]);
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
    i = run + 1;
  }
}

// A user name keeps its UTF-8 letters; what would split or break the field
// is escaped.
void AppendUser(std::string& out, const std::string& user) {
  if (user.empty()) {
    out += '-';
    return;
  }
  static const char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : user) {
    if (c <= 0x20 || c == 0x7F || c == '"' || c == '\\' || c == '%' || c == '[' || c == ']') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += char(c);
    }
  }
}

// "[day/month/year:hour:minute:second zone]" of the local time at Seconds,
// made once a second of each thread: the lines of one second share it (a
// new time zone, after tzset, makes it again).
const std::string& LocalTimeField(std::time_t seconds) {
  thread_local std::time_t made = -1;
  thread_local const char* madeZone = nullptr;
  thread_local long madeOffset = 0;
  thread_local std::string field;
  if (seconds == made && madeZone == tzname[0] && madeOffset == ::timezone && !field.empty()) return field;
  std::tm local{};
  localtime_r(&seconds, &local);
  char when[64];
  std::strftime(when, sizeof when, "%d/%b/%Y:%H:%M:%S", &local);
  long offset = local.tm_gmtoff / 60;
  char zone[32];  // room for any long; a real offset is under a day
  std::snprintf(zone, sizeof zone, "%c%02ld%02ld", offset < 0 ? '-' : '+', std::labs(offset) / 60,
                std::labs(offset) % 60);
  field.assign(" [").append(when).append(1, ' ').append(zone).append("] \"");
  made = seconds;
  madeZone = tzname[0];
  madeOffset = ::timezone;
  return field;
}

}  // namespace

void AppendMilliseconds(std::string& out, double milliseconds) {
  // The tenths as printf's "%.1f" rounds them, without printf: exactly when
  // the product is clear of a tie (its error is far below 1e-6 under 2^32
  // tenths); a value near one, or out of that range, goes to printf.
  const double tenths = milliseconds * 10;
  if (tenths >= 0 && tenths < 4294967296.0) {
    const double whole = std::floor(tenths), fraction = tenths - whole;
    if (std::fabs(fraction - 0.5) > 1e-6) {
      const uint64_t n = uint64_t(whole) + (fraction > 0.5 ? 1 : 0);
      out += ' ';
      out += std::to_string(n / 10);
      out += '.';
      out += char('0' + n % 10);
      out += "ms";
      return;
    }
  }
  char taken[32];
  std::snprintf(taken, sizeof taken, " %.1fms", milliseconds);
  out += taken;
}

std::string AccessTarget(const std::string& path, const THeaderList& query,
                         const std::vector<WideString>& hiddenNames) {
  std::string target;
  AppendEscaped(target, path, "?#");
  char separator = '?';
  for (const auto& [name, value] : query) {
    target += separator;
    separator = '&';
    AppendEscaped(target, name, "&=#+");
    if (IsSecretName(Utf8ToWide(name), hiddenNames)) {
      target += '=';
      target += WideToUtf8(WideString(kSecretMask));
    } else if (!value.empty()) {
      target += '=';
      AppendEscaped(target, value, "&=#+");
    }
  }
  return target;
}

std::string FormatAccessLine(const TAccessEntry& entry) {
  std::string line;
  line.reserve(128 + entry.Target.size());
  line += entry.RemoteAddr.empty() ? std::string("-") : entry.RemoteAddr;
  line += " - ";
  AppendUser(line, entry.User);
  line += LocalTimeField(std::chrono::system_clock::to_time_t(entry.Arrived));
  AppendEscaped(line, entry.Method, "");
  line += ' ';
  line += entry.Target.empty() ? std::string("-") : entry.Target;
  line += ' ';
  AppendEscaped(line, entry.Version, "");
  line += "\" ";
  line += entry.Status ? std::to_string(entry.Status) : std::string("-");
  line += ' ';
  line += entry.Bytes ? std::to_string(entry.Bytes) : std::string("-");
  AppendMilliseconds(line, entry.Milliseconds);
  if (const WideString host = HostNameSuffix(); !host.empty()) line += ' ' + WideToUtf8(host.substr(1));
  line += '\n';
  return line;
}

TAccessLog::TAccessLog(const std::string& file) : FFile(file) {
  FFd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (FFd < 0)
    throw EWebHostError(u"Cannot open the access log " + Utf8ToWide(file) + u": " + Utf8ToWide(std::strerror(errno)));
}

TAccessLog::~TAccessLog() {
  if (FFd >= 0) ::close(FFd);
}

void TAccessLog::Write(const TAccessEntry& entry) {
  std::string line = FormatAccessLine(entry);
  std::unique_lock lock(FMutex);
  if (FWriting) {
    FPending += line;
    return;
  }
  FWriting = true;
  std::string batch = std::move(line);
  for (;;) {
    lock.unlock();
    WriteOut(batch);
    batch.clear();
    lock.lock();
    if (FPending.empty()) break;
    batch.swap(FPending);
  }
  FWriting = false;
}

void TAccessLog::WriteOut(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(FFd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (!FFailed)
        std::fprintf(stderr, "tavrik-host: cannot write to the access log %s: %s\n", FFile.c_str(),
                     std::strerror(errno));
      FFailed = true;
      return;
    }
    done += size_t(n);
  }
}

}  // namespace host
