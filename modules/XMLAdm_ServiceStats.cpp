// The XML service statistics page: one action over a pool, with its gram and
// instructions.
#include "modules/XMLAdm_Pages.h"

namespace XMLAdm {

void Tavrik_StatsXMLServiceAfterXMLGram(TdmdXMLAdm&, IXMLGram*, IXMLCursor*, IXMLCursor*) {
  NotBuilt(u"Tavrik_StatsXMLService");
}

}  // namespace XMLAdm
