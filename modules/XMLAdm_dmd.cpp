#include "modules/XMLAdm_dmd.h"

#include "foundation/Errors.h"
#include "modules/XMLAdm_Pages.h"

const std::vector<TAdmAction>& AdmActions() {
  static const std::vector<TAdmAction> actions = {
      {u"Tavrik_Stats", scPrivate, u"Tavrik_Stats.xsl", nullptr, nullptr, u"AfterXMLGram"},
      {u"FormError", scPublic, u"FormError.xsl", u"FormError.xmlgram", nullptr, u"BeforeXMLService,AfterXMLGram"},
      {u"Tavrik_StatsXMLService", scPrivate, u"Tavrik_StatsXMLService.xsl", nullptr, nullptr, u"AfterXMLGram"},
      {u"Tavrik_Dashboard", scPrivate, u"Tavrik_Dashboard.xsl", u"Tavrik_Dashboard.xmlgram", nullptr,
       u"BeforeXMLGram,AfterXMLGram"},
      {u"Tavrik_KillWaitingRequest", scPrivate, nullptr, nullptr, u"Tavrik_Dashboard", u"BeforeXMLGram"},
      {u"Tavrik_KillRequest", scPrivate, nullptr, nullptr, u"Tavrik_Dashboard", u"BeforeXMLGram"},
      {u"Tavrik_SetEnabled", scPrivate, nullptr, nullptr, u"Tavrik_Dashboard", u"BeforeXMLGram"},
      {u"Tavrik_AddNewModule", scPublic, nullptr, nullptr, u"Tavrik_Dashboard", u"BeforeXMLGram"},
      {u"Tavrik_KillModule", scPrivate, nullptr, nullptr, u"Tavrik_Dashboard", u"BeforeXMLGram"},
      {u"Tavrik_SuspendModule", scPrivate, nullptr, nullptr, u"Tavrik_Dashboard", u"BeforeXMLGram"},
      {u"Tavrik_ResumeModule", scPrivate, nullptr, nullptr, u"Tavrik_Dashboard", u"BeforeXMLGram"},
      {u"WSDL", scPublic, nullptr, nullptr, nullptr, u"BeforeXMLService"},
      {u"Tavrik_SetTavrik_Stack", scPrivate, nullptr, nullptr, u"Tavrik_Dashboard", u"BeforeXMLGram"},
      {u"Tavrik_StatsXMLModule", scPrivate, u"Tavrik_StatsXMLModule.xsl", nullptr, nullptr, u"AfterXMLGram"},
      {u"Tavrik_FormatSettings", scPublic, nullptr, nullptr, nullptr, u"AfterXMLGram"},
      {u"Tavrik_ThreadsEvents", scPublic, nullptr, nullptr, nullptr, u"BeforeXMLGram"},
      {u"Tavrik_GenerateXMLServices", scPublic, nullptr, nullptr, nullptr, u"BeforeXMLGram"},
      {u"Tavrik_GenerateAllXMLServices", scPublic, nullptr, nullptr, nullptr, u"BeforeXMLGram"},
      {u"Tavrik_GenerateQueries", scPublic, nullptr, nullptr, nullptr, u"BeforeXMLGram"},
      {u"Tavrik_GenerateAllQueries", scPublic, nullptr, nullptr, nullptr, u"BeforeXMLGram"},
      {u"Tavrik_AdmPortal", scPrivate, u"Tavrik_AdmPortal.xsl", u"Tavrik_AdmPortal.xmlgram", nullptr, u""},
      {u"Tavrik_AdmMenu", scPublic, u"Tavrik_AdmMenu.xsl", u"Tavrik_AdmMenu.xmlgram", nullptr,
       u"BeforeInstruction,AfterXMLGram"},
      {u"Tavrik_AdmResizeBar", scPublic, u"Tavrik_AdmResizeBar.xsl", nullptr, nullptr, u""},
      {u"Tavrik_SaveStats", scPublic, nullptr, nullptr, u"Tavrik_Stats", u"BeforeXMLGram"},
      {u"Tavrik_CompareStats", scPublic, u"Tavrik_CompareStats.xsl", nullptr, nullptr, u"BeforeXMLGram"},
      {u"Tavrik_CompareStatsXMLModule", scPublic, u"Tavrik_CompareStatsXMLModule.xsl", nullptr, nullptr,
       u"BeforeXMLGram"},
      {u"Tavrik_CompareStatsXMLService", scPublic, u"Tavrik_CompareStatsXMLService.xsl", nullptr, nullptr,
       u"BeforeXMLGram"},
      {u"Tavrik_DeleteStats", scPublic, nullptr, nullptr, nullptr, u"BeforeXMLGram"},
      {u"Tavrik_ListPerformanceCounter", scPublic, u"Tavrik_ListPerformanceCounter.xsl", nullptr, nullptr,
       u"BeforeXMLGram"},
      {u"Tavrik_EnqueueFile", scPublic, nullptr, nullptr, nullptr, u"BeforeXMLService"},
      {u"Tavrik_Ping", scPublic, nullptr, nullptr, nullptr, u"BeforeXMLService"},
      {u"Tavrik_SetTavrik_CheckfileAge", scPublic, nullptr, nullptr, u"Tavrik_Dashboard", u"BeforeXMLGram"},
      {u"Tavrik_SetNeedToInitialize", scPublic, nullptr, nullptr, u"Tavrik_Dashboard", u""},
      {u"Tavrik_StatsQuery", scPublic, u"Tavrik_StatsQuery.xsl", nullptr, nullptr, u"BeforeXMLGram"},
      {u"Tavrik_StatsQueries", scPublic, u"Tavrik_StatsQueries.xsl", nullptr, nullptr, u"BeforeXMLGram"},
      {u"Tavrik_DumpRequest", scPublic, u"Tavrik_DumpRequest.xsl", u"Tavrik_DumpRequest.xmlgram", nullptr,
       u"BeforeXMLGram"},
      {u"Tavrik_KillUpload", scPublic, nullptr, nullptr, nullptr, u"BeforeXMLGram"},
      {u"Tavrik_PoolStats", scPublic, u"Tavrik_PoolStats.xsl", nullptr, nullptr, u"AfterXMLGram"},
      {u"Tavrik_ListThreads", scPrivate, u"Tavrik_ListThreads.xsl", nullptr, nullptr, u"AfterXMLGram"},
      {u"Tavrik_ListRequests", scPrivate, u"Tavrik_ListRequests.xsl", nullptr, nullptr, u"AfterXMLGram"},
      {u"Tavrik_DumpProfileUser", scPublic, nullptr, nullptr, nullptr, u"BeforeXMLGram"},
  };
  return actions;
}

