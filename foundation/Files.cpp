#include "foundation/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "foundation/Errors.h"
#include "foundation/HostName.h"
#include "foundation/Stats.h"
#include "platform/win/DateTime.h"
#include "platform/win/Exceptions.h"
#include "platform/win/Format.h"
#include "platform/win/Kernel.h"
#include "platform/win/Paths.h"
#include "platform/win/WideStrings.h"

namespace {

// Raises EInOutError with the message, followed by the separator and the
// system's text when there is an error code.
[[noreturn]] void RaiseFileError(WideString message, int code, std::u16string_view separator) {
  if (code) message += WideString(separator) + SysErrorMessage(code);
  EInOutError e(std::move(message));
  e.ErrorCode = code;
  throw e;
}

// The folder part of a file name, with its trailing separator.
WideString FileFolder(std::u16string_view name) {
  size_t p = name.find_last_of(u"\\/");
  return p == std::u16string_view::npos ? WideString() : WideString(name.substr(0, p + 1));
}

bool IsSep(char16_t c) { return c == u'\\' || c == u'/'; }

bool LStatIsDirectory(std::u16string_view path) {
  struct stat st;
  return ::lstat(win::MapPath(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Closes a descriptor on every path.
struct FileHandle {
  int fd = -1;
  explicit FileHandle(int f) : fd(f) {}
  ~FileHandle() {
    if (fd >= 0) ::close(fd);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
};

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= size_t(n);
  }
  return true;
}

bool ReadAll(int fd, std::string& out) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    out.append(buf, size_t(n));
  }
}

std::string ToUtf16LE(std::u16string_view text) {
  std::string bytes;
  bytes.reserve(text.size() * 2);
  for (char16_t c : text) {
    bytes += char(c & 0xFF);
    bytes += char(c >> 8);
  }
  return bytes;
}

constexpr char kMark[2] = {char(0xFF), char(0xFE)};

// Makes sure the file exists and starts with the byte-order mark. The mark is
// written into a private file that is then linked under the name, so the
// file never appears without it; when another writer got there first the
// link fails with EEXIST and its mark stands. Where links are not supported
// the exclusive creation decides who writes the mark.
void CreateWithMark(const std::string& path) {
  static std::atomic<uint64_t> serial{0};
  size_t slash = path.rfind('/');
  std::string temp = path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".mark" +
                     std::to_string(GetCurrentProcessId()) + "." + std::to_string(++serial);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd >= 0) {
    bool ok = WriteAll(fd, kMark, 2);
    ::close(fd);
    int linkError = 0;
    if (ok && ::link(temp.c_str(), path.c_str()) != 0) linkError = errno;
    ::unlink(temp.c_str());
    if (ok && (linkError == 0 || linkError == EEXIST)) return;
  }
  FileHandle f(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (f.fd >= 0) WriteAll(f.fd, kMark, 2);
}

}  // namespace

// ---- paths ------------------------------------------------------------------------
WideString PathCombine(std::u16string_view directory, std::u16string_view name, bool trailingBackslash) {
  WideString r(directory);
  if (!r.empty() && r.back() != u'\\') r += u'\\';
  if (!name.empty() && name.front() == u'\\') name.remove_prefix(1);
  r += name;
  if (trailingBackslash) {
    if (!r.empty() && r.back() != u'\\') r += u'\\';
  } else if (!r.empty() && r.back() == u'\\') {
    r.pop_back();
  }
  return r;
}

WideString PathCombineN(const std::vector<WideString>& parts, bool trailingBackslash) {
  if (parts.empty()) return {};
  WideString r = parts[0];
  for (size_t i = 1; i < parts.size(); ++i) r = PathCombine(r, parts[i], trailingBackslash);
  return r;
}

void SplitPath(std::u16string_view path, std::vector<WideString>& list, WideString& directory) {
  list.clear();
  size_t from = 0;
  for (size_t i = 0; i < path.size(); ++i)
    if (path[i] == u'\\') {
      list.emplace_back(path.substr(from, i + 1 - from));
      from = i + 1;
    }
  if (from < path.size()) list.emplace_back(path.substr(from));
  directory = WideString(path.substr(0, from));
}

