// The configuration a collection is built from, and the rules its
// (re)configuration follows (the operations themselves are on
// TXMLCollection, XMLCollectionModules.cpp).
//
// Files. The main configuration (found by FindMainConfigurationFile) names
// the other documents with Import elements: the one whose NodePath is
// "/XMLModules" names the modules configuration, the one whose NodePath is
// "/DataSources" the data-sources document (without it, the main
// configuration itself holds the DataSource elements). A modules
// configuration may import further modules files the same way; their
// XMLModule elements are read as if they were written in place. Each file
// is read through the path layer; a relative HRef is taken against the
// server folder. An import that comes round again is refused.
//
// Every value of a configuration element is the text of a child element
// of that name; a missing element reads as empty text.
#pragma once

#include <memory>
#include <vector>

#include "platform/com/StdXML.h"
#include "platform/win/Text.h"

class Exception;
class TWideStrings;
class TXMLModule;
struct TDataSourceDefinition;

namespace collectionconfig {
// A file named by configuration: an absolute name as it is, a relative one
// taken against Folder ('' for no name).
WideString ConfigFileName(const WideString& HRef, const WideString& Folder);
// The HRef of Element's Import child of that NodePath ('' when none).
WideString ImportHRef(IXMLCursor* Element, const WideString& NodePath);
// Element has a node at XPath.
bool Selected(IXMLCursor* Element, const WideString& XPath);
}  // namespace collectionconfig

// Raises the failure again (same class) with every secret of a data
// source's parameters masked: a driver may repeat its connection
// parameters in its message.
[[noreturn]] void RaiseMasked(const Exception& E, const TWideStrings& Params);

struct TXMLServerConfiguration {
  WideString ServerFile;       // the main configuration file
  WideString ModulesFile;      // '' when the main configuration names none
  WideString DataSourcesFile;  // the main configuration file when it names none
  TComPtr<IXMLCursor> ServerConfig;
  TComPtr<IXMLCursor> ModulesConfig;      // nil when the main configuration names none
  TComPtr<IXMLCursor> DataSourcesConfig;  // the main configuration when it names none

  // Loads the main configuration and the documents it names. A missing or
  // malformed file fails with the cursor's message, which names the file
  // and the parser's reason, under "TXMLServerConfiguration.Load".
  void Load(const WideString& MainFile, const WideString& ServerFolder);
  // The main configuration declares pools: its root has a Pool child.
  bool PoolsDeclared() const;
};

// The main configuration file in the server folder: the server module's
// file name with the extension ".xml", else "XMLServer.xml", else
// "Config.xml"; fails with "Cannot find any main configuration file " and
// the last path tried.
WideString FindMainConfigurationFile(const WideString& ServerFolder, const WideString& ModuleFileName);

// Whether a DataSource element (IsModule false) or an XMLModule element
// (IsModule true) belongs to the pool: an element with Pools belongs to the
// pools it lists by Name; without Pools, to "User" when the main
// configuration declares pools, else to "User" and "Async" (data sources)
// or "User", "Async" and "TavrikAdm" (modules).
bool ConfigElementInPool(IXMLCursor* Element, const WideString& PoolName, bool PoolsDeclared, bool IsModule);
// The data sources of Config, the data-sources document: those the
// application read at the start when Config is the document it read them
// from, else read from Config now (an application set up without a start,
// as tests do: the problems found are left to the drivers to meet).
std::shared_ptr<const std::vector<TDataSourceDefinition>> DataSourcesOf(IXMLCursor* Config);
// The pool rule for a data source read at the start.
bool DataSourceInPool(const TDataSourceDefinition& Source, const WideString& PoolName, bool PoolsDeclared);

// Makes sure a module instance has an XMLModule element: when the modules
// configuration has none of the module's name, one with the module's Name
// and XMLPath is appended to its root, in memory only. Fails with
// "XMLModules is nil" without a document; failures are chained under
// "TXMLApplication.CheckIfNotRegistered " + the module's name.
void CheckIfNotRegistered(IXMLCursor* ModulesConfig, TXMLModule* Module);
