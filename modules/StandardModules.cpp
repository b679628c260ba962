#include "modules/StandardModules.h"

#include "modules/XMLAdm_dmd.h"

std::vector<TModuleClass> StandardModuleClasses() {
  std::vector<TModuleClass> classes;
  // Administration (TdmdXMLAdm)
  classes.push_back(ModuleClassOf<TdmdXMLAdm>(u"TdmdXMLAdm"));
  // Profile (TXMLProfileWM)
  // Security (TXMLSecurityWM)
  // Utilities (TXMLUtilsWM)
  // Design (TXMLDesignWM)
  // Send page by mail and by instant message (TXMLMailWM, TXMLMessengerWM)
  return classes;
}
