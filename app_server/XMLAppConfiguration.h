// TXMLApplicationConfiguration: the configuration part of the application
// (TXMLApplication, XMLApp.h): what the host gives it at start-up (the
// configuration documents and the files it reads again when they change)
// and what the application decides from them once, the modules every pool
// admits.
//
// The host writes the fields before the first request; the dispatch
// (XMLAppDispatchPrivate.h) reads the databases file under its own lock,
// the text services (XMLAppText.cpp) the messages file under theirs.
#pragma once

#include <set>
#include <vector>

#include "platform/com/StdXML.h"
#include "platform/win/Kernel.h"
#include "platform/win/Text.h"
#include "platform/win/WideStrings.h"

class TXMLApplicationConfiguration {
 public:
  TXMLApplicationConfiguration();
  TXMLApplicationConfiguration(const TXMLApplicationConfiguration&) = delete;
  TXMLApplicationConfiguration& operator=(const TXMLApplicationConfiguration&) = delete;

  // ---- settings (start-up) ----
  WideString ModuleFileName;
  TComPtr<IXMLCursor> ModulesConfig;
  TComPtr<IXMLCursor> DataSourcesConfig;
  WideString MessagesFile;
  TComPtr<IXMLCursor> MessagesDoc;
  int64_t MessagesAge = 0;
  WideString DatabasesFile;
  TComPtr<IXMLCursor> DatabasesDoc;
  int64_t DatabasesAge = 0;
  // Parameter names masked in error dumps and request log lines (starts
  // with the default hidden names).
  TWideStrings HiddenParams;
  // Names of plug-ins, shown by the dashboard (nothing here fills it).
  std::vector<WideString> PlugInNames;
  // Files of the host's own that no action hands out (the access log).
  std::vector<WideString> HostFiles;

  // Whether a pool admits the module of ModuleNode (its element in the
  // modules configuration, or nil). A module without an element of its
  // own is in every pool, also after the element CheckIfNotRegistered adds
  // for it (so the order in which pools are built changes nothing); the
  // first question about it decides that. One with an element follows the
  // data-source rule (TavrikAdm only when listed).
  bool AdmitsModule(const WideString& ModuleName, IXMLCursor* ModuleNode, const WideString& PoolName,
                    bool PoolsDeclared);

 private:
  TCriticalSection FImplicitModulesLock;
  // Modules without an element of their own in the modules configuration.
  std::set<WideString> FImplicitModules;
};
