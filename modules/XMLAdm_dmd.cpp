/*
 * Builds the administration module's action components from one static table and wires their
 * events to handler methods. ReadStoredForm first publishes each handler under its own name, then
 * creates one TXMLComponent per row, copies the row's settings to it and passes each listed event
 * to BindHandler. BindHandler joins the component's name and the event, looks that name up among
 * the published methods and assigns the result to the matching event property. At run time a
 * handler drops its Sender and calls the function of the same name in namespace XMLAdm, with the
 * module as first argument. The table, the published list and the method names therefore have to
 * agree letter for letter.
 */
#include "modules/XMLAdm_dmd.h"

#include "foundation/Errors.h"
#include "foundation/ServerNames.h"
#include "modules/XMLAdm_Pages.h"

// The columns follow TAdmAction: name, scope, XSL, XMLGram, next action, events. Rows with a next
// action are operations that lead on to a page: the save of statistics names the statistics page,
// the others name the dashboard. A new row that lists an event also needs the handler method
// declared, forwarded and published, or loading the form raises an exception.
const std::vector<TAdmAction>& AdmActions() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. The rows store bare character pointers and copy no text, which means that whatever a
  // row names must live as long as the table, as string literals do.
  static const std::vector<TAdmAction> actions = {
      {names::kStats, scPrivate, names::kStatsXsl, nullptr, nullptr, u"AfterXMLGram"},
      {u"FormError", scPublic, u"FormError.xsl", u"FormError.xmlgram", nullptr, u"BeforeXMLService,AfterXMLGram"},
      {names::kStatsXMLService, scPrivate, names::kStatsXMLServiceXsl, nullptr, nullptr, u"AfterXMLGram"},
      {names::kDashboard, scPrivate, names::kDashboardXsl, names::kDashboardXmlgram, nullptr,
       u"BeforeXMLGram,AfterXMLGram"},
      {names::kKillWaitingRequest, scPrivate, nullptr, nullptr, names::kDashboard, u"BeforeXMLGram"},
      {names::kKillRequest, scPrivate, nullptr, nullptr, names::kDashboard, u"BeforeXMLGram"},
      {names::kSetEnabled, scPrivate, nullptr, nullptr, names::kDashboard, u"BeforeXMLGram"},
      {names::kAddNewModule, scPublic, nullptr, nullptr, names::kDashboard, u"BeforeXMLGram"},
      {names::kKillModule, scPrivate, nullptr, nullptr, names::kDashboard, u"BeforeXMLGram"},
      {names::kSuspendModule, scPrivate, nullptr, nullptr, names::kDashboard, u"BeforeXMLGram"},
      {names::kResumeModule, scPrivate, nullptr, nullptr, names::kDashboard, u"BeforeXMLGram"},
      {u"WSDL", scPublic, nullptr, nullptr, nullptr, u"BeforeXMLService"},
      {names::kSetTavrik_Stack, scPrivate, nullptr, nullptr, names::kDashboard, u"BeforeXMLGram"},
      {names::kStatsXMLModule, scPrivate, names::kStatsXMLModuleXsl, nullptr, nullptr, u"AfterXMLGram"},
      {names::kFormatSettings, scPublic, nullptr, nullptr, nullptr, u"AfterXMLGram"},
      {names::kThreadsEvents, scPublic, nullptr, nullptr, nullptr, u"BeforeXMLGram"},
      {names::kGenerateXMLServices, scPublic, nullptr, nullptr, nullptr, u"BeforeXMLGram"},
      {names::kGenerateAllXMLServices, scPublic, nullptr, nullptr, nullptr, u"BeforeXMLGram"},
      {names::kGenerateQueries, scPublic, nullptr, nullptr, nullptr, u"BeforeXMLGram"},
      {names::kGenerateAllQueries, scPublic, nullptr, nullptr, nullptr, u"BeforeXMLGram"},
      {names::kAdmPortal, scPrivate, names::kAdmPortalXsl, names::kAdmPortalXmlgram, nullptr, u""},
      {names::kAdmMenu, scPublic, names::kAdmMenuXsl, names::kAdmMenuXmlgram, nullptr,
       u"BeforeInstruction,AfterXMLGram"},
      {names::kAdmResizeBar, scPublic, names::kAdmResizeBarXsl, nullptr, nullptr, u""},
      {names::kSaveStats, scPublic, nullptr, nullptr, names::kStats, u"BeforeXMLGram"},
      {names::kCompareStats, scPublic, names::kCompareStatsXsl, nullptr, nullptr, u"BeforeXMLGram"},
      {names::kCompareStatsXMLModule, scPublic, names::kCompareStatsXMLModuleXsl, nullptr, nullptr, u"BeforeXMLGram"},
      {names::kCompareStatsXMLService, scPublic, names::kCompareStatsXMLServiceXsl, nullptr, nullptr, u"BeforeXMLGram"},
      {names::kDeleteStats, scPublic, nullptr, nullptr, nullptr, u"BeforeXMLGram"},
      {names::kListPerformanceCounter, scPublic, names::kListPerformanceCounterXsl, nullptr, nullptr, u"BeforeXMLGram"},
      {names::kEnqueueFile, scPublic, nullptr, nullptr, nullptr, u"BeforeXMLService"},
      {names::kPing, scPublic, nullptr, nullptr, nullptr, u"BeforeXMLService"},
      {names::kSetTavrik_CheckfileAge, scPublic, nullptr, nullptr, names::kDashboard, u"BeforeXMLGram"},
      {names::kSetNeedToInitialize, scPublic, nullptr, nullptr, names::kDashboard, u""},
      {names::kStatsQuery, scPublic, names::kStatsQueryXsl, nullptr, nullptr, u"BeforeXMLGram"},
      {names::kStatsQueries, scPublic, names::kStatsQueriesXsl, nullptr, nullptr, u"BeforeXMLGram"},
      {names::kDumpRequest, scPublic, names::kDumpRequestXsl, names::kDumpRequestXmlgram, nullptr, u"BeforeXMLGram"},
      {names::kKillUpload, scPublic, nullptr, nullptr, nullptr, u"BeforeXMLGram"},
      {names::kPoolStats, scPublic, names::kPoolStatsXsl, nullptr, nullptr, u"AfterXMLGram"},
      {names::kListThreads, scPrivate, names::kListThreadsXsl, nullptr, nullptr, u"AfterXMLGram"},
      {names::kListRequests, scPrivate, names::kListRequestsXsl, nullptr, nullptr, u"AfterXMLGram"},
      {names::kDumpProfileUser, scPublic, nullptr, nullptr, nullptr, u"BeforeXMLGram"},
  };
  return actions;
}

