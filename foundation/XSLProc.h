// TXSLProc: one compiled XSL stylesheet, the list of the files it was built
// from with their write times, and the transformation of a cursor's node or
// document into text.
//
// The four IXSLProc operations hold the object's lock for their whole run,
// so one processor may be shared by several threads.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "platform/com/AutoObject.h"
#include "platform/com/StdXML.h"
#include "platform/win/Kernel.h"
#include "platform/win/Text.h"
#include "platform/win/WideStrings.h"
#include "platform/xml/Dom.h"

namespace xml {
class Stylesheet;
}

// The plain side of a processor: its stylesheet files. Exceptions pass.
struct IXSLProcFiles : virtual IUnknown {
  static constexpr TGUID IID = GUIDOf("{7A418B61-CA20-42C8-B34A-9911B33BD57D}");
  static constexpr const char* InterfaceName = "IXSLProcFiles";
  using ParentInterface = IUnknown;
  // The object's own list: one item per file, the path with its last-write
  // time as the item's value. The caller must not free or change it.
  virtual TWideStrings* GetFiles() = 0;

 protected:
  ~IXSLProcFiles() = default;
};

// The plain side of a processor for a caller that takes the text as UTF-8
// bytes: ProcessUtf8 is IXSLProc.Process with its text in UTF-8 (the same
// characters, the same failures). Exceptions pass.
struct IXSLProcUtf8 : virtual IUnknown {
  static constexpr TGUID IID = GUIDOf("{08460FF3-A29E-4ECA-B5B7-CEEF71C9068C}");
  static constexpr const char* InterfaceName = "IXSLProcUtf8";
  using ParentInterface = IUnknown;
  virtual std::string ProcessUtf8(IXMLCursor* Cursor) = 0;

 protected:
  ~IXSLProcUtf8() = default;
};

// Whether IsUpToDate looks at the files at all (the administration module
// switches it).
extern std::atomic<bool> CheckFileAge;

class TXSLProc : public TAutoIntfObject<DualImpl<IXSLProc>, IXSLProcFiles, IXSLProcUtf8> {
 public:
  TXSLProc();
  ~TXSLProc() override;

  // IsUpToDate: whether every recorded file still has its recorded write time.
  // Load: loads and compiles a stylesheet file and records it and the files its
  // xsl:import and xsl:include elements reach.
  // Process: the cursor's current node (below the root element) or its whole
  // document, transformed. Empty text for no cursor.
  // LoadXML: compiles stylesheet text; no file is recorded.
  TAVRIK_OVERRIDES(TAVRIK_IXSLPROC)

  TWideStrings* GetFiles() override { return FFiles.get(); }
  std::string ProcessUtf8(IXMLCursor* Cursor) override;
  const WideString& FileName() const { return FFileName; }

 private:
  void ProcessImports(const xml::DocumentPtr& doc);
  // The transformation's text in UTF-8 with the META of a UTF-16 text
  // removed; Found says whether it was there (found in UTF-8 only, as its
  // bytes are ASCII).
  std::string Transform(IXMLCursor* Cursor, bool& Found);

  TCriticalSection FLock;
  WideString FFileName;
  std::unique_ptr<TWideStrings> FFiles;
  std::shared_ptr<xml::Stylesheet> FTemplate;
};
