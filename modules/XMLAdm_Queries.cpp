// Query statistics: one query of a module over a pool, and every query of a pool.
#include "modules/XMLAdm_Pages.h"

namespace XMLAdm {

void Tavrik_StatsQueryBeforeXMLGram(TdmdXMLAdm&, IXMLGram*, IXMLCursor*, IXMLCursor*, bool&) {
  NotBuilt(u"Tavrik_StatsQuery");
}

void Tavrik_StatsQueriesBeforeXMLGram(TdmdXMLAdm&, IXMLGram*, IXMLCursor*, IXMLCursor*, bool&) {
  NotBuilt(u"Tavrik_StatsQueries");
}

}  // namespace XMLAdm