WideString ResolveRelativePath(std::u16string_view relativePath, const std::vector<WideString>& baseSegments) {
  WideString rest = NormalizeSlashes(relativePath);
  size_t keep = baseSegments.size();
  std::u16string_view r = rest;
  while (r.substr(0, 3) == u"..\\") {
    if (keep > 0) --keep;
    r.remove_prefix(3);
  }
  WideString base;
  for (size_t i = 0; i < keep; ++i) base += baseSegments[i];
  return PathCombine(base, r, false);
}

bool IsRelativePath(std::u16string_view path) {
  if (path.size() >= 2 && path[1] == u':') return false;
  if (path.size() > 2 && IsSep(path[0]) && IsSep(path[1])) return false;
  return true;
}

WideString ExpandPath(std::u16string_view path, std::u16string_view base) {
  return NormalizeSlashes(IsRelativePath(path) ? PathCombine(base, path, false) : WideString(path));
}

WideString NormalizeSlashes(std::u16string_view path) {
  WideString r(path);
  for (auto& c : r)
    if (c == u'/') c = u'\\';
  return r;
}

WideString GetModuleName() {
  static const WideString name = [] {
    WideString n = win::ModuleFileName();
    n = StringReplaceW(n, u"?\\UNC\\", u"", false);
    if (n.compare(0, 4, u"\\\\?\\") == 0) n.erase(0, 4);
    return n;
  }();
  return name;
}

WideString GetModulePath() { return FileFolder(GetModuleName()); }

namespace {

// Milliseconds since the date origin times 1000 plus the microseconds within
// the last millisecond.
int64_t UniqueKey(TDateTime t) {
  double ms = t * 24 * 3600 * 1000;
  return int64_t(std::trunc(ms)) * 1000 + int64_t(std::trunc((ms - std::trunc(ms)) * 1000));
}

WideString UniqueNameOfKey(int64_t key, TDateTime t, std::u16string_view folderFormat, std::u16string_view extension) {
  int64_t msTotal = key / 1000, micros = key % 1000;
  int64_t day = msTotal / MSecsPerDay, msOfDay = msTotal % MSecsPerDay;
  // The clock fields are truncated, so the milliseconds agree with the microseconds.
  WideString name =
      FormatDateTime(u"yyyymmdd", double(day)) + u"." +
      Format(u"%.2d%.2d%.2d.%.3d", {msOfDay / 3600000, msOfDay / 60000 % 60, msOfDay / 1000 % 60, msOfDay % 1000}) +
      IntToStrW(micros) + HostNameSuffix() + WideString(extension);
  if (!folderFormat.empty()) name = FormatDateTime(folderFormat, t) + u"\\" + name;
  return NormalizeSlashes(name);
}

}  // namespace

WideString UniqueFileNameAt(TDateTime t, std::u16string_view folderFormat, std::u16string_view extension) {
  return UniqueNameOfKey(UniqueKey(t), t, folderFormat, extension);
}

WideString UniqueFileName(std::u16string_view folderFormat, std::u16string_view extension) {
  static std::mutex lock;
  static int64_t lastKey = -1;
  TDateTime t = CounterDateTime();
  int64_t key = UniqueKey(t);
  {
    std::lock_guard<std::mutex> guard(lock);
    if (key <= lastKey) key = lastKey + 1;  // never the same name twice
    lastKey = key;
  }
  return UniqueNameOfKey(key, t, folderFormat, extension);
}

namespace {
std::vector<WideString> ToVector(const TWideStrings& list) {
  std::vector<WideString> v;
  v.reserve(size_t(list.Count()));
  for (int i = 0; i < list.Count(); ++i) v.push_back(list[i]);
  return v;
}
void AddAll(TWideStrings& list, const std::vector<WideString>& items) {
  for (auto& s : items) list.Add(s);
}
}  // namespace

