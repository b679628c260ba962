/*
 * Parses a zip archive's end record and central directory itself, but leaves extraction to a
 * shared library loaded on first need. Setting the archive name comes first: it resets the object,
 * creates an empty archive if the file is missing and fills the entry list that extraction later
 * depends on. The library call blocks, and its callbacks come back into the same object to update
 * counters, the dialog, the trace and the caller's events, and to ask the user questions. The
 * library handle and the volume service are shared by the whole process.
 */
#include "import_tool/Zip.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "import_tool/ProgressForm.h"
#include "platform/ui/Application.h"
#include "platform/ui/Dialogs.h"
#include "platform/win/Format.h"
#include "platform/win/Paths.h"

namespace {

// The library handle is one for the whole process.
struct TUnzDllHandle {
  // Null means nothing is loaded. The three members are set together, after the exports and the
  // version have passed their checks in LoadUnzDll.
  void* handle = nullptr;
  UnzDllExecFunc exec = nullptr;
  GetUnzDllVersionFunc version = nullptr;
};
TUnzDllHandle g_unzDll;

// Not owned; null makes Volumes() fall back to its built-in default.
TVolumeService* g_volumes = nullptr;

// An empty string becomes "\" too, so a caller for which empty has a meaning must test for it
// first, as Extract does with ExtractDir.
WideString IncludeTrailingBackslash(WideString s) {
  if (s.empty() || (s.back() != u'\\' && s.back() != u'/')) s += u'\\';
  return s;
}

// Keeps the separator: "C:\a\b.zip" gives "C:\a\" and "C:b.zip" gives "C:". A bare file name gives
// an empty string, which Extract replaces by the current folder.
WideString ExtractFilePath(const WideString& s) {
  size_t p = s.find_last_of(u"\\/:");
  return p == WideString::npos ? WideString() : s.substr(0, p + 1);
}

// A dot counts only after the last separator: "C:\a.b\tool" with ".trace" becomes
// "C:\a.b\tool.trace", while "tool.exe" becomes "tool.trace".
WideString ChangeFileExt(const WideString& s, const WideString& ext) {
  size_t dot = s.rfind(u'.');
  size_t sep = s.find_last_of(u"\\/:");
  if (dot == WideString::npos || (sep != WideString::npos && dot < sep)) return s + ext;
  return s.substr(0, dot) + ext;
}

// A zero length succeeds without a read, so entries with no extra field or comment pass. A short
// read counts as failure, though part of the buffer may have been filled.
bool ReadExact(FILE* f, void* buf, size_t n) { return n == 0 || std::fread(buf, 1, n, f) == n; }

}  // namespace

namespace {
using ui::TModalResult;
}

// ---- volumes ------------------------------------------------------------------
bool TVolumeService::ReadVolumeLabel(const WideString& root, WideString& label) {
  // The default yields an empty label; its result tells only whether the root exists as a folder.
  label.clear();
  return !root.empty() && win::DirectoryExists(root);
}

// With this default DiskNumberFromLabel gives 0 for every path, so no file counts as part of a
// disk set until another service is installed.
bool TVolumeService::IsRemovableDrive(const WideString& /*root*/) { return false; }

// Stores the bare pointer, so the service must outlive its use or be taken out again with nullptr.
void SetVolumeService(TVolumeService* service) { g_volumes = service; }

TVolumeService& Volumes() {
  static TVolumeService fixedDrives;
  return g_volumes ? *g_volumes : fixedDrives;
}

WideString DriveRoot(const WideString& path) {
  if (path.empty()) return {};
  WideString n = win::NormalizePath(path);
  return n.size() >= 2 && n[1] == u':' ? n.substr(0, 2) + u"\\" : WideString();
}

bool ReadVolumeLabel(const WideString& drive, WideString& label) {
  WideString root = IncludeTrailingBackslash(drive);
  return Volumes().ReadVolumeLabel(root, label);
}

