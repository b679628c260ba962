#include "script_engine/XMLGramSupport.h"

#include "foundation/Errors.h"
#include "foundation/XMLRequest.h"

namespace gram {

WideString CurrentMessage() { return CurrentExceptionMessage(); }

TComPtr<IXMLRequest2> Request2(IXMLRequest* request) {
  TComPtr<IXMLRequest2> r;
  if (request) Supports(request, r);
  return r;
}

const ITraceRequest* TraceRequest(IXMLRequest* request) {
  TComPtr<IXMLRequest2> r = Request2(request);
  return r ? r->GetSelf() : nullptr;
}

bool Debugging(IXMLRequest* request) {
  TComPtr<IXMLRequest2> r = Request2(request);
  return r && r->GetDebug();
}

void LogError(IXMLRequest* request, const WideString& text) noexcept {
  if (!request) return;
  try {
    request->LogError(text);
  } catch (...) {  // the line is lost; the caller never raises from logging
    TraceSwallowed(u"TXMLGram", u"LogError");
  }
}

TCallStackLine::TCallStackLine(IXMLRequest* request, const WideString& line) {
  if (!request || !StackTraceActive.load(std::memory_order_relaxed)) return;
  request->PushCallStack(line);
  request_ = request;
}

TCallStackLine::~TCallStackLine() {
  if (!request_) return;
  try {
    request_->PopCallStack();
  } catch (...) {
    TraceSwallowed(u"TCallStackLine", u"Destroy - PopCallStack");
  }
}

TDebugItem::TDebugItem(IXMLRequest* request, const WideString& kind, const WideString& operation,
                       const WideString& name) {
  TComPtr<IXMLRequest2> r = Request2(request);
  if (!r || !r->GetDebug()) return;
  r->DebugStack(kind, operation, name, false, false);
  request_ = r;
}

TDebugItem::~TDebugItem() {
  if (!request_) return;
  try {
    request_->DebugUnstack();
  } catch (...) {
    TraceSwallowed(u"TDebugItem", u"Destroy - DebugUnstack");
  }
}

void TDebugItem::Dump(IXMLInstruction* instruction, const WideString& event, IXMLCursor* outputDoc) const {
  if (request_) request_->DebugDump(instruction, event, nullptr, outputDoc, nullptr, nullptr);
}

}  // namespace gram
