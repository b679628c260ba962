// What the document and file instructions share: variable expansion of
// their properties, the confinement of file paths built from request
// values, the lock of the XML cache and the loading of XML files through
// that cache.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/com/StdXML.h"
#include "platform/win/Text.h"

class TXMLInstruction;
class TXMLDocument;

namespace gram {

// Text with its "{$name}" references expanded as the application expands
// them (the collection's ExpandVariables), else against the context.
WideString ExpandText(TXMLInstruction& instruction, const WideString& text, IXMLContext* context);
// The same for an XPath: a referenced value that came from the client must
// be a plain token.
WideString ExpandXPath(TXMLInstruction& instruction, const WideString& text, IXMLContext* context);

// The folders in which a file path built from variables may lie: the
// application's root and data folders; the gram's folder when the
// application names neither.
std::vector<WideString> AllowedFileFolders(TXMLInstruction& instruction);
// When FileName holds variable references, Path must lie inside one of the
// allowed folders; otherwise fails with Method + " - Name=" + name +
// " - The file " + Path + " lies outside the application's folders".
void CheckFilePath(TXMLInstruction& instruction, const WideString& method, const WideString& fileName,
                   const WideString& path);

// The one lock of the XML cache maps: every lookup and store, and every
// use of a cached document, is made under it, since the map may be shared
// by all collections.
std::recursive_mutex& XMLCacheLock();

// True when the cursor's document has no root element.
bool IsEmptyDocument(IXMLCursor* document);

// The parsed file, through the XML cache when Cache is given: a cached
// document serves while the file keeps the age stored with it; a new load
// is stored with the file's age. With ProcessImports the Import elements
// are expanded (the loader is handed to Keep when given). A missing file
// gives a new empty document when MissingIsEmpty, else the load fails.
// "XML document is empty." when the file has no root element. The caller
// holds XMLCacheLock.
TComPtr<IXMLCursor> LoadXMLFileDocument(IXMLContext* Cache, const WideString& path, bool processImports,
                                        bool missingIsEmpty, std::unique_ptr<TXMLDocument>* keep = nullptr);

// A context value and whether it came from the client (its mark).
WideString ContextValueAndMark(IXMLContext* context, const WideString& name, bool& clientSupplied);
// Sets a context value, marked as client-supplied when ClientSupplied (a
// value derived from a client value keeps the mark).
void SetContextValue(IXMLContext* context, const WideString& name, const WideString& value, bool clientSupplied);

// Writes a file through a temporary file beside it (Write fills the name it
// is given), renamed over Path once complete: a reader sees the old content
// or the new, never a part, and a symbolic link at Path is replaced, never
// written through. When Write leaves no file, Path stays as it was. Fails
// with EInOutError "Cannot replace file " + Path when the rename fails.
void WriteFileReplacing(const WideString& path, const std::function<void(const WideString& file)>& write);

}  // namespace gram