// Gives 0 for "not a numbered disk": the file is missing, the path has no drive letter, the drive
// is not removable, or the label is unreadable or of another form.
int DiskNumberFromLabel(const WideString& path) {
  if (!win::FileExists(path)) return 0;
  WideString root = DriveRoot(path);
  if (root.empty() || !Volumes().IsRemovableDrive(root)) return 0;
  WideString label;
  // The prefix takes the first 8 characters and the number the next three: "PKBACK# 002" gives 2.
  // A shorter label simply compares unequal.
  if (!ReadVolumeLabel(root, label) || label.compare(0, 8, u"PKBACK# ") != 0) return 0;
  int64_t n = 0;
  return TryStrToInt64W(CopyW(label, 9, 3), n) ? int(n) : 0;
}

// Reads the label again after each OK, so a wrong disk just brings the prompt back. There is no
// prompt when the wanted disk is already in, and Cancel is the one way to get false.
bool AskForDisk(const WideString& path, int wanted) {
  while (DiskNumberFromLabel(path) != wanted) {
    WideString msg = Format(
        u"Insert [ Disk %d ] of the Zip file into the floppy drive\nbefore pressing [ OK ] to continue ...", {wanted});
    if (ui::MessageBox(msg, ui::TMsgButtons::OKCancel, ui::TMsgIcon::Information) == TModalResult::Cancel) return false;
  }
  return true;
}

void CenterOnWorkArea(ui::TForm& form) {
  int x, y, w, h;
  ui::Application().WorkArea(x, y, w, h);
  form.CenterOn(x, y, w, h);
}

std::string SharedLibraryFileName(const WideString& dllName) {
  std::string base = U8(dllName);
  size_t dot = base.rfind('.');
  if (dot != std::string::npos) base.erase(dot);
  return "lib" + base + ".so";
}

// ---- TZip ---------------------------------------------------------------------
TZip::TZip(void*) {
  std::memset(&FEoc.Record, 0, sizeof FEoc.Record);
  FEoc.Record.Signature = kEndSignature;
}

// The library is shared, so destroying one TZip unloads it for the others as well; their next
// Extract loads it again.
TZip::~TZip() {
  FileSpecs.clear();
  ClearFileList();
  UnloadUnzDll();
}

void TZip::UnloadUnzDll() {
  if (g_unzDll.handle) dlclose(g_unzDll.handle);
  // Clearing the handle makes LoadUnzDll load afresh instead of reusing function pointers into
  // unmapped code.
  g_unzDll = {};
}

void TZip::ClearFileList() { FEntries.clear(); }

FILE* TZip::OpenArchive() { return std::fopen(win::MapPath(FZipFileName).c_str(), "rb"); }

// Everything of the previous archive is cleared before the new name is checked, so after an
// exception the new name is set but no old entries remain, and OnContentsChanged has not fired.
// The password is cleared too, so it has to be set after the name.
void TZip::SetZipFileName(const WideString& name) {
  Password.clear();
  FOem = false;
  std::memset(&FEoc.Record, 0, sizeof FEoc.Record);
  FEoc.Record.Signature = kEndSignature;
  FEoc.Comment.clear();
  FEoc.Position = -1;
  ClearFileList();
  FZipFileName = name;
  if (!name.empty()) {
    WideString label;
    // The label itself is not used; the call serves to find out whether the drive can be reached.
    if (!ReadVolumeLabel(DriveRoot(name), label)) throw ZipException(u"Unable to access the selected drive!");
    if (!win::FileExists(name)) {
      FILE* f = std::fopen(win::MapPath(name).c_str(), "wb");
      // The zeroed record with its signature is a complete empty archive of 22 bytes. The result
      // of fclose counts as well, because buffered bytes may reach the disk, and fail, only then.
      bool ok = f && std::fwrite(&FEoc.Record, 1, sizeof FEoc.Record, f) == sizeof FEoc.Record;
      if (f && std::fclose(f) != 0) ok = false;
      if (!ok) throw ZipException(Format(u"Unable to create \n\"%s\"", {name}));
    }
    ReadDirectory();
  }
  if (OnContentsChanged) OnContentsChanged(this);
}

