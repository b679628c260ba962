/*
 * Compiles a stylesheet from a file or from text and runs it over a cursor's node, giving the
 * result as UTF-16 or UTF-8. Loading fills the shared state: the file name, the list of files with
 * their write times, and the compiled template. The up-to-date check later compares that list with
 * the disk. Both output forms go through Transform, which takes no lock itself and counts on its
 * caller holding FLock. Transform may call Load, so the same thread must be able to enter FLock
 * twice.
 */
#include "foundation/XSLProc.h"

#include <string.h>

#include "foundation/Errors.h"
#include "foundation/Files.h"
#include "foundation/Stats.h"
#include "foundation/XMLCursor.h"
#include "platform/win/Exceptions.h"
#include "platform/win/Format.h"
#include "platform/xml/Xslt.h"

std::atomic<bool> CheckFileAge{true};

namespace {

// What the platform writes into HTML output made as UTF-16 text.
constexpr std::u16string_view kUtf16Meta = u"<META http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-16\">";
// Must spell the same text as kUtf16Meta: a match on these bytes promises the callers that their
// UTF-16 search will succeed.
constexpr std::string_view kUtf16Meta8 = "<META http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-16\">";

// The folder part of a stylesheet path: up to and including the last "\" or ":".
WideString FolderOf(const WideString& path) {
  // "C:\xsl\main.xsl" gives "C:\xsl\"; a bare "main.xsl" gives an empty folder, which leaves a
  // relative href as written.
  size_t i = path.find_last_of(u"\\:");
  return i == WideString::npos ? WideString() : path.substr(0, i + 1);
}

TTypeLibPtr ProcTypeLib() {
  return AddFailureContext([&] { return LoadCursorTypeLib(); }, [] { ReRaiseCurrentWithContext(u"TXSLProc.Create"); });
}

}  // namespace

TXSLProc::TXSLProc() : TAutoIntfObject(ProcTypeLib(), IXSLProc::IID), FFiles(std::make_unique<TWideStrings>()) {}

TXSLProc::~TXSLProc() = default;

bool TXSLProc::IsUpToDate() {
  TLock lock(FLock);
  auto work = [&] {
    if (!CheckFileAge.load(std::memory_order_relaxed)) return true;
    // The first file whose time differs settles the answer. After LoadXML the list is empty, so
    // the answer is true.
    for (int i = 0; i < FFiles->Count(); ++i)
      if (GetCheckedFileAge(FFiles->Get(i)) != FFiles->GetItemValue(i)) return false;
    return true;
  };
  return AddFailureContext(work, [&] { RaiseCurrentAs(u"TXSLProc.IsUpToDate - FileName=" + FFileName + u"\r\n"); });
}

void TXSLProc::Load(const WideString& fileName) {
  TLock lock(FLock);
  auto work = [&] {
    // Set before anything can fail, because the failure text names it and ProcessImports takes the
    // folder from it.
    FFileName = fileName;
    FFiles->Clear();
    xml::DocumentPtr doc = CoFreeThreadedDOMDocument();
    int64_t start = XMLStatsActive ? QueryPerformanceCounter() : 0;
    xml::ParseError error;
    bool ok = doc->Load(fileName, error);
    // Booked before the result is checked, so failed loads are timed too.
    BookXMLDocumentTiming(start);
    if (!ok) throw Exception(xml::ParseErrorMessage(error));
    if (!doc->DocumentElement()) throw Exception(Format(u"XSL document '%s' is empty.", {fileName}));
    // Recorded before the imports are walked, so an import leading back to this path is skipped.
    FFiles->AddWithValue(fileName, GetFileAge(fileName));
    ProcessImports(doc);
    FTemplate = xml::Stylesheet::FromFile(fileName);
  };
  AddFailureContext(work, [&] { RaiseCurrentAs(u"TXSLProc.Load - " + FFileName + u"\r\n"); });
}

