// The file instructions.
//
// File loads a file into the context, a context cursor or the output;
// saves a context value, a context cursor or the output to a file; deletes
// a file; or updates an XML file in place with fragments. A FileName
// relative to the gram's folder is made absolute; with HashLevel above 0 a
// file named by a number n goes to the sub-folder n mod HashMod. XML files
// that are read stay parsed in the collection's XML cache while their file
// age is unchanged; a LOAD into a cursor gets a document of its own, so the
// cached document is never changed by a request.
//
// Files are written to a temporary file beside them, renamed over the file
// when complete, so a reader never sees a part of one. SAVE, UPDATE,
// DELETE and FileBatch hold the file's lock; UPDATE reads, changes and
// writes under it, so concurrent updates never lose a change. DELETE of a
// file that is not there (or of a FileName that expands to nothing) is no
// failure; any other failure to delete is.
//
// FileExtract (deprecated) appends a selection of an XML file to the
// output; FileBatch (deprecated) writes request values into an XML file.
//
// A FileName holding variable references may only name a file inside the
// application's root or data folder.
#pragma once

#include <memory>
#include <string_view>

#include "script_engine/XMLInstruction.h"

class TXMLDocument;

class TFile : public TXMLInstruction {
 public:
  static constexpr std::u16string_view ClassName = u"TFile";
  TFile() : TXMLInstruction(ClassName) {}
  void PrepareFromDOMElement(IXMLCursor* Element) override;

  // The file path of a run: FileName expanded, made absolute against the
  // gram's folder, hashed when HashLevel > 0, with backslashes.
  WideString BuildPath(IXMLContext* Context);

 protected:
  void DoProcess(IXMLContext* Context, IXMLCursor* Input, IXMLCursor* Output) override;

 private:
  void CheckNames() const;
  // The file's document (the cached one, or with Own a copy of it) or its
  // selection. The caller holds the cache lock.
  TComPtr<IXMLCursor> GetDocument(IXMLContext* Context, const WideString& path, bool own);
  // A missing file is no failure; any other failure to delete is.
  void Delete(const WideString& path);
  void Load(IXMLContext* Context, IXMLCursor* Output, const WideString& path);
  void Save(IXMLContext* Context, IXMLCursor* Output, const WideString& path);
  void Update(IXMLContext* Context, IXMLCursor* Input, IXMLCursor* Output, const WideString& path);

  bool FCached = true;
  WideString FDestination;
  WideString FFieldName;
  WideString FFileName;
  TComPtr<IXMLCursor> FFragments;
  int32_t FHashMod = 100;
  int32_t FHashLevel = 0;
  WideString FMethod;
  bool FProcessImports = true;
  WideString FSource;
  bool FUnicode = true;
  WideString FUsage;
  WideString FSelect;
};

// The text of a file to be indexed: "&lt;" and "&gt;" (any case) become
// spaces, then accents are removed and "'" and "@" become "_".
WideString ContentIndexText(const WideString& text);
// Path hashed into the sub-folder (n mod HashMod) when its file name
// without extension is a whole number other than -1; HashMod 0 fails.
WideString HashFilePath(const WideString& path, int32_t hashMod);

class TFileInstruction : public TXMLInstruction {
 public:
  ~TFileInstruction() override;

 protected:
  explicit TFileInstruction(std::u16string_view ClassName);
  // The warning, the base, then FileName, Select, ProcessImports and
  // Cached (read from CacheName); a failure logs the class's line.
  void PrepareFileInstruction(IXMLCursor* Element, const WideString& Warning, const WideString& CacheName);
  // The selection of Select (expanded) in the document; the document when blank.
  TComPtr<IXMLCursor> SelectedNodes(IXMLCursor* document, IXMLContext* Context);
  // The file's path for a run ('' when FileName expands to nothing).
  WideString RunPath(IXMLContext* Context);
  // The parsed file; a missing file fails. The caller holds the cache lock.
  TComPtr<IXMLCursor> GetDocument(const WideString& path);

  bool FCached = true;
  std::unique_ptr<TXMLDocument> FDocument;
  bool FProcessImports = true;
  WideString FFileName;
  WideString FSelect;

 private:
  void ReadFileProperties(IXMLCursor* Element, const WideString& CacheName);
  // The deprecation warning (gram name + "." + instruction name + text).
  void WarnDeprecated(IXMLCursor* Element, const WideString& text);
};

class TFileExtract : public TFileInstruction {
 public:
  static constexpr std::u16string_view ClassName = u"TFileExtract";
  TFileExtract() : TFileInstruction(ClassName) {}
  void PrepareFromDOMElement(IXMLCursor* Element) override;

 protected:
  void DoProcess(IXMLContext* Context, IXMLCursor* Input, IXMLCursor* Output) override;
};

class TFileBatch : public TFileInstruction {
 public:
  static constexpr std::u16string_view ClassName = u"TFileBatch";
  TFileBatch() : TFileInstruction(ClassName) {}
  void PrepareFromDOMElement(IXMLCursor* Element) override;

 protected:
  void DoProcess(IXMLContext* Context, IXMLCursor* Input, IXMLCursor* Output) override;
};
