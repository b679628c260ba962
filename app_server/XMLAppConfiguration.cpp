// The configuration part of the application (XMLAppConfiguration.h).
#include "app_server/XMLAppConfiguration.h"

#include "app_server/XMLCollectionConfig.h"
#include "foundation/Secrets.h"

TXMLApplicationConfiguration::TXMLApplicationConfiguration() {
  for (const WideString& name : DefaultHiddenNames()) HiddenParams.Add(name);
}

bool TXMLApplicationConfiguration::AdmitsModule(const WideString& ModuleName, IXMLCursor* ModuleNode,
                                                const WideString& PoolName, bool PoolsDeclared) {
  bool implicit;
  {
    // Lookup and insert share one lock hold, so two threads asking about the same new module
    // cannot interleave between them.
    TLock lock(FImplicitModulesLock);
    implicit = FImplicitModules.count(UpperW(ModuleName)) > 0;
    // A null cursor and one at its end both mean no element; the upper-cased name then stays in
    // the set for later calls.
    if (!implicit && !(ModuleNode && !ModuleNode->GetEOF())) {
      FImplicitModules.insert(UpperW(ModuleName));
      implicit = true;
    }
  }
  return implicit || ConfigElementInPool(ModuleNode, PoolName, PoolsDeclared, /*IsModule=*/false);
}
