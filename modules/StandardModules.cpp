#include "modules/StandardModules.h"

std::vector<TModuleClass> StandardModuleClasses() {
  std::vector<TModuleClass> classes;
  // Administration (TdmdXMLAdm)
  // Profile (TXMLProfileWM)
  // Security (TXMLSecurityWM)
  // Utilities (TXMLUtilsWM)
  // Design (TXMLDesignWM)
  // Send page by mail and by instant message (TXMLMailWM, TXMLMessengerWM)
  return classes;
}
