// Statistics snapshots: saving the pages of the server into a dated folder, comparing
// snapshots and deleting one.
#include "modules/XMLAdm_Pages.h"

namespace XMLAdm {

void Tavrik_SaveStatsBeforeXMLGram(TdmdXMLAdm&, IXMLGram*, IXMLCursor*, IXMLCursor*, bool&) {
  NotBuilt(u"Tavrik_SaveStats");
}

void Tavrik_CompareStatsBeforeXMLGram(TdmdXMLAdm&, IXMLGram*, IXMLCursor*, IXMLCursor*, bool&) {
  NotBuilt(u"Tavrik_CompareStats");
}

void Tavrik_CompareStatsXMLModuleBeforeXMLGram(TdmdXMLAdm&, IXMLGram*, IXMLCursor*, IXMLCursor*, bool&) {
  NotBuilt(u"Tavrik_CompareStatsXMLModule");
}

void Tavrik_CompareStatsXMLServiceBeforeXMLGram(TdmdXMLAdm&, IXMLGram*, IXMLCursor*, IXMLCursor*, bool&) {
  NotBuilt(u"Tavrik_CompareStatsXMLService");
}

void Tavrik_DeleteStatsBeforeXMLGram(TdmdXMLAdm&, IXMLGram*, IXMLCursor*, IXMLCursor*, bool&) {
  NotBuilt(u"Tavrik_DeleteStats");
}

}  // namespace XMLAdm