// Returns the record's offset and leaves the file positioned on it, which ReadDirectory needs for
// its next read; -1 means not found.
int32_t TZip::FindEndRecord(FILE* f) {
  if (std::fseek(f, 0, SEEK_END) != 0) return -1;
  long size = std::ftell(f);
  if (size < long(sizeof(TEndOfCentralHeader))) return -1;
  uint32_t sig = 0;
  TEndOfCentralHeader tail;
  if (std::fseek(f, size - 22, SEEK_SET) != 0 || !ReadExact(f, &tail, 22)) return -1;
  // Without an archive comment the record is the last 22 bytes: in a file of 1000 bytes it starts
  // at 978. This spares the search below.
  if (tail.Signature == kEndSignature) {
    std::fseek(f, size - 22, SEEK_SET);
    return int32_t(size - 22);
  }
  long len = std::min<long>(size, 65535);
  std::string buf(size_t(len), '\0');
  if (std::fseek(f, size - len, SEEK_SET) != 0 || !ReadExact(f, buf.data(), size_t(len))) return -1;
  // Runs backwards from the last place a whole record fits, so the signature nearest the end wins.
  // In a file of 100000 bytes the window starts at 34465; a record with a 10-byte comment is found
  // at i = 65503, giving 34465 + 65503 = 99968.
  for (long i = len - 22; i >= 0; --i) {
    std::memcpy(&sig, buf.data() + i, 4);
    if (sig == kEndSignature) {
      long pos = size - len + i;
      std::fseek(f, pos, SEEK_SET);
      return int32_t(pos);
    }
  }
  return -1;
}

void TZip::ReadDirectory() {
  ClearFileList();
  if (FZipFileName.empty()) return;
  struct Closer {
    // A reference, because the file is closed and reopened while disks change; the destructor must
    // close whichever one is current, and skip a null.
    FILE*& f;
    ~Closer() {
      if (f) std::fclose(f);
    }
  };
  FILE* f = OpenArchive();
  Closer closer{f};
  if (!f) throw EFOpenError(Format(u"Cannot open file \"%s\". %s", {FZipFileName, SysErrorMessage(errno)}));
  const WideString invalid = Format(u"\"%s\"\nis not a valid Zip file.", {FZipFileName});
  int32_t pos = FindEndRecord(f);
  // A file without an end record may be an earlier disk of a set. If the label gives a disk number
  // the user is asked for the last disk, otherwise the file is invalid. The file is closed before
  // the prompt so the disk can be swapped, and Cancel leaves quietly with no entries.
  while (pos < 0) {
    std::fclose(f);
    f = nullptr;
    int disk = DiskNumberFromLabel(FZipFileName);
    if (disk == 0) throw ZipException(invalid);
    WideString msg = Format(
        u"This is [ Disk %d ] of a multiple disk Zip file.\nInsert the last disk of the Zip file before "
        u"pressing [ OK ] to continue ...",
        {disk});
    if (ui::MessageBox(msg, ui::TMsgButtons::OKCancel, ui::TMsgIcon::Information) == TModalResult::Cancel) return;
    f = OpenArchive();
    if (!f) throw ZipException(invalid);
    pos = FindEndRecord(f);
  }
  FEoc.Position = pos;
  if (!ReadExact(f, &FEoc.Record, 22)) throw ZipException(invalid);
  if (FEoc.Record.ThisDiskNo > 1000 || FEoc.Record.CentralDiskNo > 1000) throw ZipException(invalid);
  FEoc.Comment.assign(FEoc.Record.ZipCommentLen, '\0');
  // A comment cut off by the end of the file is dropped and does not make the archive invalid.
  if (!ReadExact(f, FEoc.Comment.data(), FEoc.Comment.size())) FEoc.Comment.clear();
  if (FEoc.Record.TotalEntries == 0) return;
  if (FEoc.Record.ThisDiskNo != FEoc.Record.CentralDiskNo) {
    // Cancel here leaves the end record filled and the entry list empty without an exception;
    // Extract then returns 0.
    if (!AskForDisk(FZipFileName, FEoc.Record.CentralDiskNo)) return;
    std::fclose(f);
    f = OpenArchive();  // the disk in the drive has changed
    if (!f) throw ZipException(u"Error reading CentralFileHeader.");
  }
  if (!ReadCentralHeaders(f)) {
    // Drops the entries read before the failure, so the list holds either the whole directory or
    // nothing.
    ClearFileList();
    throw ZipException(u"Error reading CentralFileHeader.");
  }
}