// Creates no actions: they appear only once ReadStoredForm has run, so Action finds none of them
// before that.
TdmdXMLAdm::TdmdXMLAdm(TComponent* Owner) : TXMLModule(Owner) {}

TdmdXMLAdm::~TdmdXMLAdm() = default;

TXMLComponent* TdmdXMLAdm::Action(const WideString& Name) const {
  // The cast turns a component of another class into nullptr too, so a caller tests one result for
  // both cases.
  return dynamic_cast<TXMLComponent*>(FindComponent(Name));
}

// Runs through the table in order and leaves one configured component per row. A wrong event or a
// missing handler is not skipped: the exception from BindHandler ends the loop, and the later rows
// get no component.
bool TdmdXMLAdm::ReadStoredForm() {
  // Has to come before the loop, because BindHandler finds handlers only among the methods
  // published by then.
  PublishHandlers();
  for (const TAdmAction& row : AdmActions()) {
    // The module is passed as owner and nothing here deletes the component; Action later finds it
    // by name through the module.
    auto* component = new TXMLComponent(this);
    // The name is set before any event is bound, since BindHandler builds the handler's name from
    // GetName.
    component->SetName(row.Name);
    component->SetScope(row.Scope);
    // Every action but the error page, which any failed request shows.
    if (WideString(row.Name) != u"FormError") component->GetXMLService()->KeepForAdministrators();
    // A nullptr column skips the setter, so the component keeps whatever it had from construction.
    if (row.XSL) component->SetXSL(row.XSL);
    if (row.XMLGram) component->SetXMLGram(row.XMLGram);
    if (row.NextAction) component->SetNextAction(row.NextAction);
    WideString events = row.Events;
    // Takes one event off the front per turn. For "BeforeXMLService,AfterXMLGram" the comma is at
    // 16: the first turn binds the 16 characters before it and keeps "AfterXMLGram"; the second
    // finds no comma, binds the whole rest and empties the string. An empty list never enters the
    // loop.
    while (!events.empty()) {
      const size_t comma = events.find(u',');
      // Without a comma the length is npos, and substr then returns everything that is left.
      // Spaces are not trimmed, so a blank after a comma would become part of the event name and
      // match nothing.
      BindHandler(component, events.substr(0, comma));
      events = comma == WideString::npos ? WideString() : events.substr(comma + 1);
    }
  }
  // There is no false result: a failure leaves as an exception.
  return true;
}

