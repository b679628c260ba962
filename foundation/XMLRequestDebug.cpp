// The request's step debugger and profiler switches. Both are allowed by
// the global parameters only ("Tavrik_Debug", "Tavrik_Profiler" = "1").
#include "foundation/XMLRequest.h"

namespace {

bool GlobalFlag(const TComPtr<IXMLContext>& params, const WideString& name) {
  return params && params->GetValue(name) == u"1";
}

}  // namespace

void TXMLRequest::SetDebug(bool Value) {
  FDebug = false;
  if (GlobalFlag(FGlobalParams, u"Tavrik_Debug")) FDebug = Value;
}

void TXMLRequest::SetProfiler(bool Value) {
  FProfiler = false;
  if (!GlobalFlag(FGlobalParams, u"Tavrik_Profiler")) return;
  FProfiler = Value;
  if (!FProfilerStats) FProfilerStats = std::make_unique<TWideStrings>();
}

// The debugger document and its steps are written by the debugger proper;
// until it is built in, a debugged request records nothing.
void TXMLRequest::DebugDump(IXMLInstruction*, const WideString&, IUnknown*, IXMLCursor*, IUnknown*,
                            IXMLCursor*) {}
void TXMLRequest::DebugStep(const WideString&, const WideString&, const WideString&, bool,
                            IXMLInstruction*, const WideString&, IUnknown*, IXMLCursor*, IUnknown*,
                            IXMLCursor*) {}
void TXMLRequest::DebugException(const WideString&, const WideString&, IXMLInstruction*, IXMLCursor*,
                                 IXMLCursor*, const WideString&) {}
void TXMLRequest::DebugStepSimple(const WideString&, IXMLCursor*, IXMLCursor*) {}
void TXMLRequest::DebugStack(const WideString&, const WideString&, const WideString&, bool, bool) {}
void TXMLRequest::DebugUnstack() {}
void TXMLRequest::SaveProfilerDoc(bool) {}
