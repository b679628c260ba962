// Zip archives: the end record and central directory read by the import
// tool, then every entry tested by the unzip library (local headers, data,
// checksums), writing nothing.
#include <dlfcn.h>

#include <fstream>

#include "fuzz/FuzzTarget.h"
#include "import_tool/Zip.h"
#include "platform/ui/Dialogs.h"
#include "platform/win/Paths.h"

namespace {

// Every question is answered No (or Cancel), every password prompt is left empty.
struct Refusals : ui::TDialogService {
  ui::TModalResult MessageBox(const ui::TMessageRequest& request) override {
    return request.Buttons == ui::TMsgButtons::YesNo ? ui::TModalResult::No : ui::TModalResult::Cancel;
  }
  bool InputQuery(const WideString&, const WideString&, WideString&) override { return false; }
};

}  // namespace

TAVRIK_FUZZ_TARGET(ZipArchive) {
  static Refusals refusals;
  [[maybe_unused]] static const bool once = (ui::SetDialogService(&refusals), unsetenv("DISPLAY"), true);
  const std::string folder = fuzz::ScratchFolder();
  const std::string file = folder + "/input.zip";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(Data), std::streamsize(Size));
  }
  // libUnzDll.so is beside the program. Each TZip unloads it at its end; it
  // stays mapped all the same, since the fuzzer's coverage counters of a
  // library must outlive the run.
  static const WideString dllFolder = [] {
    const WideString program = win::ModuleFileName();
    WideString folder = program.substr(0, program.find_last_of(u"\\/") + 1);
    dlopen((win::MapPath(folder) + "/libUnzDll.so").c_str(), RTLD_NOW | RTLD_NODELETE);
    return folder;
  }();
  TZip zip;
  zip.ShowProgressDialog = false;
  zip.DllFolder = dllFolder;
  zip.ExtractOptions = eoTest;
  zip.SetZipFileName(Utf8ToWide(file));
  zip.ExtractDir = Utf8ToWide(folder);
  (void)zip.Extract();
}
