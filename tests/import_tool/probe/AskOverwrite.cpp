// Extracts an archive with TZip asking before it overwrites a file, on the
// display DISPLAY names, so a test can answer the question with the keys.
//
//   ask_overwrite_probe ARCHIVE FOLDER DLLFOLDER
//
// Exit status: 10 + the number of files extracted; 9 when the extraction
// was cancelled; 2 for wrong arguments, 3 without a display, 4 when the
// extraction failed.
#include "import_tool/Zip.h"
#include "platform/ui/Application.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  ui::Application().Title = u"AskOverwrite";
  if (!ui::Application().HasDisplay()) return 3;
  TZip zip;
  zip.DllFolder = W(argv[3]);
  zip.ShowProgressDialog = false;
  zip.SetZipFileName(W(argv[1]));
  zip.ExtractDir = W(argv[2]);
  zip.ExtractOptions = eoAskOverwrite;
  try {
    const int32_t extracted = zip.Extract();
    return extracted < 0 ? 9 : 10 + extracted;
  } catch (const std::exception&) {
    return 4;
  }
}