WideString PathCombineN(const TWideStrings& parts, bool trailingBackslash) {
  return PathCombineN(ToVector(parts), trailingBackslash);
}

void SplitPath(std::u16string_view path, TWideStrings& list, WideString& directory) {
  std::vector<WideString> segments;
  SplitPath(path, segments, directory);
  list.Clear();
  AddAll(list, segments);
}

WideString ResolveRelativePath(std::u16string_view relativePath, const TWideStrings& baseSegments) {
  return ResolveRelativePath(relativePath, ToVector(baseSegments));
}

bool MatchesMask(std::u16string_view name, std::u16string_view mask) {
  if (mask == u"*.*") mask = u"*";
  // Iterative wildcard match with one back-track point.
  size_t n = 0, m = 0, starM = std::u16string_view::npos, starN = 0;
  while (n < name.size()) {
    if (m < mask.size() && (mask[m] == u'?' || WideUpperChar(mask[m]) == WideUpperChar(name[n]))) {
      ++n, ++m;
    } else if (m < mask.size() && mask[m] == u'*') {
      starM = m++;
      starN = n;
    } else if (starM != std::u16string_view::npos) {
      m = starM + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == u'*') ++m;
  return m == mask.size();
}

// ---- directories ---------------------------------------------------------------------
void EnsureDirectory(std::u16string_view directory) {
  if (directory.empty() || win::DirectoryExists(directory)) return;
  errno = 0;
  if (!win::ForceDirectories(directory))
    RaiseFileError(u"Cannot create directory " + WideString(directory), errno, u" ");
}

void ListDirectory(std::u16string_view directory, std::u16string_view mask, std::vector<WideString>& list,
                   bool directories) {
  if (!win::DirectoryExists(directory)) return;
  for (auto& name : win::ListFolder(directory)) {
    if (!MatchesMask(name, mask)) continue;
    if (win::DirectoryExists(PathCombine(directory, name)) == directories) list.push_back(name);
  }
}

void ListDirectory(std::u16string_view directory, std::u16string_view mask, TWideStrings& list, bool directories) {
  std::vector<WideString> names;
  ListDirectory(directory, mask, names, directories);
  AddAll(list, names);
}

void DeleteTree(std::u16string_view directory, bool raise) {
  std::vector<WideString> files, folders;
  for (auto& name : win::ListFolder(directory))
    (LStatIsDirectory(PathCombine(directory, name)) ? folders : files).push_back(name);
  for (auto& f : files) FileDelete(PathCombine(directory, f), raise);
  for (auto& d : folders) DeleteTree(PathCombine(directory, d), raise);
  win::RemoveDirectory(directory);
}

// ---- files ---------------------------------------------------------------------------
std::atomic<int64_t> FileAgeInterval{1000};

namespace {

int64_t ReadFileAge(std::u16string_view fileName) {
  TStatsTimer timer(FileStats);
  struct stat st;
  if (!win::StatPath(fileName, st)) return -1;
  if (S_ISDIR(st.st_mode)) return 0;
  return win::ToFileTime(st.st_mtim);
}

int64_t MonotonicNs() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The last age read of one file, shared by all threads. Entries live as long
// as the process, so a thread may keep a pointer to one.
struct TKnownAge {
  std::atomic<int64_t> Age{-1};
  std::atomic<int64_t> ReadAt{0};  // monotonic nanoseconds; 0: to be read
  std::atomic<bool> Reading{false};
};

// WINROOT's and HOME's entries in the environment, found again only when
// the environment changed (getenv walks all of it, and a page checks some
// twenty ages). setenv puts a new entry in place of a changed variable's and
// adds a new variable at the end; unsetenv moves the entries after the one
// it takes out: the same array, the same entries where the two were found
// and the same last entry mean the same values. Per thread, as getenv.
struct TRootEntries {
  char** Env = nullptr;
  size_t Count = 0;
  const char* Last = nullptr;
  size_t WinRootAt = SIZE_MAX, HomeAt = SIZE_MAX;
  const char* WinRoot = nullptr;
  const char* Home = nullptr;

  bool Current() const {
    char** env = environ;
    if (!env || env != Env || env[Count] || (Count > 0 && env[Count - 1] != Last)) return false;
    if (WinRootAt != SIZE_MAX && env[WinRootAt] != WinRoot) return false;
    return HomeAt == SIZE_MAX || env[HomeAt] == Home;
  }
  void Find() {
    *this = TRootEntries();
    Env = environ;
    if (!Env) return;
    for (; Env[Count]; ++Count) {
      const char* e = Env[Count];
      if (WinRootAt == SIZE_MAX && std::strncmp(e, "WINROOT=", 8) == 0) {
        WinRootAt = Count;
        WinRoot = e;
      } else if (HomeAt == SIZE_MAX && std::strncmp(e, "HOME=", 5) == 0) {
        HomeAt = Count;
        Home = e;
      }
    }
    if (Count > 0) Last = Env[Count - 1];
  }
};

// The root the drive letters map to (it decides which file a path names):
// $WINROOT (Kind 'W'), else $HOME (Kind 'H').
const char* RootOf(char& kind) {
  thread_local TRootEntries entries;
  if (!entries.Current()) entries.Find();
  kind = 'W';
  if (entries.WinRoot && entries.WinRoot[8]) return entries.WinRoot + 8;
  kind = 'H';
  return entries.Home ? entries.Home + 5 : "";
}

// The slot of a path in a thread's table: its length and its last 32
// bytes, read eight at a time (the paths a page checks share their folders
// and differ in their names); a slot's path is compared in full.
size_t SlotHash(std::u16string_view path) {
  const size_t bytes = path.size() * sizeof(char16_t);
  const char* p = reinterpret_cast<const char*>(path.data());
  uint64_t h = uint64_t(bytes) * 0x9E3779B97F4A7C15ull;
  size_t at = bytes > 32 ? bytes - 32 : 0;
  for (; at + 8 <= bytes; at += 8) {
    uint64_t word;
    std::memcpy(&word, p + at, 8);
    h = (h ^ word) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
  }
  for (; at < bytes; ++at) h = (h ^ uint8_t(p[at])) * 0x100000001B3ull;
  return size_t(h ^ (h >> 29));
}

class TKnownAges {
 public:
  // The entry of the path under the current root; null when the table is
  // full (and Create set) or the path was never checked (Create clear).
  TKnownAge* Find(std::u16string_view path, bool create) {
    char kind = 0;
    const char* root = RootOf(kind);
    // Each thread finds the entries of the paths it checks without the lock:
    // a few probes from the path's own slot.
    thread_local std::array<TSlot, kSlots> slots;
    const size_t home = SlotHash(path) % kSlots;
    TSlot* free = nullptr;
    for (size_t i = 0; i < kProbes; ++i) {
      TSlot& s = slots[(home + i) % kSlots];
      if (!s.Entry) {
        if (!free) free = &s;
        continue;
      }
      // memcmp: char16_t's own compare goes unit by unit
      if (s.Kind == kind && s.Path.size() == path.size() &&
          std::memcmp(s.Path.data(), path.data(), path.size() * sizeof(char16_t)) == 0 && s.Root == root)
        return s.Entry;
    }
    TSlot& slot = free ? *free : slots[home];
    std::u16string key(path);
    key.push_back(u'\0');
    key.push_back(char16_t(kind));
    for (const char* c = root; *c; ++c) key.push_back(char16_t(static_cast<unsigned char>(*c)));
    TKnownAge* entry = nullptr;
    {
      std::lock_guard<std::mutex> lock(FLock);
      auto it = FEntries.find(key);
      if (it != FEntries.end()) {
        entry = it->second.get();
      } else if (create && FEntries.size() < kMaxEntries) {
        entry = FEntries.emplace(std::move(key), std::make_unique<TKnownAge>()).first->second.get();
      }
    }
    if (entry) {
      slot.Path.assign(path);
      slot.Kind = kind;
      slot.Root = root;
      slot.Entry = entry;
    }
    return entry;
  }

  void ForgetAll() {
    std::lock_guard<std::mutex> lock(FLock);
    for (auto& [key, entry] : FEntries) entry->ReadAt.store(0);
  }

 private:
  // Paths a request names (a stylesheet of its own choice) could otherwise
  // fill the table without end; beyond this many files are read each time.
  static constexpr size_t kMaxEntries = 4096;
  static constexpr size_t kSlots = 256, kProbes = 8;
  struct TSlot {
    std::u16string Path;
    char Kind = 0;
    std::string Root;
    TKnownAge* Entry = nullptr;
  };
  std::mutex FLock;
  std::unordered_map<std::u16string, std::unique_ptr<TKnownAge>> FEntries;
};

TKnownAges& KnownAges() {
  static TKnownAges* ages = new TKnownAges;  // used until the process ends
  return *ages;
}

}  // namespace

int64_t GetFileAge(std::u16string_view fileName) {
  const int64_t age = ReadFileAge(fileName);
  if (FileAgeInterval.load(std::memory_order_relaxed) > 0) {
    if (TKnownAge* known = KnownAges().Find(fileName, false)) {
      known->Age.store(age, std::memory_order_relaxed);
      known->ReadAt.store(MonotonicNs(), std::memory_order_release);
    }
  }
  return age;
}

int64_t GetCheckedFileAge(std::u16string_view fileName) {
  const int64_t interval = FileAgeInterval.load(std::memory_order_relaxed);
  if (interval <= 0) return ReadFileAge(fileName);
  TKnownAge* known = KnownAges().Find(fileName, true);
  if (!known) return ReadFileAge(fileName);
  const int64_t now = MonotonicNs();
  const int64_t readAt = known->ReadAt.load(std::memory_order_acquire);
  if (readAt != 0 && now - readAt < interval * 1000000) return known->Age.load(std::memory_order_relaxed);
  // One thread reads the age again; the others meanwhile take the last one
  // read, or, when there is none yet, wait a moment for it.
  if (known->Reading.exchange(true, std::memory_order_acquire)) {
    if (readAt != 0) return known->Age.load(std::memory_order_relaxed);
    for (int i = 0; i < 10000 && known->Reading.load(std::memory_order_acquire); ++i) std::this_thread::yield();
    if (known->ReadAt.load(std::memory_order_acquire) != 0) return known->Age.load(std::memory_order_relaxed);
    return ReadFileAge(fileName);
  }
  struct TDone {
    TKnownAge* Known;
    ~TDone() { Known->Reading.store(false, std::memory_order_release); }
  } done{known};
  const int64_t age = ReadFileAge(fileName);
  known->Age.store(age, std::memory_order_relaxed);
  known->ReadAt.store(now, std::memory_order_release);
  return age;
}

void ForgetFileAges() { KnownAges().ForgetAll(); }

bool FileCopy(std::u16string_view source, std::u16string_view destination, bool strict) {
  TStatsTimer timer(FileStats);
  errno = 0;
  if (win::CopyFile(source, destination, strict)) return true;
  if (strict)
    RaiseFileError(u"Cannot copy file " + WideString(source) + u" to " + WideString(destination), errno, u"\r\n");
  return false;
}

bool FileDelete(std::u16string_view fileName, bool raise) {
  TStatsTimer timer(FileStats);
  errno = 0;
  if (win::DeleteFile(fileName)) return true;
  if (raise) RaiseFileError(u"Cannot delete file " + WideString(fileName), errno, u"\r\n");
  return false;
}

bool FileMove(std::u16string_view source, std::u16string_view destination, bool replace, bool raise) {
  TStatsTimer timer(FileStats);
  errno = 0;
  if (win::MoveFile(source, destination, replace)) return true;
  if (raise)
    RaiseFileError(u"Cannot move file " + WideString(source) + u" to " + WideString(destination), errno, u"\r\n");
  return false;
}

void ReadAnsiStringFromFile(AnsiString& text, std::u16string_view fileName) {
  auto work = [&] {
    TStatsTimer timer(FileStats);
    text.clear();
    FileHandle f(::open(win::MapPath(fileName).c_str(), O_RDONLY | O_CLOEXEC));
    if (f.fd < 0) RaiseFileError(u"Cannot open file " + WideString(fileName), errno, u" ");
    if (!ReadAll(f.fd, text)) RaiseFileError(u"Cannot read file " + WideString(fileName), errno, u" ");
  };
  AddFailureContext(
      work, [&] { ReRaiseCurrentWithContext(u"XMLUtils.ReadAnsiStringFromFile - FileName=" + WideString(fileName)); });
}

void ReadStringFromFile(WideString& text, std::u16string_view fileName) {
  auto work = [&] {
    TStatsTimer timer(FileStats);
    text.clear();
    FileHandle f(::open(win::MapPath(fileName).c_str(), O_RDONLY | O_CLOEXEC));
    if (f.fd < 0) RaiseFileError(u"Cannot open file " + WideString(fileName), errno, u" ");
    struct stat st;
    if (::fstat(f.fd, &st) != 0) RaiseFileError(u"Cannot retrieve the file size " + WideString(fileName), errno, u" ");
    char head[2];
    ssize_t got = ::pread(f.fd, head, 2, 0);
    if (got != 2 || head[0] != kMark[0] || head[1] != kMark[1]) {
      ::close(f.fd);
      f.fd = -1;
      AnsiString ansi;
      ReadAnsiStringFromFile(ansi, fileName);
      text = AnsiToWide(ansi);
      return;
    }
    std::string bytes;
    bytes.reserve(size_t(st.st_size));
    ::lseek(f.fd, 2, SEEK_SET);
    if (!ReadAll(f.fd, bytes)) RaiseFileError(u"Cannot read file " + WideString(fileName), errno, u" ");
    size_t units = bytes.size() / 2;
    text.resize(units);
    for (size_t i = 0; i < units; ++i)
      text[i] = char16_t((unsigned char)bytes[2 * i] | ((unsigned char)bytes[2 * i + 1] << 8));
  };
  AddFailureContext(
      work, [&] { ReRaiseCurrentWithContext(u"XMLUtils.ReadStringFromFile - FileName=" + WideString(fileName)); });
}

bool WriteUnicodeStringToFile(std::u16string_view text, std::u16string_view fileName, bool replace, bool raise) {
  TStatsTimer timer(FileStats);
  try {
    WideString name(fileName);
    std::string bytes = ToUtf16LE(text);
    int fd = -1;
    if (!replace) {
      fd = ::open(win::MapPath(name).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      if (fd < 0 && errno == ENOENT) {
        EnsureDirectory(FileFolder(name));
        std::string path = win::MapPath(name);
        CreateWithMark(path);
        fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      }
    } else {
      EnsureDirectory(FileFolder(name));
      fd = ::open(win::MapPath(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      bytes.insert(0, kMark, 2);
    }
    FileHandle f(fd);
    if (f.fd < 0) RaiseFileError(u"Cannot create file " + name, errno, u" ");
    if (!WriteAll(f.fd, bytes.data(), bytes.size())) RaiseFileError(u"Cannot write file " + name, errno, u" ");
    return true;
  } catch (...) {
    if (raise) throw;
    return false;
  }
}

void WriteAnsiStringToFile(const AnsiString& text, std::u16string_view fileName) {
  TStatsTimer timer(FileStats);
  WideString name(fileName);
  EnsureDirectory(FileFolder(name));
  FileHandle f(::open(win::MapPath(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (f.fd < 0) RaiseFileError(u"Cannot create file " + name, errno, u" ");
  if (!WriteAll(f.fd, text.data(), text.size())) RaiseFileError(u"Cannot write file " + name, errno, u" ");
}

void WritePrivateFile(const AnsiString& bytes, std::u16string_view fileName) {
  TStatsTimer timer(FileStats);
  WideString name(fileName);
  EnsureDirectory(FileFolder(name));
  std::string target = win::MapPath(name);
  std::string temporary = target + ".tmp-XXXXXX";
  FileHandle f(::mkostemp(temporary.data(), O_CLOEXEC));  // mode 0600
  if (f.fd < 0) RaiseFileError(u"Cannot create file " + name, errno, u" ");
  bool written = WriteAll(f.fd, bytes.data(), bytes.size()) && ::fsync(f.fd) == 0;
  int error = errno;
  if (written && ::rename(temporary.c_str(), target.c_str()) == 0) return;
  if (written) error = errno;
  ::unlink(temporary.c_str());
  RaiseFileError(u"Cannot write file " + name, error, u" ");
}

void WriteStringToFile(std::u16string_view text, std::u16string_view fileName, bool unicode) {
  auto work = [&] {
    if (unicode) WriteUnicodeStringToFile(text, fileName, true, true);
    else WriteAnsiStringToFile(WideToAnsi(text), fileName);
  };
  AddFailureContext(
      work, [&] { ReRaiseCurrentWithContext(u"XMLUtils.WriteStringToFile - FileName=" + WideString(fileName)); });
}

AnsiString WideToIso885915Xml(std::u16string_view text) {
  AnsiString out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    switch (c) {
      case 0x20AC:
        out += char(0xA4);
        continue;
      case 0x0160:
        out += char(0xA6);
        continue;
      case 0x0161:
        out += char(0xA8);
        continue;
      case 0x017D:
        out += char(0xB4);
        continue;
      case 0x017E:
        out += char(0xB8);
        continue;
      case 0x0152:
        out += char(0xBC);
        continue;
      case 0x0153:
        out += char(0xBD);
        continue;
      case 0x0178:
        out += char(0xBE);
        continue;
      case 0xA4:
      case 0xA6:
      case 0xA8:
      case 0xB4:
      case 0xB8:
      case 0xBC:
      case 0xBD:
      case 0xBE:
        break;  // replaced in this code page
      default:
        if (c < 0x100) {
          out += char(c);
          continue;
        }
    }
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF)
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    else if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
    out += "&#" + std::to_string(uint32_t(c)) + ";";
  }
  return out;
}

namespace {

// The text with the declaration <?xml version="1.0" encoding="ISO-8859-15"?>,
// as ISO-8859-15 bytes.
AnsiString Iso885915XmlFile(std::u16string_view xml) {
  static constexpr std::u16string_view plain = u"<?xml version=\"1.0\"?>";
  static constexpr std::u16string_view declared = u"<?xml version=\"1.0\" encoding=\"ISO-8859-15\"?>";
  WideString text(xml);
  // Only a declaration at the very start is one: the same text further on
  // lies in a comment or a CDATA section and stays as it is.
  if (text.compare(0, plain.size(), plain) == 0) {
    text.replace(0, plain.size(), declared);
  } else if (text.size() > 5 && text.compare(0, 5, u"<?xml") == 0 && text[5] <= u' ' &&
             text.find(u"?>") != WideString::npos) {
    // Another declaration would contradict the encoding written: it gives way.
    text.replace(0, text.find(u"?>") + 2, declared);
  } else {
    text.insert(0, declared);
  }
  return WideToIso885915Xml(text);
}

}  // namespace

void SaveXMLToFile(std::u16string_view xml, std::u16string_view fileName) {
  AddFailureContext(
      [&] { WriteAnsiStringToFile(Iso885915XmlFile(xml), fileName); },
      [&] { ReRaiseCurrentWithContext(u"XMLUtils.WriteStringToFile - FileName=" + WideString(fileName)); });
}

void SavePrivateXMLToFile(std::u16string_view xml, std::u16string_view fileName) {
  AddFailureContext(
      [&] { WritePrivateFile(Iso885915XmlFile(xml), fileName); },
      [&] { ReRaiseCurrentWithContext(u"XMLUtils.WriteStringToFile - FileName=" + WideString(fileName)); });
}
