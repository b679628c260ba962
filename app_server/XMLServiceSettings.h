// What a service (TXMLService, XMLService.h) is given and what it counts,
// apart from its run-time work, so that its parts read it without knowing
// the service's class:
//   TXMLServiceSettings    the settings its action component writes from the
//                          definition's element (XMLCollectionModules.cpp)
//   TXMLServiceEvents      its thirteen event callbacks and the event bindings
//                          read from the definition
//   TXMLServiceStatistics  its statistics records
// and the context names the service reads at every request.
#pragma once

#include <array>
#include <cstdint>

#include "app_server/XMLEventTypes.h"
#include "foundation/ContextTable.h"
#include "foundation/ServerNames.h"
#include "foundation/Stats.h"
#include "platform/win/WideStrings.h"

enum TXMLServiceScope : uint8_t { scPrivate = 0, scProtected = 1, scPublic = 2, scPublished = 3 };

// The thirteen events of a service, in the order of its callbacks.
enum class TXMLServiceEvent : uint8_t {
  BeforeXMLService,
  BeforeXMLGram,
  BeforeInstruction,
  BeforeInternalInstruction,
  AfterInternalInstruction,
  AfterInstruction,
  AfterXMLGram,
  OnAbort,
  OnCompensate,
  BeforeXSL,
  AfterXSL,
  AfterXMLService,
  OnException,
};
constexpr int kXMLServiceEventCount = 13;
// "BeforeXMLService", ...
const char16_t* XMLServiceEventName(TXMLServiceEvent Event);

// The context names the service reads at every request, made once for the
// process.
struct TServiceNames {
  TContextKey SkipContainer = TContextKey::Known(names::kSkipContainer),
              ContainerName = TContextKey::Known(names::kContainerName),
              StandardParams = TContextKey::Known(names::kStandardParams),
              OutputFormat = TContextKey::Known(names::kOutputFormat), Host = TContextKey::Known(names::kHost),
              ScriptName = TContextKey::Known(names::kScriptName),
              SOAPBodyElementName = TContextKey::Known(names::kSOAPBodyElementName),
              UserComment = TContextKey::Known(names::kUserComment), Fake = TContextKey::Known(names::kFake),
              ReplaySessionFileName = TContextKey::Known(names::kReplaySessionFileName),
              ReplaySessionID = TContextKey::Known(names::kReplaySessionID),
              XSLFile = TContextKey::Known(names::kXSLFile), Formatter = TContextKey::Known(names::kFormatter),
              Language = TContextKey::Known(names::kLanguage), SkipContent = TContextKey::Known(names::kSkipContent),
              OutputFileName = TContextKey::Known(names::kOutputFileName),
              ExceptionAction = TContextKey::Known(u"ExceptionAction"), NextAction = TContextKey::Known(u"NextAction"),
              OutputContentType = TContextKey::Known(names::kOutputContentType),
              Exception = TContextKey::Known(names::kException), Warning = TContextKey::Known(names::kWarning),
              Info{names::kInfo};
};
inline const TServiceNames& ServiceNames() {
  static const TServiceNames names;
  return names;
}

// The settings of a service, written through its action component
// (XMLComponent.h) from the definition's element, read by the service and
// its parts.
struct TXMLServiceSettings {
  WideString DataSource;
  bool Debug = false;
  WideString ExceptionAction;
  TWideStrings InputParams;
  WideString NextAction;
  TXMLServiceScope Scope = scPublic;
  WideString PreXSL;
  bool Profiler = false;
  WideString XMLGram;
  WideString XMLPath;
  WideString XSL;
  // The services file that defines the service, and the line of its
  // XMLGram there: where a missing script is reported (0: unknown).
  WideString DefinedIn;
  int32_t XMLGramLine = 0;
  WideString ModuleName;      // the module that holds the component
  TWideStrings SecurityList;  // upper-cased group and user names
  // The HTTP method a web request must use to run the service (its Method
  // element, upper-cased); empty: any.
  WideString Method;
  // An action of a standard module that changes or shows the server's
  // state: kept for administrators unless a services file grants it. Its
  // SecurityList starts as the administrators (the group ADM and the user
  // SUPERVISOR); a services file's Security element replaces the list, and
  // an empty one opens the action to everyone. While the list is not empty
  // and there is no security file (nobody can log in), it is refused.
  bool KeptForAdministrators = false;
  void KeepForAdministrators() {
    KeptForAdministrators = true;
    SecurityList.Clear();
    SecurityList.Add(u"ADM");
    SecurityList.Add(u"SUPERVISOR");
  }
  // Kept for administrators and opened to everyone by a services file.
  bool OpenedToEveryone() const { return KeptForAdministrators && SecurityList.Count() == 0; }
  // How long a conversion to PDF waits for the converter.
  uint32_t PDFConverterTimeoutMs = 60000;
};

// The event callbacks of a service (its component sets them, or a
// definition's Events/Event element binds a module method by name) and
// the bindings read from the definition.
struct TXMLServiceEvents {
  TBeforeXMLServiceEvent BeforeXMLService;
  TBeforeXMLGramEvent BeforeXMLGram;
  TBeforeInstructionEvent BeforeInstruction;
  TBeforeInternalInstructionEvent BeforeInternalInstruction;
  TAfterInternalInstructionEvent AfterInternalInstruction;
  TAfterInstructionEvent AfterInstruction;
  TAfterXMLGramEvent AfterXMLGram;
  TXMLAbortEvent OnAbort;
  TXMLCompensateEvent OnCompensate;
  TBeforeXSLEvent BeforeXSL;
  TAfterXSLEvent AfterXSL;
  TAfterXMLServiceEvent AfterXMLService;
  TXMLExceptionEvent OnException;

  std::array<TScriptEvent, kXMLServiceEventCount> MethodBindings;  // Script "0"
  std::array<TScriptEvent, kXMLServiceEventCount> ScriptBindings;  // the nine script events
  // Hooks exist for Name + ".BeforeXMLService", ".AfterXMLService", ".BeforeXSL", ".AfterXSL", ".OnException".
  bool HasBeforeXMLServiceHooks = false, HasAfterXMLServiceHooks = false, HasBeforeXSLHooks = false,
       HasAfterXSLHooks = false, HasOnExceptionHooks = false;
};

// The statistics records of a service, read by the statistics pages.
struct TXMLServiceStatistics {
  TStats AfterXMLServiceStats, AfterXSLStats, BeforeXMLServiceStats, BeforeXSLStats, OnExceptionStats,
      StandardParamsStats, ServiceStats, XSLStats;
};
