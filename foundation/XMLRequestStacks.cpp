/*
 * Keeps a request's call stack, its nested service entries with a count per name, and its error
 * code and log. Entering a service too often, or leaving one whose count is zero, ends in one
 * raising path that logs the text, stores the code and throws. Pushes, pops and text reads of the
 * call stack take one mutex, and the trace calls are made outside it.
 */
#include "foundation/Errors.h"
#include "foundation/ServerNames.h"
#include "foundation/XMLRequestStacksPrivate.h"

namespace {

constexpr std::u16string_view kSource = u"TXMLRequest";

}  // namespace

// ---- the call stack -------------------------------------------------------------------

void TRequestStacks::PushCallStack(const WideString& Line) {
  if (LogLevelDebug) TraceDebug(LogSettings, FTrace, names::kStack, Line);
  std::lock_guard<std::mutex> lock(FCallStackLock);
  FCallStack.Add(Line);
}

void TRequestStacks::PopCallStack() {
  WideString last;
  // Read once, so that the copy under the lock and the trace after it go by the same answer.
  const bool debug = LogLevelDebug;
  {
    std::lock_guard<std::mutex> lock(FCallStackLock);
    const int n = FCallStack.GetCount();
    if (n == 0) return;
    // The line is kept only for the debug trace.
    if (debug) last = FCallStack.Get(n - 1);
    FCallStack.Delete(n - 1);
  }
  if (debug) TraceDebug(LogSettings, FTrace, names::kStack, u"Unstack " + last);
}

WideString TRequestStacks::CallStackText() {
  std::lock_guard<std::mutex> lock(FCallStackLock);
  return FCallStack.GetText();
}

// ---- the XMLService stack -------------------------------------------------------------

WideString TRequestStacks::ServiceNames() const { return FServiceCounts.GetCommaText(); }

void TRequestStacks::StackXMLService(const WideString& Name) {
  FServiceStack.Add(Name);
  int i = FServiceCounts.IndexOf(Name);
  if (i < 0) {
    FServiceCounts.AddWithValue(Name, 1);
    return;
  }
  int64_t n = FServiceCounts.GetItemValue(i);
  // The first entry sets the count to 1 untested; later ones are tested before the count rises.
  // With MaxServiceReentry at 3, entries one to three pass and the fourth raises STACK_OVERFLOW.
  if (n >= MaxServiceReentry)
    RaiseError(u"STACK_OVERFLOW", u"XMLService Stack overflow: " + Name + u" " + ServiceNames());
  FServiceCounts.SetItemValue(i, n + 1);
}

void TRequestStacks::UnstackXMLService(const WideString& Name) {
  // Drops the last entry whatever its name, while the count goes by Name, so services must be left
  // in the reverse order of entry for the two to agree.
  if (int n = FServiceStack.GetCount(); n > 0) FServiceStack.Delete(n - 1);
  int i = FServiceCounts.IndexOf(Name);
  if (i < 0) {
    if (LogLevelWarning)
      TraceWarning(LogSettings, FTrace, kSource, u"UnstackXMLService - XMLService not found in stack: " + Name);
    return;
  }
  int64_t n = FServiceCounts.GetItemValue(i);
  if (n == 0) RaiseError(u"UNSTACK", u"Negative unstack operation: " + Name + u" " + ServiceNames());
  if (n == 1) FServiceCounts.Delete(i);
  else FServiceCounts.SetItemValue(i, n - 1);
}

// ---- errors ------------------------------------------------------------------------------

TWideStrings& TRequestStacks::ObtainLogErrors() {
  if (!FLogErrors) FLogErrors = std::make_unique<TWideStrings>();
  return *FLogErrors;
}

void TRequestStacks::AddLogItem(const WideString& Text) { ObtainLogErrors().Insert(0, Text); }

void TRequestStacks::LogError(const WideString& Text) {
  if (LogLevelDebug) TraceDebug(LogSettings, FTrace, kSource, u"LogError: " + Text);
  ObtainLogErrors().Add(Text);
}

void TRequestStacks::RaiseError(const WideString& Code, const WideString& Text) {
  if (LogLevelDebug) TraceDebug(LogSettings, FTrace, kSource, u"RaiseError: " + Code + u" " + Text);
  LogError(Text);
  FErrorCode = Code;
  // The exception carries just the code; the text is in the log.
  throw Exception(Code);
}

void TRequestStacks::ClearErrors() {
  FErrorCode.clear();
  if (FLogErrors) FLogErrors->Clear();
}

void TRequestStacks::CopyFrom(const TRequestStacks& Source) {
  FCallStack.Assign(Source.FCallStack);
  FErrorCode = Source.FErrorCode;
  // Without a log in Source an existing one is emptied but not freed, so a pointer taken from
  // LogErrors stays valid.
  if (Source.FLogErrors) ObtainLogErrors().Assign(*Source.FLogErrors);
  else if (FLogErrors) FLogErrors->Clear();
}
