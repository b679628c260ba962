// Zip archives: the end record and central directory read by the import
// tool, then every entry tested by the unzip library (local headers, data,
// checksums), writing nothing.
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
  static const bool once = (ui::SetDialogService(&refusals), unsetenv("DISPLAY"), true);
  (void)once;
  const std::string folder = fuzz::ScratchFolder();
  const std::string file = folder + "/input.zip";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(Data), std::streamsize(Size));
  }
  TZip zip;
  zip.ShowProgressDialog = false;
  const WideString program = win::ModuleFileName();
  zip.DllFolder = program.substr(0, program.find_last_of(u"\\/") + 1);  // libUnzDll.so is beside it
  zip.ExtractOptions = eoTest;
  zip.SetZipFileName(Utf8ToWide(file));
  zip.ExtractDir = Utf8ToWide(folder);
  (void)zip.Extract();
}