// The handler of an event is the method named after the action and the event.
void TdmdXMLAdm::BindHandler(TXMLComponent* Component, const WideString& Event) {
  // For the action FormError and the event AfterXMLGram this looks up "FormErrorAfterXMLGram".
  const TMethod method = MethodAddress(Component->GetName() + Event);
  // Stops a misspelt or unpublished handler while the form loads, instead of leaving the event
  // silently unbound.
  if (!method.Assigned()) throw Exception(u"TdmdXMLAdm: no handler " + Component->GetName() + Event);
  // The event name alone selects the signature given to As, so each signature here has to equal
  // that of the handlers declared for the event. A new kind of event needs a branch here; until
  // then it ends in the exception of the last branch.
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
// Skip goes on by reference, so what the page function stores in it reaches the caller of the
// event. Handled works the same way in the service variant above.
#define TAVRIK_ADM_FORWARD_BEFORE_XMLGRAM(Name)                                                                 \
  void TdmdXMLAdm::Name(TObject*, IXMLGram* XMLGram, IXMLCursor* InputDoc, IXMLCursor* OutputDoc, bool& Skip) { \
    XMLAdm::Name(*this, XMLGram, InputDoc, OutputDoc, Skip);                                                    \
  }
// The variant for the event after the gram has no flag to pass back; the page function works
// through the gram and the two cursors.
#define TAVRIK_ADM_FORWARD_AFTER_XMLGRAM(Name)                                                      \
  void TdmdXMLAdm::Name(TObject*, IXMLGram* XMLGram, IXMLCursor* InputDoc, IXMLCursor* OutputDoc) { \
    XMLAdm::Name(*this, XMLGram, InputDoc, OutputDoc);                                              \
  }

// Each name stands for two functions, the member defined here and the function in XMLAdm that it
// calls. A rename has to reach both, as well as the declaration in the class and the entry in
// PublishHandlers. The macro must also suit the event at the end of the name, because the argument
// lists differ.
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
  // Written out by hand because it is the one handler of BeforeInstruction. The XMLAdm qualifier
  // is needed: without it, name lookup would stop at the member of the same name.
  XMLAdm::Tavrik_AdmMenuBeforeInstruction(*this, XMLInstruction, InputDoc, OutputDoc, Input, Output, Skip);
}

// Registers the handlers under the names that BindHandler asks for. The list has to cover every
// pair of action and event in the table; a method left out here still compiles and shows up only
// as an exception when the form loads.
void TdmdXMLAdm::PublishHandlers() {
// Makes the published name out of the method's own identifier: WSDLBeforeXMLService is published
// as the UTF-16 string "WSDLBeforeXMLService". Key and method thus cannot drift apart, and
// renaming a method changes the name under which it is looked up.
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

// Never returns normally. Action opens the message, so "WSDL" gives "WSDL is not available in this
// build".
void NotBuilt(const WideString& Action) { throw Exception(Action + u" is not available in this build"); }

}  // namespace XMLAdm