TdmdXMLAdm::TdmdXMLAdm(TComponent* Owner) : TXMLModule(Owner) {}

TdmdXMLAdm::~TdmdXMLAdm() = default;

TXMLComponent* TdmdXMLAdm::Action(const WideString& Name) const {
  return dynamic_cast<TXMLComponent*>(FindComponent(Name));
}

bool TdmdXMLAdm::ReadStoredForm() {
  PublishHandlers();
  for (const TAdmAction& row : AdmActions()) {
    auto* component = new TXMLComponent(this);
    component->SetName(row.Name);
    component->SetScope(row.Scope);
    // Every action but the error page, which any failed request shows.
    if (WideString(row.Name) != u"FormError") component->GetXMLService()->KeepForAdministrators();
    if (row.XSL) component->SetXSL(row.XSL);
    if (row.XMLGram) component->SetXMLGram(row.XMLGram);
    if (row.NextAction) component->SetNextAction(row.NextAction);
    WideString events = row.Events;
    while (!events.empty()) {
      const size_t comma = events.find(u',');
      BindHandler(component, events.substr(0, comma));
      events = comma == WideString::npos ? WideString() : events.substr(comma + 1);
    }
  }
  return true;
}

// The handler of an event is the method named after the action and the event.
void TdmdXMLAdm::BindHandler(TXMLComponent* Component, const WideString& Event) {
  const TMethod method = MethodAddress(Component->GetName() + Event);
  if (!method.Assigned()) throw Exception(u"TdmdXMLAdm: no handler " + Component->GetName() + Event);
  if (Event == u"BeforeXMLService") Component->BeforeXMLService = method.As<void(TObject*, IXMLService*, bool&)>();
  else if (Event == u"BeforeXMLGram")
    Component->BeforeXMLGram = method.As<void(TObject*, IXMLGram*, IXMLCursor*, IXMLCursor*, bool&)>();
  else if (Event == u"AfterXMLGram")
    Component->AfterXMLGram = method.As<void(TObject*, IXMLGram*, IXMLCursor*, IXMLCursor*)>();
  else if (Event == u"BeforeInstruction")
    Component->BeforeInstruction =
        method.As<void(TObject*, IXMLInstruction*, IXMLCursor*, IXMLCursor*, IXMLCursor*, IXMLCursor*, bool&)>();
  else throw Exception(u"TdmdXMLAdm: no event " + Event);
}

