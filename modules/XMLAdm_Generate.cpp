// Services and queries files generated from the components of a module.
#include "modules/XMLAdm_Pages.h"

namespace XMLAdm {

void Tavrik_GenerateXMLServicesBeforeXMLGram(TdmdXMLAdm&, IXMLGram*, IXMLCursor*, IXMLCursor*, bool&) {
  NotBuilt(u"Tavrik_GenerateXMLServices");
}

void Tavrik_GenerateAllXMLServicesBeforeXMLGram(TdmdXMLAdm&, IXMLGram*, IXMLCursor*, IXMLCursor*, bool&) {
  NotBuilt(u"Tavrik_GenerateAllXMLServices");
}

void Tavrik_GenerateQueriesBeforeXMLGram(TdmdXMLAdm&, IXMLGram*, IXMLCursor*, IXMLCursor*, bool&) {
  NotBuilt(u"Tavrik_GenerateQueries");
}

void Tavrik_GenerateAllQueriesBeforeXMLGram(TdmdXMLAdm&, IXMLGram*, IXMLCursor*, IXMLCursor*, bool&) {
  NotBuilt(u"Tavrik_GenerateAllQueries");
}

}  // namespace XMLAdm
