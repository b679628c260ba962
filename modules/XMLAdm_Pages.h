// The pages and operations of the administration module, one function per
// handler of its action table. TdmdXMLAdm's handler methods forward here;
// each function gets the module (for the current request, its context and
// its collection) and the event's values. A function writes into OutputDoc,
// the service's output document, which the action's XSL then transforms.
//
// Units:
//   XMLAdm_Stats.cpp         application, pool, module and named-counter pages
//   XMLAdm_Dashboard.cpp     the dashboard and the pool and switch operations
//   XMLAdm_Snapshots.cpp     statistics snapshots and their comparison
//   XMLAdm_Queries.cpp       query statistics
//   XMLAdm_ServiceStats.cpp  the XML service statistics page
//   XMLAdm_Inspect.cpp       inspection and utility actions
//   XMLAdm_Generate.cpp      services and queries files generated from a module
//   XMLAdm_Wsdl.cpp          the WSDL document
#pragma once

#include "modules/XMLAdm_dmd.h"

namespace XMLAdm {

// Fails with "<Action> is not available in this build".
[[noreturn]] void NotBuilt(const WideString& Action);

// ---- statistics pages (XMLAdm_Stats.cpp) ----
void Tavrik_StatsAfterXMLGram(TdmdXMLAdm& Adm, IXMLGram* XMLGram, IXMLCursor* InputDoc, IXMLCursor* OutputDoc);
void Tavrik_PoolStatsAfterXMLGram(TdmdXMLAdm& Adm, IXMLGram* XMLGram, IXMLCursor* InputDoc, IXMLCursor* OutputDoc);
void Tavrik_StatsXMLModuleAfterXMLGram(TdmdXMLAdm& Adm, IXMLGram* XMLGram, IXMLCursor* InputDoc, IXMLCursor* OutputDoc);
void Tavrik_ListPerformanceCounterBeforeXMLGram(TdmdXMLAdm& Adm, IXMLGram* XMLGram, IXMLCursor* InputDoc,
                                                IXMLCursor* OutputDoc, bool& Skip);

// ---- dashboard and operations (XMLAdm_Dashboard.cpp) ----
void Tavrik_DashboardBeforeXMLGram(TdmdXMLAdm& Adm, IXMLGram* XMLGram, IXMLCursor* InputDoc, IXMLCursor* OutputDoc,
                                   bool& Skip);
void Tavrik_DashboardAfterXMLGram(TdmdXMLAdm& Adm, IXMLGram* XMLGram, IXMLCursor* InputDoc, IXMLCursor* OutputDoc);
void Tavrik_KillWaitingRequestBeforeXMLGram(TdmdXMLAdm& Adm, IXMLGram* XMLGram, IXMLCursor* InputDoc,
                                            IXMLCursor* OutputDoc, bool& Skip);
void Tavrik_KillRequestBeforeXMLGram(TdmdXMLAdm& Adm, IXMLGram* XMLGram, IXMLCursor* InputDoc, IXMLCursor* OutputDoc,
                                     bool& Skip);
void Tavrik_SetEnabledBeforeXMLGram(TdmdXMLAdm& Adm, IXMLGram* XMLGram, IXMLCursor* InputDoc, IXMLCursor* OutputDoc,
                                    bool& Skip);
void Tavrik_AddNewModuleBeforeXMLGram(TdmdXMLAdm& Adm, IXMLGram* XMLGram, IXMLCursor* InputDoc, IXMLCursor* OutputDoc,
                                      bool& Skip);
void Tavrik_KillModuleBeforeXMLGram(TdmdXMLAdm& Adm, IXMLGram* XMLGram, IXMLCursor* InputDoc, IXMLCursor* OutputDoc,
                                    bool& Skip);
void Tavrik_SuspendModuleBeforeXMLGram(TdmdXMLAdm& Adm, IXMLGram* XMLGram, IXMLCursor* InputDoc, IXMLCursor* OutputDoc,
                                       bool& Skip);
void Tavrik_ResumeModuleBeforeXMLGram(TdmdXMLAdm& Adm, IXMLGram* XMLGram, IXMLCursor* InputDoc, IXMLCursor* OutputDoc,
                                      bool& Skip);
void Tavrik_SetTavrik_StackBeforeXMLGram(TdmdXMLAdm& Adm, IXMLGram* XMLGram, IXMLCursor* InputDoc,
                                         IXMLCursor* OutputDoc, bool& Skip);
void Tavrik_SetTavrik_CheckfileAgeBeforeXMLGram(TdmdXMLAdm& Adm, IXMLGram* XMLGram, IXMLCursor* InputDoc,
                                                IXMLCursor* OutputDoc, bool& Skip);

// ---- statistics snapshots (XMLAdm_Snapshots.cpp) ----
void Tavrik_SaveStatsBeforeXMLGram(TdmdXMLAdm& Adm, IXMLGram* XMLGram, IXMLCursor* InputDoc, IXMLCursor* OutputDoc,
                                   bool& Skip);
void Tavrik_CompareStatsBeforeXMLGram(TdmdXMLAdm& Adm, IXMLGram* XMLGram, IXMLCursor* InputDoc, IXMLCursor* OutputDoc,
                                      bool& Skip);
void Tavrik_CompareStatsXMLModuleBeforeXMLGram(TdmdXMLAdm& Adm, IXMLGram* XMLGram, IXMLCursor* InputDoc,
                                               IXMLCursor* OutputDoc, bool& Skip);
void Tavrik_CompareStatsXMLServiceBeforeXMLGram(TdmdXMLAdm& Adm, IXMLGram* XMLGram, IXMLCursor* InputDoc,
                                                IXMLCursor* OutputDoc, bool& Skip);
void Tavrik_DeleteStatsBeforeXMLGram(TdmdXMLAdm& Adm, IXMLGram* XMLGram, IXMLCursor* InputDoc, IXMLCursor* OutputDoc,
                                     bool& Skip);

// ---- query statistics (XMLAdm_Queries.cpp) ----
void Tavrik_StatsQueryBeforeXMLGram(TdmdXMLAdm& Adm, IXMLGram* XMLGram, IXMLCursor* InputDoc, IXMLCursor* OutputDoc,
                                    bool& Skip);
void Tavrik_StatsQueriesBeforeXMLGram(TdmdXMLAdm& Adm, IXMLGram* XMLGram, IXMLCursor* InputDoc, IXMLCursor* OutputDoc,
                                      bool& Skip);

// ---- XML service statistics (XMLAdm_ServiceStats.cpp) ----
void Tavrik_StatsXMLServiceAfterXMLGram(TdmdXMLAdm& Adm, IXMLGram* XMLGram, IXMLCursor* InputDoc,
                                        IXMLCursor* OutputDoc);

// ---- inspection and utility actions (XMLAdm_Inspect.cpp) ----
void FormErrorBeforeXMLService(TdmdXMLAdm& Adm, IXMLService* XMLService, bool& Handled);
void FormErrorAfterXMLGram(TdmdXMLAdm& Adm, IXMLGram* XMLGram, IXMLCursor* InputDoc, IXMLCursor* OutputDoc);
void Tavrik_FormatSettingsAfterXMLGram(TdmdXMLAdm& Adm, IXMLGram* XMLGram, IXMLCursor* InputDoc, IXMLCursor* OutputDoc);
void Tavrik_ThreadsEventsBeforeXMLGram(TdmdXMLAdm& Adm, IXMLGram* XMLGram, IXMLCursor* InputDoc, IXMLCursor* OutputDoc,
                                       bool& Skip);
void Tavrik_AdmMenuBeforeInstruction(TdmdXMLAdm& Adm, IXMLInstruction* XMLInstruction, IXMLCursor* InputDoc,
                                     IXMLCursor* OutputDoc, IXMLCursor* Input, IXMLCursor* Output, bool& Skip);
void Tavrik_AdmMenuAfterXMLGram(TdmdXMLAdm& Adm, IXMLGram* XMLGram, IXMLCursor* InputDoc, IXMLCursor* OutputDoc);
void Tavrik_EnqueueFileBeforeXMLService(TdmdXMLAdm& Adm, IXMLService* XMLService, bool& Handled);
void Tavrik_PingBeforeXMLService(TdmdXMLAdm& Adm, IXMLService* XMLService, bool& Handled);
void Tavrik_DumpRequestBeforeXMLGram(TdmdXMLAdm& Adm, IXMLGram* XMLGram, IXMLCursor* InputDoc, IXMLCursor* OutputDoc,
                                     bool& Skip);
void Tavrik_KillUploadBeforeXMLGram(TdmdXMLAdm& Adm, IXMLGram* XMLGram, IXMLCursor* InputDoc, IXMLCursor* OutputDoc,
                                    bool& Skip);
void Tavrik_ListThreadsAfterXMLGram(TdmdXMLAdm& Adm, IXMLGram* XMLGram, IXMLCursor* InputDoc, IXMLCursor* OutputDoc);
void Tavrik_ListRequestsAfterXMLGram(TdmdXMLAdm& Adm, IXMLGram* XMLGram, IXMLCursor* InputDoc, IXMLCursor* OutputDoc);
void Tavrik_DumpProfileUserBeforeXMLGram(TdmdXMLAdm& Adm, IXMLGram* XMLGram, IXMLCursor* InputDoc,
                                         IXMLCursor* OutputDoc, bool& Skip);

// ---- generated services and queries files (XMLAdm_Generate.cpp) ----
void Tavrik_GenerateXMLServicesBeforeXMLGram(TdmdXMLAdm& Adm, IXMLGram* XMLGram, IXMLCursor* InputDoc,
                                             IXMLCursor* OutputDoc, bool& Skip);
void Tavrik_GenerateAllXMLServicesBeforeXMLGram(TdmdXMLAdm& Adm, IXMLGram* XMLGram, IXMLCursor* InputDoc,
                                                IXMLCursor* OutputDoc, bool& Skip);
void Tavrik_GenerateQueriesBeforeXMLGram(TdmdXMLAdm& Adm, IXMLGram* XMLGram, IXMLCursor* InputDoc,
                                         IXMLCursor* OutputDoc, bool& Skip);
void Tavrik_GenerateAllQueriesBeforeXMLGram(TdmdXMLAdm& Adm, IXMLGram* XMLGram, IXMLCursor* InputDoc,
                                            IXMLCursor* OutputDoc, bool& Skip);

// ---- the WSDL document (XMLAdm_Wsdl.cpp) ----
void WSDLBeforeXMLService(TdmdXMLAdm& Adm, IXMLService* XMLService, bool& Handled);

}  // namespace XMLAdm