// ---- handlers: each forwards to its page function ----

#define TAVRIK_ADM_FORWARD_BEFORE_XMLSERVICE(Name) \
  void TdmdXMLAdm::Name(TObject*, IXMLService* XMLService, bool& Handled) { XMLAdm::Name(*this, XMLService, Handled); }
#define TAVRIK_ADM_FORWARD_BEFORE_XMLGRAM(Name)                                                                 \
  void TdmdXMLAdm::Name(TObject*, IXMLGram* XMLGram, IXMLCursor* InputDoc, IXMLCursor* OutputDoc, bool& Skip) { \
    XMLAdm::Name(*this, XMLGram, InputDoc, OutputDoc, Skip);                                                    \
  }
#define TAVRIK_ADM_FORWARD_AFTER_XMLGRAM(Name)                                                      \
  void TdmdXMLAdm::Name(TObject*, IXMLGram* XMLGram, IXMLCursor* InputDoc, IXMLCursor* OutputDoc) { \
    XMLAdm::Name(*this, XMLGram, InputDoc, OutputDoc);                                              \
  }

TAVRIK_ADM_FORWARD_AFTER_XMLGRAM(Tavrik_StatsAfterXMLGram)
TAVRIK_ADM_FORWARD_BEFORE_XMLSERVICE(FormErrorBeforeXMLService)
TAVRIK_ADM_FORWARD_AFTER_XMLGRAM(FormErrorAfterXMLGram)
TAVRIK_ADM_FORWARD_AFTER_XMLGRAM(Tavrik_StatsXMLServiceAfterXMLGram)
TAVRIK_ADM_FORWARD_BEFORE_XMLGRAM(Tavrik_DashboardBeforeXMLGram)
TAVRIK_ADM_FORWARD_AFTER_XMLGRAM(Tavrik_DashboardAfterXMLGram)
TAVRIK_ADM_FORWARD_BEFORE_XMLGRAM(Tavrik_KillWaitingRequestBeforeXMLGram)
TAVRIK_ADM_FORWARD_BEFORE_XMLGRAM(Tavrik_KillRequestBeforeXMLGram)
TAVRIK_ADM_FORWARD_BEFORE_XMLGRAM(Tavrik_SetEnabledBeforeXMLGram)
TAVRIK_ADM_FORWARD_BEFORE_XMLGRAM(Tavrik_AddNewModuleBeforeXMLGram)
TAVRIK_ADM_FORWARD_BEFORE_XMLGRAM(Tavrik_KillModuleBeforeXMLGram)
TAVRIK_ADM_FORWARD_BEFORE_XMLGRAM(Tavrik_SuspendModuleBeforeXMLGram)
TAVRIK_ADM_FORWARD_BEFORE_XMLGRAM(Tavrik_ResumeModuleBeforeXMLGram)
TAVRIK_ADM_FORWARD_BEFORE_XMLSERVICE(WSDLBeforeXMLService)
TAVRIK_ADM_FORWARD_BEFORE_XMLGRAM(Tavrik_SetTavrik_StackBeforeXMLGram)
TAVRIK_ADM_FORWARD_AFTER_XMLGRAM(Tavrik_StatsXMLModuleAfterXMLGram)
TAVRIK_ADM_FORWARD_AFTER_XMLGRAM(Tavrik_FormatSettingsAfterXMLGram)
TAVRIK_ADM_FORWARD_BEFORE_XMLGRAM(Tavrik_ThreadsEventsBeforeXMLGram)
TAVRIK_ADM_FORWARD_BEFORE_XMLGRAM(Tavrik_GenerateXMLServicesBeforeXMLGram)
TAVRIK_ADM_FORWARD_BEFORE_XMLGRAM(Tavrik_GenerateAllXMLServicesBeforeXMLGram)
TAVRIK_ADM_FORWARD_BEFORE_XMLGRAM(Tavrik_GenerateQueriesBeforeXMLGram)
TAVRIK_ADM_FORWARD_BEFORE_XMLGRAM(Tavrik_GenerateAllQueriesBeforeXMLGram)
TAVRIK_ADM_FORWARD_AFTER_XMLGRAM(Tavrik_AdmMenuAfterXMLGram)
TAVRIK_ADM_FORWARD_BEFORE_XMLGRAM(Tavrik_SaveStatsBeforeXMLGram)
TAVRIK_ADM_FORWARD_BEFORE_XMLGRAM(Tavrik_CompareStatsBeforeXMLGram)
TAVRIK_ADM_FORWARD_BEFORE_XMLGRAM(Tavrik_CompareStatsXMLModuleBeforeXMLGram)
TAVRIK_ADM_FORWARD_BEFORE_XMLGRAM(Tavrik_CompareStatsXMLServiceBeforeXMLGram)
TAVRIK_ADM_FORWARD_BEFORE_XMLGRAM(Tavrik_DeleteStatsBeforeXMLGram)
TAVRIK_ADM_FORWARD_BEFORE_XMLGRAM(Tavrik_ListPerformanceCounterBeforeXMLGram)
TAVRIK_ADM_FORWARD_BEFORE_XMLSERVICE(Tavrik_EnqueueFileBeforeXMLService)
TAVRIK_ADM_FORWARD_BEFORE_XMLSERVICE(Tavrik_PingBeforeXMLService)
TAVRIK_ADM_FORWARD_BEFORE_XMLGRAM(Tavrik_SetTavrik_CheckfileAgeBeforeXMLGram)
TAVRIK_ADM_FORWARD_BEFORE_XMLGRAM(Tavrik_StatsQueryBeforeXMLGram)
TAVRIK_ADM_FORWARD_BEFORE_XMLGRAM(Tavrik_StatsQueriesBeforeXMLGram)
TAVRIK_ADM_FORWARD_BEFORE_XMLGRAM(Tavrik_DumpRequestBeforeXMLGram)
TAVRIK_ADM_FORWARD_BEFORE_XMLGRAM(Tavrik_KillUploadBeforeXMLGram)
TAVRIK_ADM_FORWARD_AFTER_XMLGRAM(Tavrik_PoolStatsAfterXMLGram)
TAVRIK_ADM_FORWARD_AFTER_XMLGRAM(Tavrik_ListThreadsAfterXMLGram)
TAVRIK_ADM_FORWARD_AFTER_XMLGRAM(Tavrik_ListRequestsAfterXMLGram)
TAVRIK_ADM_FORWARD_BEFORE_XMLGRAM(Tavrik_DumpProfileUserBeforeXMLGram)