WideString TZip::ConvertOemName(const std::string& bytes, bool utf8) const {
  if (utf8) return Utf8ToWide(bytes);  // flag bit 11: the name is UTF-8 whatever the host
  return FOem ? OemToWide(bytes) : AnsiToWide(bytes);
}

// Takes the file by reference because it may close it and open the next disk's. On return it is
// open or null, and ReadDirectory's guard handles both.
bool TZip::ReadCentralHeaders(FILE*& f) {
  const TEndOfCentralHeader& end = FEoc.Record;
  bool multi = end.ThisDiskNo != 0;
  // On a single disk the start is counted back from the end record, so bytes in front of the
  // archive do no harm: a record at 5000 with a directory of 300 bytes gives 4700, even if the
  // stored offset says 4200. In a set the directory may lie on another disk than the record, so
  // the stored offset is used.
  long start = multi ? long(end.CentralOffset) : long(FEoc.Position) - long(end.CentralSize);
  if (start < 0 || std::fseek(f, start, SEEK_SET) != 0) return false;
  for (int i = 0; i < int(end.TotalEntries); ++i) {
    TCentralFileHeader h;
    if (!ReadExact(f, &h, sizeof h)) {
      if (!multi) return false;
      int n = DiskNumberFromLabel(FZipFileName);
      // With ThisDiskNo 2, labels 1 and 2 let reading go on with disk 2 or 3; at label 3 no disk
      // follows, so the directory is incomplete.
      if (n == 0 || n > int(end.ThisDiskNo)) return false;
      std::fclose(f);
      f = nullptr;
      if (!AskForDisk(FZipFileName, n + 1)) return false;
      f = OpenArchive();
      if (!f) return false;
      --i;  // the same entry again, from the next disk's start
      continue;
    }
    if (h.Signature != kCentralSignature) return false;
    // The first header decides for the whole archive, and must do so before the first
    // ConvertOemName call, which reads FOem.
    if (i == 0) FOem = h.HostVersionNo == 0 || h.HostVersionNo == 6 || (h.HostVersionNo == 11 && h.VersionMadeBy == 50);
    auto info = std::make_unique<TFileInfo>();
    TFileInfo* e = info.get();
    // The list takes the entry before its names are read; e stays valid because the object itself
    // does not move. A failure below leaves it half filled, and ReadDirectory then clears the
    // list.
    FEntries.push_back(std::move(info));
    std::string name(h.FileNameLen, '\0'), comment(h.FileComLen, '\0');
    e->ExtraField.assign(h.ExtraLen, '\0');
    // The three variable parts follow the header in this order and all must be consumed, or the
    // next header would be read from the wrong place.
    if (!ReadExact(f, name.data(), name.size()) || !ReadExact(f, e->ExtraField.data(), e->ExtraField.size()) ||
        !ReadExact(f, comment.data(), comment.size()))
      return false;
    bool utf8 = (h.Flag & 0x0800) != 0;
    e->FileName = StringReplaceW(ConvertOemName(name, utf8), u"/", u"\\");
    e->FileComment = ConvertOemName(comment, utf8);
    e->Header = h;
    e->Encrypted = (h.Flag & 1) != 0;
  }
  return true;
}

