// The dashboard: the application's figures and, per pool, its collections
// with their state and served request, and its waiting requests; and the
// operations on pools, collections, waiting requests and the process-wide
// switches, which then show the dashboard again.
#include "modules/XMLAdm_Pages.h"
#include "modules/XMLAdm_Stats.h"

namespace XMLAdm {

#define TAVRIK_ADM_STUB_BEFORE_XMLGRAM(Name, Action) \
  void Name(TdmdXMLAdm&, IXMLGram*, IXMLCursor*, IXMLCursor*, bool&) { NotBuilt(Action); }

TAVRIK_ADM_STUB_BEFORE_XMLGRAM(Tavrik_DashboardBeforeXMLGram, u"Tavrik_Dashboard")
void Tavrik_DashboardAfterXMLGram(TdmdXMLAdm&, IXMLGram*, IXMLCursor*, IXMLCursor*) { NotBuilt(u"Tavrik_Dashboard"); }
TAVRIK_ADM_STUB_BEFORE_XMLGRAM(Tavrik_KillWaitingRequestBeforeXMLGram, u"Tavrik_KillWaitingRequest")
TAVRIK_ADM_STUB_BEFORE_XMLGRAM(Tavrik_KillRequestBeforeXMLGram, u"Tavrik_KillRequest")
TAVRIK_ADM_STUB_BEFORE_XMLGRAM(Tavrik_SetEnabledBeforeXMLGram, u"Tavrik_SetEnabled")
TAVRIK_ADM_STUB_BEFORE_XMLGRAM(Tavrik_AddNewModuleBeforeXMLGram, u"Tavrik_AddNewModule")
TAVRIK_ADM_STUB_BEFORE_XMLGRAM(Tavrik_KillModuleBeforeXMLGram, u"Tavrik_KillModule")
TAVRIK_ADM_STUB_BEFORE_XMLGRAM(Tavrik_SuspendModuleBeforeXMLGram, u"Tavrik_SuspendModule")
TAVRIK_ADM_STUB_BEFORE_XMLGRAM(Tavrik_ResumeModuleBeforeXMLGram, u"Tavrik_ResumeModule")
TAVRIK_ADM_STUB_BEFORE_XMLGRAM(Tavrik_SetTavrik_StackBeforeXMLGram, u"Tavrik_SetTavrik_Stack")
TAVRIK_ADM_STUB_BEFORE_XMLGRAM(Tavrik_SetTavrik_CheckfileAgeBeforeXMLGram, u"Tavrik_SetTavrik_CheckfileAge")

}  // namespace XMLAdm