void TdmdXMLAdm::Tavrik_AdmMenuBeforeInstruction(TObject*, IXMLInstruction* XMLInstruction, IXMLCursor* InputDoc,
                                                 IXMLCursor* OutputDoc, IXMLCursor* Input, IXMLCursor* Output,
                                                 bool& Skip) {
  XMLAdm::Tavrik_AdmMenuBeforeInstruction(*this, XMLInstruction, InputDoc, OutputDoc, Input, Output, Skip);
}

void TdmdXMLAdm::PublishHandlers() {
#define TAVRIK_ADM_PUBLISH(Name) PublishMethod(u## #Name, &TdmdXMLAdm::Name)
  TAVRIK_ADM_PUBLISH(Tavrik_StatsAfterXMLGram);
  TAVRIK_ADM_PUBLISH(FormErrorBeforeXMLService);
  TAVRIK_ADM_PUBLISH(FormErrorAfterXMLGram);
  TAVRIK_ADM_PUBLISH(Tavrik_StatsXMLServiceAfterXMLGram);
  TAVRIK_ADM_PUBLISH(Tavrik_DashboardBeforeXMLGram);
  TAVRIK_ADM_PUBLISH(Tavrik_DashboardAfterXMLGram);
  TAVRIK_ADM_PUBLISH(Tavrik_KillWaitingRequestBeforeXMLGram);
  TAVRIK_ADM_PUBLISH(Tavrik_KillRequestBeforeXMLGram);
  TAVRIK_ADM_PUBLISH(Tavrik_SetEnabledBeforeXMLGram);
  TAVRIK_ADM_PUBLISH(Tavrik_AddNewModuleBeforeXMLGram);
  TAVRIK_ADM_PUBLISH(Tavrik_KillModuleBeforeXMLGram);
  TAVRIK_ADM_PUBLISH(Tavrik_SuspendModuleBeforeXMLGram);
  TAVRIK_ADM_PUBLISH(Tavrik_ResumeModuleBeforeXMLGram);
  TAVRIK_ADM_PUBLISH(WSDLBeforeXMLService);
  TAVRIK_ADM_PUBLISH(Tavrik_SetTavrik_StackBeforeXMLGram);
  TAVRIK_ADM_PUBLISH(Tavrik_StatsXMLModuleAfterXMLGram);
  TAVRIK_ADM_PUBLISH(Tavrik_FormatSettingsAfterXMLGram);
  TAVRIK_ADM_PUBLISH(Tavrik_ThreadsEventsBeforeXMLGram);
  TAVRIK_ADM_PUBLISH(Tavrik_GenerateXMLServicesBeforeXMLGram);
  TAVRIK_ADM_PUBLISH(Tavrik_GenerateAllXMLServicesBeforeXMLGram);
  TAVRIK_ADM_PUBLISH(Tavrik_GenerateQueriesBeforeXMLGram);
  TAVRIK_ADM_PUBLISH(Tavrik_GenerateAllQueriesBeforeXMLGram);
  TAVRIK_ADM_PUBLISH(Tavrik_AdmMenuBeforeInstruction);
  TAVRIK_ADM_PUBLISH(Tavrik_AdmMenuAfterXMLGram);
  TAVRIK_ADM_PUBLISH(Tavrik_SaveStatsBeforeXMLGram);
  TAVRIK_ADM_PUBLISH(Tavrik_CompareStatsBeforeXMLGram);
  TAVRIK_ADM_PUBLISH(Tavrik_CompareStatsXMLModuleBeforeXMLGram);
  TAVRIK_ADM_PUBLISH(Tavrik_CompareStatsXMLServiceBeforeXMLGram);
  TAVRIK_ADM_PUBLISH(Tavrik_DeleteStatsBeforeXMLGram);
  TAVRIK_ADM_PUBLISH(Tavrik_ListPerformanceCounterBeforeXMLGram);
  TAVRIK_ADM_PUBLISH(Tavrik_EnqueueFileBeforeXMLService);
  TAVRIK_ADM_PUBLISH(Tavrik_PingBeforeXMLService);
  TAVRIK_ADM_PUBLISH(Tavrik_SetTavrik_CheckfileAgeBeforeXMLGram);
  TAVRIK_ADM_PUBLISH(Tavrik_StatsQueryBeforeXMLGram);
  TAVRIK_ADM_PUBLISH(Tavrik_StatsQueriesBeforeXMLGram);
  TAVRIK_ADM_PUBLISH(Tavrik_DumpRequestBeforeXMLGram);
  TAVRIK_ADM_PUBLISH(Tavrik_KillUploadBeforeXMLGram);
  TAVRIK_ADM_PUBLISH(Tavrik_PoolStatsAfterXMLGram);
  TAVRIK_ADM_PUBLISH(Tavrik_ListThreadsAfterXMLGram);
  TAVRIK_ADM_PUBLISH(Tavrik_ListRequestsAfterXMLGram);
  TAVRIK_ADM_PUBLISH(Tavrik_DumpProfileUserBeforeXMLGram);
#undef TAVRIK_ADM_PUBLISH
}

namespace XMLAdm {

void NotBuilt(const WideString& Action) { throw Exception(Action + u" is not available in this build"); }

}  // namespace XMLAdm