// Returns false when the library cannot be opened or lacks an export, but throws when it is too
// old. Once it is loaded, a changed DllFolder has no effect until UnloadUnzDll.
bool TZip::LoadUnzDll() {
  if (g_unzDll.handle) return true;
  std::string path;
  // Without a folder dlopen gets a bare name and searches its usual places; a path with a slash is
  // taken as that one file.
  if (!DllFolder.empty()) {
    path = win::MapPath(DllFolder);
    if (path.empty() || path.back() != '/') path += '/';
  }
  path += SharedLibraryFileName(u"UnzDll.dll");
  // RTLD_NOW makes unresolved symbols fail here instead of in the middle of an extraction.
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) return false;
  auto exec = reinterpret_cast<UnzDllExecFunc>(dlsym(h, "UnzDllExec"));
  auto version = reinterpret_cast<GetUnzDllVersionFunc>(dlsym(h, "GetUnzDllVersion"));
  if (!exec || !version) {
    dlclose(h);
    return false;
  }
  if (uint32_t(version()) < UNZ_VERSION) {
    dlclose(h);
    throw ZipException(u"Error - invalid version of ZipDll.dll or UnzDll.dll");
  }
  g_unzDll = {h, exec, version};
  return true;
}

namespace {
// The library holds a plain function pointer, so the object travels in Caller, which FillUnzParams
// sets to this.
int32_t UnzCallbackEntry(UnzCallbackRecord* rec) { return static_cast<TZip*>(rec->Caller)->UnzCallBack(*rec); }
}  // namespace

// Sets the options and the callback. Names, password and file specs stay null from the memset
// until Extract points them at its own strings.
void TZip::FillUnzParams(UnzParams& p) {
  std::memset(&p, 0, sizeof p);
  const uint32_t o = ExtractOptions;
  auto flag = [](bool b) -> intptr_t { return b ? -1 : 0; };
  p.Caller = this;
  p.Version = UNZ_VERSION;
  p.Callback = &UnzCallbackEntry;
  // Update wins over the other modes: eoTest with eoUpdate gives TestOnly 0 and Update -1, and
  // eoFreshen with eoUpdate counts as update alone.
  p.TestOnly = flag((o & eoTest) && !(o & (eoUpdate | eoFreshen)));
  p.Messages = -1;
  p.Update = flag(o & eoUpdate);
  p.Freshen = flag((o & eoFreshen) && !(o & eoUpdate));
  p.Directories = flag(o & eoDirNames);
  p.AllFiles = flag(!(o & (eoUpdate | eoFreshen | eoTest)));
  p.RecordKind = 3;
  p.Terminator = 7;
}

void TZip::ShowDialog(bool show) {
  if (!ShowProgressDialog || !FDialog) return;
  if (show) FDialog->Show();
  else FDialog->Hide();
}

