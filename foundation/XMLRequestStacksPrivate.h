// TRequestStacks: where a request is and what went wrong there — the call
// stack (a line per operation running, for the administration and the
// error report), the stack of the XMLServices it runs with a count per
// name (a name entered more than MaxServiceReentry times at once is an
// overflow), the error code and the error log (the first entry is the
// message of the error response).
//
// Lifetime: a part of its request (TXMLRequest), made and freed with it;
// the request lends itself for the trace lines.
// Threads: the request's own thread. The call stack alone is also read by
// other threads (the administration shows a running request's stack):
// pushes, pops and CallStackText take its lock.
#pragma once

#include <memory>
#include <mutex>

#include "foundation/Trace.h"
#include "platform/win/Text.h"
#include "platform/win/WideStrings.h"

class TRequestStacks {
 public:
  explicit TRequestStacks(const ITraceRequest* Trace) : FTrace(Trace) {}

  // ---- the call stack ----
  void PushCallStack(const WideString& Line);
  void PopCallStack();  // nothing when empty
  WideString CallStackText();
  // The list itself, unlocked: for the request's own thread.
  TWideStrings& CallStack() { return FCallStack; }

  // ---- the XMLService stack ----
  void StackXMLService(const WideString& Name);
  void UnstackXMLService(const WideString& Name);
  TWideStrings& ServiceStack() { return FServiceStack; }

  // ---- errors ----
  const WideString& ErrorCode() const { return FErrorCode; }
  void SetErrorCode(const WideString& Value) { FErrorCode = Value; }
  void AddLogItem(const WideString& Text);  // in front of the log
  void LogError(const WideString& Text);    // at the end of the log
  // Logs the text, keeps the code and raises it.
  [[noreturn]] void RaiseError(const WideString& Code, const WideString& Text);
  void ClearErrors();
  // The log, none until a first entry (or a copy's).
  TWideStrings* LogErrors() const { return FLogErrors.get(); }
  TWideStrings& ObtainLogErrors();

  // Takes the call stack, the error code and the error log of Source; the
  // XMLService stack stays this request's.
  void CopyFrom(const TRequestStacks& Source);

 private:
  WideString ServiceNames() const;  // comma text of the XMLService names

  const ITraceRequest* FTrace;
  TWideStrings FCallStack;
  std::mutex FCallStackLock;  // guards FCallStack's pushes, pops and text
  TWideStrings FServiceStack;
  TWideStrings FServiceCounts;  // name = times entered
  WideString FErrorCode;
  std::unique_ptr<TWideStrings> FLogErrors;
};
