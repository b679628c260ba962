#include "modules/StandardModules.h"

#include "modules/XMLProfileWM.h"
#include "modules/XMLSecurityWM.h"

std::vector<TModuleClass> StandardModuleClasses() {
  std::vector<TModuleClass> classes;
  // Administration (TdmdXMLAdm)
  // Profile (TXMLProfileWM)
  classes.push_back(ModuleClassOf<TXMLProfileWM>(u"TXMLProfileWM"));
  // Security (TXMLSecurityWM)
  classes.push_back(ModuleClassOf<TXMLSecurityWM>(u"TXMLSecurityWM"));
  // Utilities (TXMLUtilsWM)
  // Design (TXMLDesignWM)
  // Send page by mail and by instant message (TXMLMailWM, TXMLMessengerWM)
  return classes;
}
