// TZip: reads a zip archive's end record and central directory itself and
// extracts its files through the unzip library "UnzDll.dll", answering the
// library's callbacks and showing a progress dialog meanwhile.
//
// The directory reader stays hand-written rather than libzip's: it searches
// the end record in the last 65535 bytes only, asks for the disks of a
// multi-disk archive, keeps the 46 header bytes of each entry and converts
// names from the OEM page by the first header's host system, and it fails
// with its own messages at its own steps; libzip does none of these.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "import_tool/unzdll/UnzDll.h"
#include "platform/win/Exceptions.h"
#include "platform/win/Text.h"

DECLARE_EXCEPTION(ZipException, Exception)
DECLARE_EXCEPTION(ERangeError, Exception)

class TProgressForm;

#pragma pack(push, 1)
// The central directory file header as stored (46 bytes).
struct TCentralFileHeader {
  uint32_t Signature;
  uint8_t VersionMadeBy;
  uint8_t HostVersionNo;
  uint16_t VersionNeeded;
  uint16_t Flag;
  uint16_t CompressionMethod;
  uint16_t ModifTime;
  uint16_t ModifDate;
  uint32_t CRC32;
  uint32_t ComprSize;
  uint32_t UncomprSize;
  uint16_t FileNameLen;
  uint16_t ExtraLen;
  uint16_t FileComLen;
  uint16_t DiskStart;
  uint16_t IntFileAtt;
  uint32_t ExtFileAtt;
  uint32_t RelOffLocal;
};
// The end of central directory record as stored (22 bytes).
struct TEndOfCentralHeader {
  uint32_t Signature;
  uint16_t ThisDiskNo;
  uint16_t CentralDiskNo;
  uint16_t CentralEntriesThisDisk;
  uint16_t TotalEntries;
  uint32_t CentralSize;
  uint32_t CentralOffset;
  uint16_t ZipCommentLen;
};
#pragma pack(pop)
static_assert(sizeof(TCentralFileHeader) == 46);
static_assert(sizeof(TEndOfCentralHeader) == 22);

constexpr uint32_t kCentralSignature = 0x02014B50;
constexpr uint32_t kEndSignature = 0x06054B50;

struct TFileInfo {
  TCentralFileHeader Header;
  bool Encrypted = false;
  WideString FileName;     // converted, "\" separated
  std::string ExtraField;  // raw bytes
  WideString FileComment;
};

struct TEOCHInfo {
  TEndOfCentralHeader Record;
  std::string Comment;  // raw bytes, unconverted
  int32_t Position = -1;
};

// Extraction options: bit numbers of TZip::ExtractOptions.
enum TExtractOption : uint32_t {
  eoUpdate = 1u << 0,   // overwrite older files only
  eoFreshen = 1u << 1,  // only files that exist already
  eoTest = 1u << 2,     // test, write nothing
  eoAskOverwrite = 1u << 3,
  eoDirNames = 1u << 4,  // keep the entries' folders
};

// Drive facts, a platform service so tests can stand in removable disks.
class TVolumeService {
 public:
  virtual ~TVolumeService() = default;
  // Label of the drive whose root is Root ("C:\"); false when it cannot be read.
  virtual bool ReadVolumeLabel(const WideString& root, WideString& label);
  virtual bool IsRemovableDrive(const WideString& root);
};
void SetVolumeService(TVolumeService* service);  // nullptr restores the default
TVolumeService& Volumes();

// The drive root of a path ("C:\"); an empty path gives an empty root.
WideString DriveRoot(const WideString& path);
bool ReadVolumeLabel(const WideString& drive, WideString& label);
int DiskNumberFromLabel(const WideString& path);
bool AskForDisk(const WideString& path, int wanted);
namespace ui {
class TForm;
}
// Centres a window in the desktop work area, keeping its size.
void CenterOnWorkArea(ui::TForm& form);

// Where the program looks for a shared library named as on Windows:
// "UnzDll.dll" is libUnzDll.so.
std::string SharedLibraryFileName(const WideString& dllName);

using TProgressEvent =
    std::function<void(void* sender, const WideString& fileName, int32_t bytesDone, int32_t totalBytes)>;
using TVurlBeginFileEvent = std::function<void(void* sender, const WideString& fileName, int32_t fileSize,
                                               int32_t batchCount, int32_t totalBytesInBatch)>;
using TVurlEndBatchEvent =
    std::function<void(void* sender, int32_t skippedCount, int32_t batchCount, int32_t totalBytesInBatch)>;
using TNotifyEvent = std::function<void(void* sender)>;

class TZip {
 public:
  explicit TZip(void* owner = nullptr);
  ~TZip();
  TZip(const TZip&) = delete;
  TZip& operator=(const TZip&) = delete;

  void SetZipFileName(const WideString& name);
  const WideString& ZipFileName() const { return FZipFileName; }
  int32_t Extract();

  WideString Password;
  WideString DllFolder;
  WideString ExtractDir;
  std::vector<WideString> FileSpecs;
  uint32_t ExtractOptions = eoUpdate;
  bool TraceMessages = false;
  bool ShowProgressDialog = true;

  TVurlBeginFileEvent OnVurlBeginFileEvent;
  TProgressEvent OnVurlProgressEvent;
  TVurlEndBatchEvent OnVurlEndBatchEvent;
  TProgressEvent OnMergeProgress;  // never fired here
  TProgressEvent OnSpanProgress;   // never fired here
  TNotifyEvent OnContentsChanged;

  const std::vector<std::unique_ptr<TFileInfo>>& Entries() const { return FEntries; }
  const TEOCHInfo& EndRecord() const { return FEoc; }
  bool OemNames() const { return FOem; }
  bool Cancelled() const { return FCancel; }
  void Cancel() { FCancel = true; }
  TProgressForm* ProgressDialog() const { return FDialog.get(); }
  // The callback's answer to one record (-1 stops the library, 0 goes on).
  int32_t UnzCallBack(UnzCallbackRecord& rec);
  // Unloads the process-wide library.
  static void UnloadUnzDll();

 private:
  bool LoadUnzDll();
  void ReadDirectory();
  int32_t FindEndRecord(FILE* f);
  bool ReadCentralHeaders(FILE*& f);
  void ClearFileList();
  void FillUnzParams(UnzParams& p);
  WideString ConvertOemName(const std::string& bytes, bool utf8) const;
  FILE* OpenArchive();
  void ShowDialog(bool show);

  WideString FZipFileName;
  bool FOem = false;
  std::vector<std::unique_ptr<TFileInfo>> FEntries;
  TEOCHInfo FEoc;
  bool FCancel = false;
  WideString FCurrentFile;
  int32_t FTotalFiles = 0, FTotalBytes = 0, FBytesDone = 0, FSkipped = 0;
  float FProgressScale = 1.0f;
  std::unique_ptr<TProgressForm> FDialog;
  FILE* FTrace = nullptr;
};
