// The instructions that reach other services of the collection:
//   Invoke  runs another XML service from inside a script: on the current
//           documents, into a context value (its complete content), or as
//           an asynchronous follow-up request;
//   Import  runs the instructions of another XMLGram file in place, as if
//           they were written there. The file is read and prepared once per
//           collection (its map of imported grams, keyed by the full path)
//           and shared by every Import of it.
#pragma once

#include <string_view>

#include "script_engine/XMLInstruction.h"

// The second interface of an XML service. It has no identifier of its own:
// it is reached through the service object (a cast of its IXMLService),
// never by QueryInterface. The service pipeline's TXMLService implements it.
class IXMLService2 {
 public:
  // The service document shaped by its output format.
  virtual void CreateContent(IXMLContext* Params, WideString& Content) = 0;
  // The service's XMLGram file name and its folder.
  virtual WideString GetXMLGram() const = 0;
  virtual WideString GetXMLPath() const = 0;

 protected:
  ~IXMLService2() = default;
};

// The second interface of a service object, or none.
IXMLService2* XMLService2Of(IXMLService* Service);

class TInvoke : public TXMLInstruction {
 public:
  static constexpr std::u16string_view ClassName = u"TInvoke";
  TInvoke() : TXMLInstruction(ClassName) {}
  void PrepareFromDOMElement(IXMLCursor* Element) override;

  bool Async() const { return FAsync; }
  const WideString& OutputDestination() const { return FOutputDestination; }

 protected:
  void DoProcess(IXMLContext* Context, IXMLCursor* Input, IXMLCursor* Output) override;

 private:
  bool FAsync = false;
  WideString FContainerName;
  WideString FSkipContainer;
  WideString FOutputDestination;  // upper-cased
  WideString FOutputFieldName;
  WideString FXMLService;
};

class TImport : public TXMLInstruction {
 public:
  static constexpr std::u16string_view ClassName = u"TImport";
  TImport() : TXMLInstruction(ClassName) {}
  void PrepareFromDOMElement(IXMLCursor* Element) override;

  // The shared prepared gram (none before a successful preparation).
  TXMLGram* ImportedXMLGram() const;
  // The full path of the imported file.
  const WideString& Path() const { return FPath; }

 protected:
  void DoProcess(IXMLContext* Context, IXMLCursor* Input, IXMLCursor* Output) override;

 private:
  WideString ResolvePath(const WideString& HRef, const WideString& XMLService);

  WideString FHRef;
  WideString FXMLService;
  WideString FPath;
  // Counted, so the gram outlives a map that lets it go first; the map owns it.
  TComPtr<IXMLGram> FImportedXMLGramObject;
};

// The path of an HRef resolved against a folder: the folder's parts, each
// leading "..\" climbing one; when no file exists there, against the
// folder cut back to its last part named "XML" (none: no folder). An
// absolute HRef is taken as it is.
WideString ResolveImportPath(const WideString& HRef, const WideString& Folder);
