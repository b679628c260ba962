#include "platform/win/Paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace win {
namespace {

bool IsSep(char16_t c) { return c == u'\\' || c == u'/'; }

std::vector<WideString> SplitSegments(std::u16string_view s) {
  std::vector<WideString> out;
  WideString cur;
  for (char16_t c : s) {
    if (IsSep(c)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

bool LStat(const std::string& p, struct stat& st) { return ::lstat(p.c_str(), &st) == 0; }
bool Stat(const std::string& p, struct stat& st) { return ::stat(p.c_str(), &st) == 0; }

std::string Join(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Folder listings for the case-insensitive look-up, kept while the folder's
// change time stays the same, so that a name that is absent (or written in
// another case) costs one stat of its folder instead of reading the folder.
// A listing is kept only when the folder was last changed more than a second
// before it was read: file times have a coarse clock, and a change in the
// same tick as the read would leave the time as it was.
class TFolderListings {
 public:
  // The entry of `dir` whose name matches `name` in any case, in the
  // folder's own order (the first match wins).
  bool Find(const std::string& dir, const WideString& name, std::string& found) {
    const std::string path = dir.empty() ? "/" : dir;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    const WideString key = UpperW(name);
    {
      std::shared_lock<std::shared_mutex> lock(FLock);
      auto it = FListings.find(path);
      if (it != FListings.end() && it->second.Same(st)) {
        auto e = it->second.Names.find(key);
        if (e == it->second.Names.end()) return false;
        found = e->second;
        return true;
      }
    }
    TListing listing;
    listing.Dev = st.st_dev;
    listing.Ino = st.st_ino;
    listing.Changed = st.st_mtim;
    listing.StatusChanged = st.st_ctim;
    DIR* d = ::opendir(path.c_str());
    if (!d) return false;
    while (dirent* e = ::readdir(d)) listing.Names.emplace(UpperW(Utf8ToWide(e->d_name)), e->d_name);
    ::closedir(d);
    bool ok = false;
    auto e = listing.Names.find(key);
    if (e != listing.Names.end()) {
      found = e->second;
      ok = true;
    }
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec - st.st_mtim.tv_sec >= 2) {
      std::unique_lock<std::shared_mutex> lock(FLock);
      if (FListings.size() >= 4096) FListings.clear();
      FListings[path] = std::move(listing);
    }
    return ok;
  }

 private:
  struct TListing {
    dev_t Dev = 0;
    ino_t Ino = 0;
    struct timespec Changed {};
    struct timespec StatusChanged {};
    std::unordered_map<WideString, std::string> Names;  // upper-cased name -> entry
    bool Same(const struct stat& st) const {
      return st.st_dev == Dev && st.st_ino == Ino && st.st_mtim.tv_sec == Changed.tv_sec &&
             st.st_mtim.tv_nsec == Changed.tv_nsec && st.st_ctim.tv_sec == StatusChanged.tv_sec &&
             st.st_ctim.tv_nsec == StatusChanged.tv_nsec;
    }
  };
  std::shared_mutex FLock;
  std::unordered_map<std::string, TListing> FListings;
};

// Set once the listings are destroyed (at exit, or when a library holding
// this code is unloaded): look-ups made later read the folder each time.
constinit std::atomic<bool> ListingsGone{false};

struct TKeptListings : TFolderListings {
  ~TKeptListings() { ListingsGone.store(true); }
};

TFolderListings& FolderListings() {
  static TKeptListings listings;
  return listings;
}

// The entry of `dir` whose name matches in any case, read from the folder.
bool ScanFolder(const std::string& dir, const WideString& name, std::string& found) {
  DIR* d = ::opendir(dir.empty() ? "/" : dir.c_str());
  if (!d) return false;
  bool ok = false;
  while (dirent* e = ::readdir(d)) {
    if (SameTextW(Utf8ToWide(e->d_name), name)) {
      found = e->d_name;
      ok = true;
      break;
    }
  }
  ::closedir(d);
  return ok;
}

// The entry of `dir` that matches `name`: exact first, else case-insensitive.
bool LookupSegment(const std::string& dir, const WideString& name, std::string& found) {
  std::string exact = WideToUtf8(name);
  struct stat st;
  if (LStat(Join(dir, exact), st)) {
    found = exact;
    return true;
  }
  if (ListingsGone.load(std::memory_order_relaxed)) return ScanFolder(dir, name, found);
  return FolderListings().Find(dir, name, found);
}

// The POSIX folder a normalized path's drive is mapped to.
std::string DriveFolder(char16_t drive) {
  if (drive == u'Z') return "/";
  return WinRoot() + "/" + char(WideLowerChar(drive));
}

// The path as written, each segment in its own case.
std::string ExactPath(const std::string& top, const std::vector<WideString>& segs, size_t count) {
  std::string cur = top;
  for (size_t i = 0; i < count && i < segs.size(); ++i) cur = Join(cur, WideToUtf8(segs[i]));
  return cur;
}

// Real path of a POSIX path whose tail may not exist yet: the longest
// existing prefix is resolved with realpath, the rest appended as is.
std::string ResolveReal(const std::string& p) {
  std::string head = p;
  std::string tail;
  while (true) {
    char buf[PATH_MAX];
    if (::realpath(head.c_str(), buf)) {
      std::string r = buf;
      if (!tail.empty()) r = Join(r, tail);
      return r;
    }
    size_t slash = head.find_last_of('/');
    if (slash == std::string::npos || head == "/") return p;
    std::string seg = head.substr(slash + 1);
    tail = tail.empty() ? seg : seg + "/" + tail;
    head = slash == 0 ? "/" : head.substr(0, slash);
  }
}

bool CopyOneFile(const std::string& from, const std::string& to, bool failIfExists) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st;
  ::fstat(in, &st);
  int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (failIfExists ? O_EXCL : 0);
  int out = ::open(to.c_str(), flags, st.st_mode & 0777);
  if (out < 0) {
    ::close(in);
    return false;
  }
  char buf[65536];
  bool ok = true;
  while (true) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    ssize_t off = 0;
    while (off < n) {
      ssize_t w = ::write(out, buf + off, size_t(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        ok = false;
        break;
      }
      off += w;
    }
    if (!ok) break;
  }
  ::close(in);
  if (::close(out) != 0) ok = false;
  return ok;
}

bool CopyTree(const std::string& from, const std::string& to) {
  struct stat st;
  if (!LStat(from, st)) return false;
  if (S_ISLNK(st.st_mode)) {
    char buf[PATH_MAX];
    ssize_t n = ::readlink(from.c_str(), buf, sizeof buf - 1);
    if (n < 0) return false;
    buf[n] = 0;
    return ::symlink(buf, to.c_str()) == 0;
  }
  if (!S_ISDIR(st.st_mode)) return CopyOneFile(from, to, true);
  if (::mkdir(to.c_str(), st.st_mode & 0777) != 0 && errno != EEXIST) return false;
  DIR* d = ::opendir(from.c_str());
  if (!d) return false;
  bool ok = true;
  while (dirent* e = ::readdir(d)) {
    if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
    if (!CopyTree(Join(from, e->d_name), Join(to, e->d_name))) ok = false;
  }
  ::closedir(d);
  return ok;
}

bool RemoveTree(const std::string& p) {
  struct stat st;
  if (!LStat(p, st)) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return ::unlink(p.c_str()) == 0;
  DIR* d = ::opendir(p.c_str());
  if (!d) return false;
  bool ok = true;
  while (dirent* e = ::readdir(d)) {
    if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
    if (!RemoveTree(Join(p, e->d_name))) ok = false;
  }
  ::closedir(d);
  if (::rmdir(p.c_str()) != 0) ok = false;
  return ok;
}

}  // namespace

int64_t ToFileTime(const struct timespec& ts) {
  // 1601-01-01 to 1970-01-01 is 11644473600 seconds.
  return (int64_t(ts.tv_sec) + 11644473600LL) * 10000000LL + ts.tv_nsec / 100;
}

std::string WinRoot() {
  const char* r = ::getenv("WINROOT");
  if (r && *r) {
    std::string s = r;
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
  }
  const char* home = ::getenv("HOME");
  return std::string(home && *home ? home : "/root") + "/.local/share/winroot";
}

WideString CurrentFolder() {
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return u"Z:";
  WideString w = UnmapPath(buf);
  while (w.size() > 3 && IsSep(w.back())) w.pop_back();
  return w;
}

WideString NormalizePath(std::u16string_view path) {
  WideString p(path);
  char16_t drive = 0;
  WideString rest;
  if (p.size() >= 2 && p[1] == u':' && ((p[0] >= u'a' && p[0] <= u'z') || (p[0] >= u'A' && p[0] <= u'Z'))) {
    drive = WideUpperChar(p[0]);
    rest = p.substr(2);  // "C:foo" is taken from the drive root
  } else if (!p.empty() && IsSep(p[0])) {
    WideString cur = CurrentFolder();
    drive = cur[0];
    rest = p;
  } else {
    WideString cur = CurrentFolder();
    drive = cur[0];
    rest = cur.substr(2) + u"\\" + p;
  }
  std::vector<WideString> out;
  for (auto& seg : SplitSegments(rest)) {
    if (seg == u".") continue;
    if (seg == u"..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(seg);
  }
  WideString r;
  r.push_back(drive);
  r += u":\\";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i) r.push_back(u'\\');
    r += out[i];
  }
  // keep a trailing separator the caller wrote (folder names)
  if (!out.empty() && !path.empty() && IsSep(path.back())) r.push_back(u'\\');
  return r;
}

std::string MapPath(std::u16string_view path) {
  WideString n = NormalizePath(path);
  const std::string top = DriveFolder(n[0]);
  const std::vector<WideString> segs = SplitSegments(n.substr(3));
  // Most paths name what exists in the case they are written in: then every
  // segment's exact look-up would succeed, and one lstat says so.
  std::string exact = ExactPath(top, segs, segs.size());
  struct stat st;
  if (segs.empty() || LStat(exact, st)) return exact;
  // A missing or differently written last segment in a folder that exists.
  size_t from = 0;
  std::string cur = top;
  if (segs.size() > 1) {
    std::string parent = ExactPath(top, segs, segs.size() - 1);
    if (LStat(parent, st)) {
      from = segs.size() - 1;
      cur = parent;
    }
  }
  bool lookup = true;
  for (size_t i = from; i < segs.size(); ++i) {
    std::string found;
    if (lookup && LookupSegment(cur, segs[i], found)) {
      cur = Join(cur, found);
    } else {
      lookup = false;
      cur = Join(cur, WideToUtf8(segs[i]));
    }
  }
  return cur;
}

namespace {

// A path with its drive letter maps the same way until WINROOT changes:
// each thread keeps the last mappings of the paths it checks on every
// request (services files, stylesheets, the security file).
struct TWrittenMapping {
  WideString Path;
  std::string Root;
  std::string Exact;
};
constexpr size_t kWrittenMappings = 64;
thread_local std::array<TWrittenMapping, kWrittenMappings> tlWrittenMappings;

bool HasDrive(std::u16string_view p) {
  return p.size() >= 2 && p[1] == u':' && ((p[0] >= u'a' && p[0] <= u'z') || (p[0] >= u'A' && p[0] <= u'Z'));
}

std::string MapAsWritten(std::u16string_view path) {
  WideString n = NormalizePath(path);
  return ExactPath(DriveFolder(n[0]), SplitSegments(n.substr(3)), SIZE_MAX);
}

}  // namespace

std::string MapPathAsWritten(std::u16string_view path) {
  if (!HasDrive(path)) return MapAsWritten(path);
  std::string root = WinRoot();
  TWrittenMapping& kept = tlWrittenMappings[std::hash<std::u16string_view>()(path) % kWrittenMappings];
  if (kept.Path == path && kept.Root == root) return kept.Exact;
  std::string exact = MapAsWritten(path);
  kept.Path = WideString(path);
  kept.Root = std::move(root);
  kept.Exact = exact;
  return exact;
}

WideString UnmapPath(const std::string& posixPath) {
  std::string p = posixPath;
  if (p.empty() || p[0] != '/') {
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf)) p = Join(buf, p);
  }
  std::string root = WinRoot() + "/";
  if (p.size() > root.size() && p.compare(0, root.size(), root) == 0) {
    char letter = p[root.size()];
    if (((letter >= 'a' && letter <= 'y') || (letter >= 'A' && letter <= 'Y')) &&
        (p.size() == root.size() + 1 || p[root.size() + 1] == '/')) {
      WideString r;
      r.push_back(WideUpperChar(char16_t(letter)));
      r += u":\\";
      std::string rest = p.size() > root.size() + 2 ? p.substr(root.size() + 2) : "";
      for (char16_t c : Utf8ToWide(rest)) r.push_back(c == u'/' ? u'\\' : c);
      return r;
    }
  }
  WideString r = u"Z:";
  for (char16_t c : Utf8ToWide(p)) r.push_back(c == u'/' ? u'\\' : c);
  return r;
}

