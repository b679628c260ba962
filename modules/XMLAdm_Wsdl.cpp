// The WSDL document of a module's actions.
#include "modules/XMLAdm_Pages.h"

namespace XMLAdm {

void WSDLBeforeXMLService(TdmdXMLAdm&, IXMLService*, bool&) { NotBuilt(u"WSDL"); }

}  // namespace XMLAdm
