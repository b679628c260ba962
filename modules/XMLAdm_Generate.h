// The service and query definition files written from the modules in memory,
// and their registration as imports of the modules configuration file.
//
// A generation loads the modules file, builds every document it writes, and
// writes nothing until all of them were built: each file then goes to a
// temporary name beside its target, and only when every one was written are
// they renamed over their targets, the modules file last. A failure at any
// point leaves the files on disk as they were.
#pragma once

#include <memory>
#include <vector>

#include "app_server/XMLComponent.h"
#include "app_server/XMLModule.h"
#include "platform/com/StdXML.h"

namespace XMLAdm {

// Files written to temporary names and renamed over their targets on
// Commit; the temporary files of an uncommitted set are removed.
class TStagedFiles {
 public:
  TStagedFiles() = default;
  TStagedFiles(const TStagedFiles&) = delete;
  TStagedFiles& operator=(const TStagedFiles&) = delete;
  ~TStagedFiles();

  // Saves Document beside Target under a temporary name.
  void Stage(const WideString& Target, IXMLCursor* Document);
  // Renames every staged file over its target, in staging order.
  void Commit();

 private:
  struct TEntry {
    WideString Target, Temporary;
    bool Done = false;
  };
  std::vector<TEntry> FEntries;
};

// One generation over the modules configuration file.
class TGeneration {
 public:
  // Loads the modules file named by the main configuration of the server folder.
  TGeneration();

  // The module's services file (with its event bindings when Events is
  // set) and, with Queries, its queries file; the modules document gets the
  // imports (and the module's event bindings).
  void WriteXMLServicesFile(TXMLModule* Module, bool Events);
  void WriteQueriesFile(TXMLModule* Module);
  // Writes every built file and the modules file.
  void Commit();

  IXMLCursor* ModulesDocument() const { return FModules.get(); }
  const WideString& ModulesFileName() const { return FModulesFile; }

 private:
  WideString FServerFolder;
  WideString FModulesFile;
  TComPtr<IXMLCursor> FModules;
  TStagedFiles FFiles;
};

// The module's XMLModule element of a modules document (the first one whose
// Name is the module's name, letter case included), appended to the root
// with Name and XMLPath when there is none.
TComPtr<IXMLCursor> ModuleElement(IXMLCursor* ModulesDocument, TXMLModule* Module);

// Registers the module's Kind file ("XMLServices" or "Queries") as an
// Import of its element and answers the file's full name: the module name,
// ".", Kind and ".xml" in ServerFolder.
WideString GetImportFileName(IXMLCursor* ModulesDocument, TXMLModule* Module, const WideString& Kind,
                             const WideString& ServerFolder);

// Sets the binding of EventName under Element's Events (an Event element
// found by its Name, or appended): MethodName, Script and, when given,
// Module, Language and FileName. A binding without Module clears the
// Module an existing one had. Nothing for an empty MethodName.
void WriteEventBinding(IXMLCursor* Element, const WideString& EventName, const WideString& MethodName,
                       const WideString& Script, const WideString& Module, const WideString& Language = {},
                       const WideString& FileName = {});

// The name of the published method behind Handler, looked up in the method
// table of Component's owner (of Component itself without one); '' when
// the handler is not a published method of that table.
WideString PublishedHandlerName(TComponent* Component, const TMethod& Handler);

// The XMLServices document of the module's action components.
TComPtr<IXMLCursor> BuildXMLServices(TXMLModule* Module, bool Events);
// The Queries document of the module's queries.
TComPtr<IXMLCursor> BuildQueries(TXMLModule* Module);

}  // namespace XMLAdm