bool InsideFolder(std::u16string_view path, std::u16string_view root) {
  std::string p = ResolveReal(MapPath(path));
  std::string r = ResolveReal(MapPath(root));
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p == r) return true;
  if (r == "/") return true;
  return p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/';
}

// When the path as written exists, the look-up would find every segment in
// its own case: one stat does.
bool StatPath(std::u16string_view path, struct stat& st) {
  std::string exact = MapPathAsWritten(path);
  if (Stat(exact, st)) return true;
  std::string mapped = MapPath(path);
  return mapped != exact && Stat(mapped, st);
}

bool FileExists(std::u16string_view path) {
  struct stat st;
  return StatPath(path, st) && !S_ISDIR(st.st_mode);
}

bool DirectoryExists(std::u16string_view path) {
  struct stat st;
  return StatPath(path, st) && S_ISDIR(st.st_mode);
}

bool ForceDirectories(std::u16string_view path) {
  WideString n = NormalizePath(path);
  while (n.size() > 3 && IsSep(n.back())) n.pop_back();
  if (DirectoryExists(n)) return true;
  if (n.size() <= 3) {
    // the drive folder itself, with the folders of WINROOT above it
    std::string top = MapPath(n);
    for (size_t i = 1; i <= top.size(); ++i) {
      if (i == top.size() || top[i] == '/') {
        std::string part = top.substr(0, i);
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
      }
    }
    return true;
  }
  size_t cut = n.find_last_of(u'\\');
  WideString parent = n.substr(0, cut < 3 ? 3 : cut);
  if (!ForceDirectories(parent)) return false;
  std::string m = MapPath(n);
  if (::mkdir(m.c_str(), 0777) == 0) return true;
  struct stat st;
  return errno == EEXIST && Stat(m, st) && S_ISDIR(st.st_mode);
}

