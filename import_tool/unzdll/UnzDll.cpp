// The unzip library: extracts the entries of a zip archive with libzip and
// reports every step through the caller's callback. See UnzDll.h for the
// records and the choices made here.
#include "import_tool/unzdll/UnzDll.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/win/Paths.h"
#include "platform/win/Text.h"

// C linkage keeps the names unmangled, so dlsym finds them as written.
#define UNZ_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The largest signed 32-bit value: the caller keeps sizes and totals in int32_t, so larger numbers
// are cut to this before they are sent. It is also the default limit on unpacked bytes per run.
constexpr int64_t kMaxTotalBytes = 2147483647;

// The environment can lower the limit but not raise it: "1000" gives 1000, while "1000x", a
// negative or an empty value gives the default.
int64_t TotalCap() {
  const char* s = std::getenv("UNZDLL_MAX_TOTAL_BYTES");
  if (!s || !*s) return kMaxTotalBytes;
  char* end = nullptr;
  long long v = std::strtoll(s, &end, 10);
  if (*end || v < 0) return kMaxTotalBytes;
  return std::min<int64_t>(v, kMaxTotalBytes);
}

// The process's file-creation mask, read without changing it.
mode_t ProcessUmask() {
  // umask() reports the mask only by setting a new one, which other threads would notice, so it is
  // read from the kernel's status file; a line with 0022 is parsed as octal.
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    unsigned mask = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f)) found = std::sscanf(line, "Umask: %o", &mask) == 1;
    std::fclose(f);
    if (found) return mode_t(mask);
  }
  return 022;
}

// "*" and "?" wildcards, without regard to case.
bool WildMatch(std::u16string_view pat, std::u16string_view s) {
  // star remembers the last "*" and mark the place where the text after it is being tried. On a
  // mismatch that star swallows one more character and matching resumes behind it: "*.txt" on
  // "a.b.txt" fails at the first dot, then succeeds at the second.
  size_t p = 0, i = 0, star = WideString::npos, mark = 0;
  while (i < s.size()) {
    if (p < pat.size() && (pat[p] == u'?' || WideUpperChar(pat[p]) == WideUpperChar(s[i]))) {
      ++p, ++i;
    } else if (p < pat.size() && pat[p] == u'*') {
      star = p++;
      mark = i;
    } else if (star != WideString::npos) {
      p = star + 1;
      i = ++mark;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == u'*') ++p;
  // Trailing stars may match nothing, but other leftover pattern characters fail: "a?" does not
  // match "a".
  return p == pat.size();
}

WideString FileNamePart(const WideString& name) {
  size_t slash = name.rfind(u'\\');
  return slash == WideString::npos ? name : name.substr(slash + 1);
}

// The refusal reason of an unsafe name, or nullptr.
const char* UnsafeName(const WideString& name) {
  // Expects "\" as the separator, which DecodeName provides.
  if (name.empty()) return "empty name";
  if (name[0] == u'\\') return "absolute name";
  if (name.find(u':') != WideString::npos) return "drive letter";
  size_t start = 0;
  // Compares whole components, so "a\..\b" is refused while "a..b" passes. The "<=" also admits
  // the empty component after a final "\".
  while (start <= name.size()) {
    size_t end = name.find(u'\\', start);
    if (end == WideString::npos) end = name.size();
    if (name.compare(start, end - start, u"..") == 0) return "\"..\" in the name";
    start = end + 1;
  }
  return nullptr;
}

// An entry picked for extraction; target stays empty until ExtractOne builds it.
struct Entry {
  zip_uint64_t index;
  WideString name;    // "\" separated
  WideString target;  // Windows path
  zip_uint64_t size;
  time_t mtime;
  bool encrypted;
};

// The bytes in front of the archive (a self-extractor stub, say): the end
// record's position less the directory's size and stored offset.
int64_t PrefixLength(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return -1;
  std::fseek(f, 0, SEEK_END);
  long size = std::ftell(f);
  // The longest possible comment plus the 22-byte record.
  long len = std::min<long>(size, 65535 + 22);
  std::string buf(size_t(std::max<long>(len, 0)), '\0');
  bool ok =
      len >= 22 && std::fseek(f, size - len, SEEK_SET) == 0 && std::fread(buf.data(), 1, buf.size(), f) == buf.size();
  std::fclose(f);
  if (!ok) return -1;
  for (long i = len - 22; i >= 0; --i) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(buf.data() + i);
    if (p[0] == 'P' && p[1] == 'K' && p[2] == 5 && p[3] == 6) {
      auto u32 = [&](int o) {
        return uint32_t(p[o]) | uint32_t(p[o + 1]) << 8 | uint32_t(p[o + 2]) << 16 | uint32_t(p[o + 3]) << 24;
      };
      // A record at 5500 with a directory of 300 bytes and a stored offset of 4700 gives a prefix
      // of 500. Zero means nothing lies in front, so it is reported as -1 like a failure and no
      // second open is tried.
      int64_t prefix = int64_t(size - len + i) - int64_t(u32(12)) - int64_t(u32(16));
      return prefix > 0 ? prefix : -1;
    }
  }
  return -1;
}

