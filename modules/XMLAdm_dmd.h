// TdmdXMLAdm: the administration module. Its stored form holds the action
// components of the administration pages and operations (statistics, the
// dashboard, snapshots, query and service statistics, inspection, the
// generators of service descriptions and WSDL), each bound by name to the
// handler method named after the action and the event.
//
// The handler methods only forward to the page functions of XMLAdm_Pages.h,
// which live in one unit per family of pages.
//
// Every action but the error page FormError is kept for administrators
// (TXMLService::KeepForAdministrators): a services file may name who else
// runs it, or open it to everyone with an empty Security element.
#pragma once

#include <vector>

#include "app_server/XMLComponent.h"
#include "app_server/XMLModule.h"

// One row of the module's action table.
struct TAdmAction {
  const char16_t* Name;
  TXMLServiceScope Scope;
  const char16_t* XSL;         // nullptr: not set
  const char16_t* XMLGram;     // nullptr: not set
  const char16_t* NextAction;  // nullptr: not set
  const char16_t* Events;      // the handled events, comma-separated ("" for none)
};

// The action table of the stored form, in its order.
const std::vector<TAdmAction>& AdmActions();

#define TAVRIK_ADM_BEFORE_XMLSERVICE(Name) void Name(TObject* Sender, IXMLService* XMLService, bool& Handled);
#define TAVRIK_ADM_BEFORE_XMLGRAM(Name) \
  void Name(TObject* Sender, IXMLGram* XMLGram, IXMLCursor* InputDoc, IXMLCursor* OutputDoc, bool& Skip);
#define TAVRIK_ADM_AFTER_XMLGRAM(Name) \
  void Name(TObject* Sender, IXMLGram* XMLGram, IXMLCursor* InputDoc, IXMLCursor* OutputDoc);
#define TAVRIK_ADM_BEFORE_INSTRUCTION(Name)                                                                \
  void Name(TObject* Sender, IXMLInstruction* XMLInstruction, IXMLCursor* InputDoc, IXMLCursor* OutputDoc, \
            IXMLCursor* Input, IXMLCursor* Output, bool& Skip);

class TdmdXMLAdm : public TXMLModule {
 public:
  explicit TdmdXMLAdm(TComponent* Owner);
  ~TdmdXMLAdm() override;
  WideString ClassName() const override { return u"TdmdXMLAdm"; }

  // The action component of that name (nullptr when the form has none).
  TXMLComponent* Action(const WideString& Name) const;

  // ---- published handlers ----
  TAVRIK_ADM_AFTER_XMLGRAM(Tavrik_StatsAfterXMLGram)
  TAVRIK_ADM_BEFORE_XMLSERVICE(FormErrorBeforeXMLService)
  TAVRIK_ADM_AFTER_XMLGRAM(FormErrorAfterXMLGram)
  TAVRIK_ADM_AFTER_XMLGRAM(Tavrik_StatsXMLServiceAfterXMLGram)
  TAVRIK_ADM_BEFORE_XMLGRAM(Tavrik_DashboardBeforeXMLGram)
  TAVRIK_ADM_AFTER_XMLGRAM(Tavrik_DashboardAfterXMLGram)
  TAVRIK_ADM_BEFORE_XMLGRAM(Tavrik_KillWaitingRequestBeforeXMLGram)
  TAVRIK_ADM_BEFORE_XMLGRAM(Tavrik_KillRequestBeforeXMLGram)
  TAVRIK_ADM_BEFORE_XMLGRAM(Tavrik_SetEnabledBeforeXMLGram)
  TAVRIK_ADM_BEFORE_XMLGRAM(Tavrik_AddNewModuleBeforeXMLGram)
  TAVRIK_ADM_BEFORE_XMLGRAM(Tavrik_KillModuleBeforeXMLGram)
  TAVRIK_ADM_BEFORE_XMLGRAM(Tavrik_SuspendModuleBeforeXMLGram)
  TAVRIK_ADM_BEFORE_XMLGRAM(Tavrik_ResumeModuleBeforeXMLGram)
  TAVRIK_ADM_BEFORE_XMLSERVICE(WSDLBeforeXMLService)
  TAVRIK_ADM_BEFORE_XMLGRAM(Tavrik_SetTavrik_StackBeforeXMLGram)
  TAVRIK_ADM_AFTER_XMLGRAM(Tavrik_StatsXMLModuleAfterXMLGram)
  TAVRIK_ADM_AFTER_XMLGRAM(Tavrik_FormatSettingsAfterXMLGram)
  TAVRIK_ADM_BEFORE_XMLGRAM(Tavrik_ThreadsEventsBeforeXMLGram)
  TAVRIK_ADM_BEFORE_XMLGRAM(Tavrik_GenerateXMLServicesBeforeXMLGram)
  TAVRIK_ADM_BEFORE_XMLGRAM(Tavrik_GenerateAllXMLServicesBeforeXMLGram)
  TAVRIK_ADM_BEFORE_XMLGRAM(Tavrik_GenerateQueriesBeforeXMLGram)
  TAVRIK_ADM_BEFORE_XMLGRAM(Tavrik_GenerateAllQueriesBeforeXMLGram)
  TAVRIK_ADM_BEFORE_INSTRUCTION(Tavrik_AdmMenuBeforeInstruction)
  TAVRIK_ADM_AFTER_XMLGRAM(Tavrik_AdmMenuAfterXMLGram)
  TAVRIK_ADM_BEFORE_XMLGRAM(Tavrik_SaveStatsBeforeXMLGram)
  TAVRIK_ADM_BEFORE_XMLGRAM(Tavrik_CompareStatsBeforeXMLGram)
  TAVRIK_ADM_BEFORE_XMLGRAM(Tavrik_CompareStatsXMLModuleBeforeXMLGram)
  TAVRIK_ADM_BEFORE_XMLGRAM(Tavrik_CompareStatsXMLServiceBeforeXMLGram)
  TAVRIK_ADM_BEFORE_XMLGRAM(Tavrik_DeleteStatsBeforeXMLGram)
  TAVRIK_ADM_BEFORE_XMLGRAM(Tavrik_ListPerformanceCounterBeforeXMLGram)
  TAVRIK_ADM_BEFORE_XMLSERVICE(Tavrik_EnqueueFileBeforeXMLService)
  TAVRIK_ADM_BEFORE_XMLSERVICE(Tavrik_PingBeforeXMLService)
  TAVRIK_ADM_BEFORE_XMLGRAM(Tavrik_SetTavrik_CheckfileAgeBeforeXMLGram)
  TAVRIK_ADM_BEFORE_XMLGRAM(Tavrik_StatsQueryBeforeXMLGram)
  TAVRIK_ADM_BEFORE_XMLGRAM(Tavrik_StatsQueriesBeforeXMLGram)
  TAVRIK_ADM_BEFORE_XMLGRAM(Tavrik_DumpRequestBeforeXMLGram)
  TAVRIK_ADM_BEFORE_XMLGRAM(Tavrik_KillUploadBeforeXMLGram)
  TAVRIK_ADM_AFTER_XMLGRAM(Tavrik_PoolStatsAfterXMLGram)
  TAVRIK_ADM_AFTER_XMLGRAM(Tavrik_ListThreadsAfterXMLGram)
  TAVRIK_ADM_AFTER_XMLGRAM(Tavrik_ListRequestsAfterXMLGram)
  TAVRIK_ADM_BEFORE_XMLGRAM(Tavrik_DumpProfileUserBeforeXMLGram)

 protected:
  bool ReadStoredForm() override;

 private:
  void PublishHandlers();
  void BindHandler(TXMLComponent* Component, const WideString& Event);
};
