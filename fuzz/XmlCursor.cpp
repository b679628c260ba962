// XML documents loaded through the cursor, from text and from a file (whose
// bytes declare their own encoding), then walked, selected and written.
#include <fstream>

#include "foundation/XMLCursor.h"
#include "fuzz/FuzzTarget.h"

namespace {

void Walk(const TComPtr<IXMLCursor>& cursor, int depth) {
  for (cursor->First(); !cursor->GetEOF(); cursor->Next()) {
    (void)cursor->GetName();
    (void)cursor->GetValue(u".");
    (void)cursor->GetValue(u"@*");
    if (depth < 8) Walk(cursor->Select(u"*"), depth + 1);
  }
}

}  // namespace

TAVRIK_FUZZ_TARGET(XmlCursor) {
  fuzz::Input in(Data, Size);
  const uint8_t mode = in.Byte();
  const std::string bytes = in.Rest();
  TComPtr<IXMLCursor> cursor = MakeCom<TXMLCursor>();
  if (mode & 1) {
    const std::string file = fuzz::ScratchFolder() + "/input.xml";
    {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out.write(bytes.data(), std::streamsize(bytes.size()));
    }
    cursor->Load(Utf8ToWide(file));
  } else {
    cursor->LoadXML((mode & 2) ? Utf8ToWide(bytes) : AnsiToWide(bytes));
  }
  (void)cursor->GetXML();
  (void)cursor->PrettyXML();
  TComPtr<IXMLCursor> root = cursor->GetRootCursor();
  if (root) {
    (void)root->GetNodeXML();
    Walk(root->Select(u"/*"), 0);
    Walk(root->Select(u"//*[position() < 50]"), 7);
  }
}