// Without a prefix err keeps the code from the first open; it is replaced only when this open
// fails too.
zip_t* OpenAfterPrefix(const std::string& path, int& err) {
  int64_t prefix = PrefixLength(path);
  if (prefix <= 0) return nullptr;
  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* src = zip_source_file_create(path.c_str(), zip_uint64_t(prefix), -1, &ze);
  zip_t* za = src ? zip_open_from_source(src, ZIP_RDONLY, &ze) : nullptr;
  if (!za) {
    // A successful open hands the source to the archive, so it is freed here only on failure.
    if (src) zip_source_free(src);
    err = zip_error_code_zip(&ze);
  }
  zip_error_fini(&ze);
  return za;
}

// One run over one archive. A single record carries both questions and answers, a stop is final,
// and the byte count runs across all entries, so each call needs a new object.
class TUnzipRun {
 public:
  explicit TUnzipRun(UnzParams* p) : p_(p), cap_(TotalCap()) {}

  // Gives -1 only for a caller with too old a version. A missing name or an archive that cannot be
  // opened is reported as a message and gives 0.
  int32_t Run() {
    if (p_->Version < UNZ_VERSION) return -1;
    if (!p_->Callback) return 0;
    if (!p_->ZipFileName || !*p_->ZipFileName) {
      Message("  error: no archive name");
      return 0;
    }
    if (p_->Password && *p_->Password) password_ = p_->Password;
    WideString archive = AnsiToWide(p_->ZipFileName);
    dir_ = p_->ExtractDir && *p_->ExtractDir ? AnsiToWide(p_->ExtractDir) : win::CurrentFolder();
    if (dir_.empty() || (dir_.back() != u'\\' && dir_.back() != u'/')) dir_ += u'\\';

    int err = 0;
    std::string path = win::MapPath(archive);
    zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &err);
    // Tried only for the errors that leading bytes can cause; a missing file, for instance, is not
    // opened again.
    if (!za && (err == ZIP_ER_INCONS || err == ZIP_ER_NOZIP)) za = OpenAfterPrefix(path, err);
    if (!za) {
      zip_error_t ze;
      zip_error_init_with_code(&ze, err);
      Message(std::string("  error: cannot open ") + p_->ZipFileName + ": " + zip_error_strerror(&ze));
      zip_error_fini(&ze);
      return 0;
    }
    za_ = za;
    std::vector<Entry> entries;
    Select(entries);
    int64_t total = 0;
    for (auto& e : entries) total += int64_t(e.size);
    // Totals go out before the first file because the caller scales its progress by them. A
    // stopped run sends no end of batch.
    if (Call(UNZ_ACTION_TOTAL_FILES, 0, intptr_t(entries.size()), "") &&
        Call(UNZ_ACTION_TOTAL_BYTES, 0, intptr_t(std::min<int64_t>(total, kMaxTotalBytes)), "")) {
      for (auto& e : entries) {
        if (!ExtractOne(e)) break;
      }
      if (!stopped_) Call(UNZ_ACTION_END_BATCH, 0, 0, "");
    }
    // Closes the archive without writing anything back.
    zip_discard(za);
    return count_;
  }

 private:
  // Sends one record and returns false once the caller has stopped the run, after which no more
  // callbacks are made. Each call wipes the record, so an answer must be read before the next Call
  // or Message. Text is cut to leave room for the terminating zero.
  bool Call(int action, intptr_t flag, intptr_t number, std::string_view text) {
    if (stopped_) return false;
    std::memset(&rec_, 0, sizeof rec_);
    rec_.Caller = p_->Caller;
    rec_.Action = action;
    rec_.Flag = flag;
    rec_.Number = number;
    size_t n = std::min(text.size(), size_t(UNZ_TEXT_SIZE - 1));
    std::memcpy(rec_.Text, text.data(), n);
    if (p_->Callback(&rec_) != 0) stopped_ = true;
    return !stopped_;
  }

  void Message(const std::string& text) {
    // The result is not needed: a stop is kept in stopped_ and shows at the next Call.
    if (p_->Messages) Call(UNZ_ACTION_MESSAGE, 0, 0, text);
  }

  // Skips a file with its reason; false when the caller stopped the run.
  bool Skip(const std::string& name, const std::string& why) {
    Message("  skipped: " + name + " (" + why + ")");
    return Call(UNZ_ACTION_SKIPPED, 0, 0, name);
  }

  // No specs selects everything. A spec may match the full name or just its last part, so "a.txt"
  // also picks "docs\a.txt".
  bool Selected(const WideString& name) const {
    if (p_->SpecCount <= 0 || !p_->FileSpecs) return true;
    for (intptr_t i = 0; i < p_->SpecCount; ++i) {
      const char* spec = p_->FileSpecs[i].Spec;
      if (!spec) continue;
      WideString pat = StringReplaceW(AnsiToWide(spec), u"/", u"\\");
      if (WildMatch(pat, name) || WildMatch(pat, FileNamePart(name))) return true;
    }
    return false;
  }

  static WideString DecodeName(zip_t* za, zip_uint64_t i) {
    // Asks for the stored bytes without libzip's own conversion. A missing name becomes empty,
    // which UnsafeName refuses later.
    const char* raw = zip_get_name(za, i, ZIP_FL_ENC_RAW);
    if (!raw) return {};
    std::string bytes = raw;
    bool high = std::any_of(bytes.begin(), bytes.end(), [](char c) { return (unsigned char)c >= 0x80; });
    // libzip hands the raw bytes back unchanged under the strict rule only
    // when flag bit 11 marks them as UTF-8.
    const char* strict = zip_get_name(za, i, ZIP_FL_ENC_STRICT);
    bool utf8 = high && strict && bytes == strict;
    WideString name = utf8 ? Utf8ToWide(bytes) : OemToWide(bytes);
    return StringReplaceW(name, u"/", u"\\");
  }

  // Collects the files to extract. Folder entries are created at once if folders are wanted and
  // are neither counted nor reported; the specs do not apply to them. Entries that cannot be
  // queried are left out.
  void Select(std::vector<Entry>& out) {
    zip_int64_t n = zip_get_num_entries(za_, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
      zip_stat_t st;
      if (zip_stat_index(za_, i, 0, &st) != 0) continue;
      Entry e{zip_uint64_t(i), DecodeName(za_, i), {}, st.size, st.mtime, st.encryption_method != ZIP_EM_NONE};
      bool folder = !e.name.empty() && e.name.back() == u'\\';
      if (folder) {
        if (p_->Directories && !p_->TestOnly && !UnsafeName(e.name.substr(0, e.name.size() - 1)))
          win::ForceDirectories(dir_ + e.name);
        continue;
      }
      if (!Selected(e.name)) continue;
      out.push_back(std::move(e));
    }
  }

  bool IsSymlink(zip_uint64_t i) {
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    if (zip_file_get_external_attributes(za_, i, 0, &opsys, &attr) != 0) return false;
    // For entries made on Unix the upper 16 bits of the attributes hold the file mode, including
    // its type.
    return opsys == ZIP_OPSYS_UNIX && ((attr >> 16) & S_IFMT) == S_IFLNK;
  }

  // Opens the entry, asking for passwords as needed; nullptr skips it.
  zip_file_t* Open(const Entry& e, const std::string& name, bool& skipped) {
    // Tells the two null results apart: true means the entry was skipped and reported, false that
    // the caller stopped the run at the password question.
    skipped = false;
    if (!e.encrypted) {
      if (zip_file_t* f = zip_fopen_index(za_, e.index, 0)) return f;
      skipped = true;
      Skip(name, zip_strerror(za_));
      return nullptr;
    }
    // Starts with the password from the parameters or the last one that opened an entry, so the
    // user is not asked again for each file.
    std::string pw = password_;
    bool tried = false;
    intptr_t tries = 3;
    for (;;) {
      if (!pw.empty() || tried) {
        if (zip_file_t* f = zip_fopen_index_encrypted(za_, e.index, 0, pw.c_str())) {
          password_ = pw;
          return f;
        }
        int code = zip_error_code_zip(zip_get_error(za_));
        if (code != ZIP_ER_WRONGPASSWD && code != ZIP_ER_NOPASSWD) {
          skipped = true;
          Skip(name, zip_strerror(za_));
          return nullptr;
        }
        // There are three attempts either way: with no password the caller is asked with 3, 2 and
        // 1; if the one in hand fails, that was the first attempt and the questions start at 2.
        if (!tried) tries = 2;  // the password in hand is wrong
      }
      tried = true;
      if (tries <= 0) {
        skipped = true;
        Skip(name, "wrong password");
        return nullptr;
      }
      if (!Call(UNZ_ACTION_PASSWORD, 0, tries, name)) return nullptr;
      if (rec_.Flag == 0 || rec_.Text[0] == 0) {
        skipped = true;
        Skip(name, "no password");
        return nullptr;
      }
      rec_.Text[UNZ_TEXT_SIZE - 1] = 0;
      pw = rec_.Text;
      // The caller can lower the remaining attempts but not raise them, so the loop ends.
      tries = std::min(rec_.Number, tries - 1);
    }
  }

  // False when the run stops.
  bool ExtractOne(Entry& e) {
    std::string name = WideToAnsi(e.name);
    // Sent before the checks, so refused and skipped files are announced as well.
    if (!Call(UNZ_ACTION_BEGIN_FILE, 0, intptr_t(std::min<zip_uint64_t>(e.size, kMaxTotalBytes)), name)) return false;
    if (const char* why = UnsafeName(e.name)) return Skip(name, std::string("refused: ") + why);
    if (IsSymlink(e.index)) return Skip(name, "refused: symbolic link");
    // Without folders only the last part of the name is used, though the full name has already
    // been checked.
    e.target = dir_ + (p_->Directories ? e.name : FileNamePart(e.name));
    if (!win::InsideFolder(e.target, dir_)) return Skip(name, "refused: outside the folder");
    if (written_ + int64_t(e.size) > cap_) return Skip(name, "refused: size limit");

    bool test = p_->TestOnly != 0;
    std::string target = win::MapPath(e.target);
    struct stat old;
    // A test run does not look at the disk, so it asks no overwrite question.
    bool exists = !test && ::stat(target.c_str(), &old) == 0;
    if (exists && S_ISDIR(old.st_mode)) return Skip(name, "a folder has this name");
    if (!test && p_->Freshen && !exists) return Skip(name, "no file to freshen");
    if (exists) {
      // Equal times count as "not older". Call presets Number to 0, so a callback that gives no
      // answer keeps the existing file.
      if (!Call(UNZ_ACTION_FILE_EXISTS, old.st_mtime < e.mtime ? 1 : 0, 0, name)) return false;
      if (rec_.Number == 0) return Skip(name, "file exists");
    }

    bool skipped = false;
    zip_file_t* zf = Open(e, name, skipped);
    if (!zf) return skipped && !stopped_;

    std::string temp;
    int fd = -1;
    if (!test) {
      size_t slash = target.rfind('/');
      std::string folder = slash == std::string::npos ? "." : target.substr(0, slash);
      if (p_->Directories) {
        WideString wfolder = e.target.substr(0, e.target.rfind(u'\\'));
        win::ForceDirectories(wfolder);
        folder = win::MapPath(wfolder);
      }
      // The data goes to a temporary file in the target's own folder, so the final rename stays on
      // one file system and an existing file remains whole until the new one is complete.
      temp = folder + "/.unzdll-XXXXXX";
      fd = ::mkstemp(temp.data());
      if (fd < 0) {
        zip_fclose(zf);
        return Skip(name, std::string("cannot write: ") + std::strerror(errno));
      }
      // mkstemp makes the file private; the extracted file gets the
      // permissions any new file of the process gets.
      ::fchmod(fd, 0666 & ~ProcessUmask());
    }
    // The failure exit while the entry is open: closes it and removes the temporary file, leaving
    // the target untouched. It must not be called after the zip_fclose below.
    auto drop = [&](const std::string& why) {
      zip_fclose(zf);
      if (fd >= 0) {
        ::close(fd);
        ::unlink(temp.c_str());
      }
      return stopped_ ? false : Skip(name, why);
    };

    std::vector<char> buf(65536);
    bool crcBad = false;
    for (;;) {
      zip_int64_t n = zip_fread(zf, buf.data(), buf.size());
      if (n == 0) break;
      if (n < 0) {
        // libzip compares the checksum on reaching the end of the data, so by now all of it has
        // been written and the file can still be kept.
        if (zip_error_code_zip(zip_file_get_error(zf)) == ZIP_ER_CRC) {
          crcBad = true;
          break;
        }
        return drop(zip_file_strerror(zf));
      }
      written_ += n;
      // The earlier check used the declared size; this one counts the bytes really unpacked, which
      // may be more.
      if (written_ > cap_) return drop("refused: size limit");
      if (fd >= 0) {
        // write may take fewer bytes than offered, so the rest is sent again; an interrupted call
        // is repeated.
        for (zip_int64_t off = 0; off < n;) {
          ssize_t w = ::write(fd, buf.data() + off, size_t(n - off));
          if (w < 0) {
            if (errno == EINTR) continue;
            return drop(std::string("cannot write: ") + std::strerror(errno));
          }
          off += w;
        }
      }
      // One report per chunk of at most 65536 bytes, which bounds how long a cancel has to wait.
      if (!Call(UNZ_ACTION_PROGRESS, 0, intptr_t(n), name)) return drop("stopped");
    }
    if (crcBad) {
      Message("  CRC error: " + name);
      if (!Call(UNZ_ACTION_CRC_ERROR, 0, 0, name)) return drop("stopped");
      // Flag is 0 unless the callback set it, so a damaged file is kept only on an explicit yes.
      if (rec_.Flag != 1) return drop("CRC error");
    }
    zip_fclose(zf);
    if (test) {
      Message("  testing: " + name + "  OK");
      ++count_;
      return true;
    }
    // Set after the last write, which would otherwise change the modification time again, and
    // while the descriptor is still open.
    struct timespec times[2] = {{e.mtime, 0}, {e.mtime, 0}};
    ::futimens(fd, times);
    if (::close(fd) != 0 || std::rename(temp.c_str(), target.c_str()) != 0) {
      // Saved before unlink, which may overwrite errno.
      std::string why = std::strerror(errno);
      ::unlink(temp.c_str());
      return Skip(name, "cannot write: " + why);
    }
    Message("  extracting: " + name);
    ++count_;
    return true;
  }

  UnzParams* p_;
  int64_t cap_;
  zip_t* za_ = nullptr;
  UnzCallbackRecord rec_{};
  WideString dir_;
  // The password in hand; Open replaces it with each one that works.
  std::string password_;
  bool stopped_ = false;
  int64_t written_ = 0;
  int32_t count_ = 0;
};

}  // namespace

UNZ_EXPORT uint32_t GetUnzDllVersion(void) { return UNZ_VERSION; }

UNZ_EXPORT int32_t UnzDllExec(UnzParams* params) {
  if (!params) return -1;
  // No exception may cross the C interface, so each becomes -1, which TZip::Extract turns into an
  // ERangeError.
  try {
    return TUnzipRun(params).Run();
  } catch (...) {
    return -1;
  }
}