// Returns the library's count of files done. An empty archive, a multiple disk archive or a
// missing target folder gives 0, the last two after a message; failures to load or start throw.
int32_t TZip::Extract() {
  FCancel = false;
  // Clears the specs on every way out, exceptions included, so the caller has to fill FileSpecs
  // again before each call.
  struct SpecsClearer {
    std::vector<WideString>& specs;
    ~SpecsClearer() { specs.clear(); }
  } specsClearer{FileSpecs};
  if (FEntries.empty()) return 0;
  if (FEoc.Record.ThisDiskNo != 0) {
    ui::MessageBox(
        u"Cannot Add, Delete or Extract from a multiple disk Zip file...\nMerge this Zip file onto the hard "
        u"disk before retrying.",
        ui::TMsgButtons::OK, ui::TMsgIcon::Information);
    return 0;
  }
  if (!ExtractDir.empty() && !win::DirectoryExists(ExtractDir)) {
    ui::MessageBox(Format(u"Unable to extract files to:\n\"%s\"\nThis folder does not exist.", {ExtractDir}),
                   ui::TMsgButtons::OK, ui::TMsgIcon::Information);
    return 0;
  }
  if (!LoadUnzDll()) throw ZipException(u"Unable to load \"UnzDll.dll\".");

  WideString target = !ExtractDir.empty() ? IncludeTrailingBackslash(ExtractDir) : ExtractFilePath(FZipFileName);
  if (target.empty()) target = IncludeTrailingBackslash(win::CurrentFolder());
  // The library gets full paths: the current folder changes below, and a
  // relative folder would then be taken from the new one.
  std::string archive = WideToAnsi(win::NormalizePath(FZipFileName));
  target = IncludeTrailingBackslash(win::NormalizePath(target));
  std::string folder = WideToAnsi(target);
  if (::chdir(win::MapPath(target).c_str()) != 0) {
    EInOutError e(Format(u"I/O error %d", {errno}));
    e.ErrorCode = errno;
    throw e;
  }

  UnzParams params;
  FillUnzParams(params);
  std::string password = WideToAnsi(Password);
  std::vector<std::string> specs;
  for (auto& s : FileSpecs) specs.push_back(WideToAnsi(s));
  std::vector<UnzFileSpec> specArray(specs.size());
  // Pointers are taken only after specs is complete, since a growing vector moves its strings and
  // would leave earlier pointers dangling.
  for (size_t i = 0; i < specs.size(); ++i) {
    std::memset(&specArray[i], 0, sizeof specArray[i]);
    specArray[i].Spec = specs[i].c_str();
  }
  params.ZipFileName = archive.c_str();
  params.ExtractDir = folder.c_str();
  params.Password = password.empty() ? nullptr : password.c_str();
  params.SpecCount = intptr_t(specs.size());
  params.FileSpecs = specArray.empty() ? nullptr : specArray.data();

  // Removes the dialog and closes the trace even if an exception passes through; the callbacks
  // test both for null.
  struct Releaser {
    TZip& z;
    ~Releaser() {
      z.FDialog.reset();
      if (z.FTrace) std::fclose(z.FTrace);
      z.FTrace = nullptr;
    }
  } releaser{*this};
  // The trace lies beside the program and is overwritten by each run. If it cannot be opened,
  // FTrace stays null and the messages are dropped.
  if (TraceMessages) FTrace = std::fopen(win::MapPath(ChangeFileExt(win::ModuleFileName(), u".trace")).c_str(), "wb");
  int32_t n;
  if (ShowProgressDialog) {
    FDialog = std::make_unique<TProgressForm>(*this);
    FDialog->Show();
    // Lets the dialog paint before the blocking call; from then on messages are handled only
    // inside callbacks.
    ui::Application().ProcessMessages();
  }
  n = g_unzDll.exec(&params);
  // A cancelled run is not negative: the library returns the count reached so far, and Cancelled()
  // tells the difference.
  if (n < 0) throw ERangeError(u"Range check error");
  return n;
}

