#include "modules/StandardModules.h"

#include "modules/XMLAdm_dmd.h"
#include "modules/XMLDesignWM.h"
#include "modules/XMLMailWM.h"
#include "modules/XMLProfileWM.h"
#include "modules/XMLSecurityWM.h"
#include "modules/XMLUtilsWM.h"

std::vector<TModuleClass> StandardModuleClasses() {
  std::vector<TModuleClass> classes;
  // Administration (TdmdXMLAdm)
  classes.push_back(ModuleClassOf<TdmdXMLAdm>(u"TdmdXMLAdm"));
  // Profile (TXMLProfileWM)
  classes.push_back(ModuleClassOf<TXMLProfileWM>(u"TXMLProfileWM"));
  // Security (TXMLSecurityWM)
  classes.push_back(ModuleClassOf<TXMLSecurityWM>(u"TXMLSecurityWM"));
  // Utilities (TXMLUtilsWM)
  classes.push_back(ModuleClassOf<TXMLUtilsWM>(u"TXMLUtilsWM"));
  // Design (TXMLDesignWM)
  classes.push_back(ModuleClassOf<TXMLDesignWM>(u"TXMLDesignWM"));
  // Send page by mail and by instant message (TXMLMailWM, TXMLMessengerWM)
  classes.push_back(ModuleClassOf<TXMLMailWM>(u"TXMLMailWM"));
  classes.push_back(ModuleClassOf<TXMLMessengerWM>(u"TXMLMessengerWM"));
  return classes;
}