void TXSLProc::ProcessImports(const xml::DocumentPtr& doc) {
  // Declared outside the lambda so that the failure text can name the import being worked on.
  WideString path;
  auto work = [&] {
    xml::Node root = doc->DocumentElement();
    for (xml::Node child = root ? root.FirstChild() : xml::Node(); child; child = child.NextSibling()) {
      WideString name = child.Name();
      if (name != u"xsl:import" && name != u"xsl:include") continue;
      xml::Node href = xml::SelectSingleNode(child, u"@href");
      if (!href) throw Exception(u"href attribute missing on xsl:import/xsl:include");
      path = href.Text();
      if (path.empty()) throw Exception(u"href attribute empty on xsl:import / xsl:include");
      if (path[0] != u'/') path = FolderOf(FFileName) + path;
      // Done before the lookup, so "inc/a.xsl" and "inc\a.xsl" share one entry in the list.
      for (char16_t& c : path)
        if (c == u'/') c = u'\\';
      if (FFiles->IndexOf(path) >= 0) continue;
      xml::DocumentPtr imported = CoFreeThreadedDOMDocument();
      xml::ParseError ignored;
      imported->Load(path, ignored);  // an unreadable file shows as a document without root
      if (!imported->DocumentElement()) throw Exception(Format(u"XSL document '%s' is empty.", {path}));
      // Must precede the recursion: two files that import each other would otherwise recurse
      // without end.
      FFiles->AddWithValue(path, GetFileAge(path));
      ProcessImports(imported);
    }
  };
  AddFailureContext(work,
                    [&] { RaiseCurrentAs(u"TXSLProc.Load.ProcessImports - XSL processing - " + path + u"\r\n"); });
}

void TXSLProc::LoadXML(const WideString& xsl) {
  TLock lock(FLock);
  auto work = [&] {
    FFileName.clear();
    FFiles->Clear();
    xml::DocumentPtr doc = CoFreeThreadedDOMDocument();
    xml::ParseError error;
    if (!doc->LoadXML(xsl, error)) throw Exception(xml::ParseErrorMessage(error));
    if (!doc->DocumentElement()) throw Exception(u"XSL document is empty.");
    FTemplate = xml::Stylesheet::FromText(xsl);
  };
  AddFailureContext(work, [] { RaiseCurrentAs(u"TXSLProc.LoadXML - "); });
}

// The META is still in the returned text; found tells the caller to take it out.
std::string TXSLProc::Transform(IXMLCursor* cursor, bool& found) {
  found = false;
  if (!FTemplate) Load(FFileName);
  TComPtr<IXMLCursorNodes> nodes;
  if (!Supports(cursor, nodes)) return {};
  xml::Node node = nodes->GetNode();
  if (!node) throw Exception(u"The cursor has no current node.");
  xml::Node parent = node.Parent();
  xml::Node input = node;
  // The root element's parent is the document node, which has no parent, so the whole document is
  // used. A child of the root has a grandparent and is transformed alone.
  if (!parent || !parent.Parent()) {
    // The root element or another top-level node: the whole document.
    TComPtr<IXMLDOMHandle> handle;
    if (!Supports(cursor->GetDocument(), handle) || !handle->GetDOMDocument())
      throw Exception(u"The cursor has no document.");
    input = handle->GetDOMDocument()->DocumentNode();
  }
  std::string text = FTemplate->TransformToUtf8(input);
  // (memmem: a page has a "<" in every few bytes, where a find would stop.)
  found = ::memmem(text.data(), text.size(), kUtf16Meta8.data(), kUtf16Meta8.size()) != nullptr;
  return text;
}

WideString TXSLProc::Process(IXMLCursor* cursor) {
  if (!cursor) return {};
  TLock lock(FLock);
  auto work = [&]() -> WideString {
    bool found;
    WideString text = Utf8ToWide(Transform(cursor, found));
    // Only the first META goes. Without the test on found, a failed search would pass npos to
    // erase, which throws.
    if (found) text.erase(text.find(kUtf16Meta), kUtf16Meta.size());
    return text;
  };
  return AddFailureContext(work,
                           [&] { RaiseCurrentAs(u"TXSLProc.Process - XSL processing - " + FFileName + u"\r\n"); });
}

std::string TXSLProc::ProcessUtf8(IXMLCursor* cursor) {
  if (!cursor) return {};
  TLock lock(FLock);
  auto work = [&]() -> std::string {
    bool found;
    std::string text = Transform(cursor, found);
    // Without the META the bytes go out as they came, sparing the round trip through UTF-16.
    if (!found) return text;
    // Taken out where Process takes it out, of the text as UTF-16.
    WideString wide = Utf8ToWide(text);
    wide.erase(wide.find(kUtf16Meta), kUtf16Meta.size());
    return WideToUtf8(wide);
  };
  return AddFailureContext(work,
                           [&] { RaiseCurrentAs(u"TXSLProc.Process - XSL processing - " + FFileName + u"\r\n"); });
}