int32_t TZip::UnzCallBack(UnzCallbackRecord& rec) {
  if (!FCancel) {
    // Copied first because some cases write their answer into rec.Number.
    const int32_t number = int32_t(rec.Number);
    rec.Text[UNZ_TEXT_SIZE - 1] = 0;
    const std::string raw(rec.Text, strnlen(rec.Text, UNZ_TEXT_SIZE));
    const WideString text = AnsiToWide(raw);
    switch (rec.Action) {
      case UNZ_ACTION_BEGIN_FILE:
        FCurrentFile = text;
        if (OnVurlBeginFileEvent) OnVurlBeginFileEvent(this, FCurrentFile, number, FTotalFiles, FTotalBytes);
        if (ShowProgressDialog && FDialog) FDialog->SetText(FCurrentFile);
        break;
      case UNZ_ACTION_PROGRESS:
        FBytesDone += number;
        if (OnVurlProgressEvent) OnVurlProgressEvent(this, FCurrentFile, number, FTotalBytes);
        // With a total of 131070 bytes the scale is 0.5, so after 65535 bytes the bar stands at
        // 32767. The event above gets the size of this chunk, not the running sum.
        if (ShowProgressDialog && FDialog) FDialog->SetPosition(int(float(FBytesDone) * FProgressScale));
        break;
      case UNZ_ACTION_END_BATCH:
        if (OnVurlEndBatchEvent) OnVurlEndBatchEvent(this, FSkipped, FTotalFiles, FTotalBytes);
        ShowDialog(false);
        break;
      case UNZ_ACTION_MESSAGE:
        if (FTrace && !raw.empty()) {
          std::fwrite(raw.data(), 1, raw.size(), FTrace);
          std::fwrite("\r\n", 1, 2, FTrace);
        }
        break;
      case UNZ_ACTION_TOTAL_FILES:
        FTotalFiles = number;
        break;
      case UNZ_ACTION_TOTAL_BYTES:
        FTotalBytes = number;
        // The totals open a batch, so the running counters start again here, before the first
        // progress record.
        FBytesDone = 0;
        FSkipped = 0;
        FProgressScale = FTotalBytes == 0 ? 1.0f : 65535.0f / float(FTotalBytes);
        if (ShowProgressDialog && FDialog) FDialog->SetMax(65535);
        break;
      case UNZ_ACTION_PASSWORD: {
        ShowDialog(false);
        // The library sends 3 when it has no password yet, and 2 or less once one has failed,
        // which selects the wording.
        WideString prompt = number == 3 ? Format(u"A new password is required for \"%s\"", {text})
                                        : WideString(u"Password is invalid, please retry ...");
        WideString answer = ui::InputBox(ui::Application().Title, prompt, u"");
        if (!answer.empty()) {
          // The record holds 511 bytes and the terminating zero; a longer answer is cut there.
          std::string a = WideToAnsi(answer).substr(0, UNZ_TEXT_SIZE - 1);
          std::memset(rec.Text, 0, UNZ_TEXT_SIZE);
          std::memcpy(rec.Text, a.data(), a.size());
          rec.Flag = 1;
          if (number > 0) rec.Number = number - 1;
        } else {
          if (ui::MessageBox(u"No password was entered so the file will not be extracted...\nDo you wish to "
                             u"continue extracting other files?",
                             ui::TMsgButtons::YesNo, ui::TMsgIcon::Question) != TModalResult::Yes)
            FCancel = true;
          // Flag 0 makes the library skip this file; the other files go on only if the user chose
          // Yes.
          rec.Flag = 0;
          rec.Number = 0;
        }
        if (!FCancel) ShowDialog(true);
        break;
      }
      case UNZ_ACTION_CRC_ERROR: {
        ShowDialog(false);
        TModalResult r =
            ui::MessageBox(Format(u"\"%s\" may be corrupted (CRC error).\nExtract this file anyway? ...", {text}),
                           ui::TMsgButtons::YesNoCancel, ui::TMsgIcon::Question, 1);
        if (r == TModalResult::Yes) rec.Flag = 1;
        else if (r == TModalResult::No) rec.Flag = 0;
        else FCancel = true;
        if (!FCancel) ShowDialog(true);
        break;
      }
      case UNZ_ACTION_FILE_EXISTS: {
        const uint32_t o = ExtractOptions;
        // The answer goes into Number, 1 to overwrite and 0 to keep. With none of the three
        // options set the file is overwritten; with update or freshen, only if bit 0 of Flag says
        // the file on disk is older; otherwise the user decides.
        if (!(o & (eoUpdate | eoFreshen | eoAskOverwrite))) {
          rec.Number = 1;
        } else if (o & (eoUpdate | eoFreshen)) {
          rec.Number = rec.Flag & 1;
        } else {
          ShowDialog(false);
          TModalResult r =
              (rec.Flag & 1)
                  ? ui::MessageBox(Format(u"\"%s\" is older than the zipped file.\nOverwrite this file? ...", {text}),
                                   ui::TMsgButtons::YesNoCancel, ui::TMsgIcon::Information)
                  : ui::MessageBox(Format(u"\"%s\" is the same age or newer than the zipped file.\nDo you really "
                                          u"want to overwrite this file? ...",
                                          {text}),
                                   ui::TMsgButtons::YesNoCancel, ui::TMsgIcon::Error, 1);
          if (r == TModalResult::Yes) rec.Number = 1;
          else if (r == TModalResult::No) rec.Number = 0;
          else {
            rec.Number = 0;
            FCancel = true;
          }
        }
        break;
      }
      case UNZ_ACTION_SKIPPED:
        ++FSkipped;
        break;
      default:
        break;
    }
  }
  // The answer is fixed before messages are pumped, so a Cancel click handled in this pump stops
  // the library at the next callback.
  int32_t result = FCancel ? -1 : 0;
  ui::Application().ProcessMessages();
  return result;
}