bool DeleteFile(std::u16string_view path) {
  std::string m = MapPath(path);
  struct stat st;
  if (!LStat(m, st) || S_ISDIR(st.st_mode)) return false;
  return ::unlink(m.c_str()) == 0;
}

bool RemoveDirectory(std::u16string_view path) { return ::rmdir(MapPath(path).c_str()) == 0; }

bool MoveFile(std::u16string_view from, std::u16string_view to, bool replaceExisting) {
  std::string f = MapPath(from), t = MapPath(to);
  struct stat st;
  if (!LStat(f, st)) return false;
  struct stat ts;
  if (LStat(t, ts)) {
    if (!replaceExisting || S_ISDIR(ts.st_mode)) return false;
  }
  if (::rename(f.c_str(), t.c_str()) == 0) return true;
  if (errno != EXDEV) return false;
  if (LStat(t, ts) && ::unlink(t.c_str()) != 0) return false;
  if (!CopyTree(f, t)) {
    RemoveTree(t);
    return false;
  }
  return RemoveTree(f);
}

bool CopyFile(std::u16string_view from, std::u16string_view to, bool failIfExists) {
  return CopyOneFile(MapPath(from), MapPath(to), failIfExists);
}

bool DeleteTree(std::u16string_view path) {
  // An empty or blank path would name the current folder: refused.
  if (path.find_first_not_of(u" \t") == std::u16string_view::npos) return false;
  return RemoveTree(MapPath(path));
}

int64_t FileAge(std::u16string_view path) {
  struct stat st;
  if (!StatPath(path, st)) return -1;
  return ToFileTime(st.st_mtim);
}

int64_t FileSize(std::u16string_view path) {
  struct stat st;
  if (!StatPath(path, st)) return -1;
  return int64_t(st.st_size);
}

std::vector<WideString> ListFolder(std::u16string_view path) {
  std::vector<WideString> out;
  DIR* d = ::opendir(MapPath(path).c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
    out.push_back(Utf8ToWide(e->d_name));
  }
  ::closedir(d);
  return out;
}

WideString ModuleFileName() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  buf[n] = 0;
  return UnmapPath(buf);
}

}  // namespace win
