// Inspection and utility actions: the error page, format settings, threads,
// requests, request dumps, uploads, the menu, queued files and ping.
#include "modules/XMLAdm_Pages.h"

namespace XMLAdm {

void FormErrorBeforeXMLService(TdmdXMLAdm&, IXMLService*, bool&) { NotBuilt(u"FormError"); }

void FormErrorAfterXMLGram(TdmdXMLAdm&, IXMLGram*, IXMLCursor*, IXMLCursor*) { NotBuilt(u"FormError"); }

void Tavrik_FormatSettingsAfterXMLGram(TdmdXMLAdm&, IXMLGram*, IXMLCursor*, IXMLCursor*) {
  NotBuilt(u"Tavrik_FormatSettings");
}

void Tavrik_ThreadsEventsBeforeXMLGram(TdmdXMLAdm&, IXMLGram*, IXMLCursor*, IXMLCursor*, bool&) {
  NotBuilt(u"Tavrik_ThreadsEvents");
}

void Tavrik_AdmMenuBeforeInstruction(TdmdXMLAdm&, IXMLInstruction*, IXMLCursor*, IXMLCursor*, IXMLCursor*, IXMLCursor*,
                                     bool&) {
  NotBuilt(u"Tavrik_AdmMenu");
}

void Tavrik_AdmMenuAfterXMLGram(TdmdXMLAdm&, IXMLGram*, IXMLCursor*, IXMLCursor*) { NotBuilt(u"Tavrik_AdmMenu"); }

void Tavrik_EnqueueFileBeforeXMLService(TdmdXMLAdm&, IXMLService*, bool&) { NotBuilt(u"Tavrik_EnqueueFile"); }

void Tavrik_PingBeforeXMLService(TdmdXMLAdm&, IXMLService*, bool&) { NotBuilt(u"Tavrik_Ping"); }

void Tavrik_DumpRequestBeforeXMLGram(TdmdXMLAdm&, IXMLGram*, IXMLCursor*, IXMLCursor*, bool&) {
  NotBuilt(u"Tavrik_DumpRequest");
}

void Tavrik_KillUploadBeforeXMLGram(TdmdXMLAdm&, IXMLGram*, IXMLCursor*, IXMLCursor*, bool&) {
  NotBuilt(u"Tavrik_KillUpload");
}

void Tavrik_ListThreadsAfterXMLGram(TdmdXMLAdm&, IXMLGram*, IXMLCursor*, IXMLCursor*) {
  NotBuilt(u"Tavrik_ListThreads");
}

void Tavrik_ListRequestsAfterXMLGram(TdmdXMLAdm&, IXMLGram*, IXMLCursor*, IXMLCursor*) {
  NotBuilt(u"Tavrik_ListRequests");
}

void Tavrik_DumpProfileUserBeforeXMLGram(TdmdXMLAdm&, IXMLGram*, IXMLCursor*, IXMLCursor*, bool&) {
  NotBuilt(u"Tavrik_DumpProfileUser");
}

}  // namespace XMLAdm
