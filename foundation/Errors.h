// The framework's own exception classes and the error-chaining convention.
//
// An operation adds its context to a failure in one way: AddFailureContext
// runs the work and, when it raises, the operation's handler, which either
// writes the operation's line to the request log (LogError) or raises the
// exception again with the line in front of its message
// (ReRaiseCurrentWithContext, as a rule "Class.Method" or a short
// description of what it was doing), so the final message reads as a stack
// of context lines with the innermost failure last.
#pragma once

#include <utility>

#include "platform/win/Exceptions.h"

// Ends the processing of a request quietly, without the error page
// ("REQUEST_KILLED", "WAIT_TIMEOUT", "Timeout", ...).
DECLARE_EXCEPTION(ETavrikExit, Exception)
// The error code (IXMLRequest::RaiseError) of a request the server cannot
// serve now for a cause of its own (its disk is full, say): answered 503
// with Retry-After, never handled as the service's own error. (A code, not
// a class: the code stays on the request, a class does not cross the
// interfaces' calls.) Its text names no file of the server's.
inline constexpr std::u16string_view kServiceUnavailableCode = u"Tavrik_SERVICE_UNAVAILABLE";
// A user-level error.
DECLARE_EXCEPTION(EUser, Exception)
// A constraint declared in a script failed.
DECLARE_EXCEPTION(EConstraint, EUser)

// Raises an exception of exactly E's class whose message is Context, CR LF,
// then E's message. The fields of E's class are kept as they were.
[[noreturn]] void ReRaiseWithContext(const Exception& e, const WideString& context);

// For use inside a catch block: an Exception being handled is raised again
// with the context line; anything else is rethrown unchanged.
[[noreturn]] void ReRaiseCurrentWithContext(const WideString& context);

// For use inside a catch block: the message of the exception being
// handled ("unknown error" for one that carries none).
WideString CurrentExceptionMessage();

// Runs Work and gives back what it returns. When Work raises, OnFailure runs
// inside the handler (the exception is current there), then the exception
// goes on unchanged unless OnFailure raised one of its own.
template <class Work, class OnFailure>
decltype(auto) AddFailureContext(Work&& work, OnFailure&& onFailure) {
  try {
    return std::forward<Work>(work)();
  } catch (...) {
    std::forward<OnFailure>(onFailure)();
    throw;
  }
}

// A destructor's handler for what it cannot let out: the warning trace of
// Source names the operation and the exception (nothing when warnings are
// off). Use inside catch (...).
void TraceSwallowed(const WideString& source, const WideString& operation);
