#include "modules/StandardModules.h"

#include "modules/XMLUtilsWM.h"

std::vector<TModuleClass> StandardModuleClasses() {
  std::vector<TModuleClass> classes;
  // Administration (TdmdXMLAdm)
  // Profile (TXMLProfileWM)
  // Security (TXMLSecurityWM)
  // Utilities (TXMLUtilsWM)
  classes.push_back(ModuleClassOf<TXMLUtilsWM>(u"TXMLUtilsWM"));
  // Design (TXMLDesignWM)
  // Send page by mail and by instant message (TXMLMailWM, TXMLMessengerWM)
  return classes;
}
