// The framework's own exception classes and the error-chaining convention.
//
// An operation adds its context to a failure in one way: AddFailureContext
// runs the work and, when it raises, the operation's handler, which either
// writes the operation's line to the request log (LogError) or raises the
// exception again with the line in front of its message
// (ReRaiseCurrentWithContext, as a rule "Class.Method" or a short
// description of what it was doing), so the final message reads as a stack
// of context lines with the innermost failure last; an operation that
// reports its failures as a class of its own raises that one with a prefix
// (RaiseCurrentAs). A failure is dropped only through TraceSwallowed, which
// traces and counts it. This is the whole vocabulary (CONTRIBUTING.md,
// "Failures"; scripts/check-failures holds the units to it).
#pragma once

#include <cstdint>
#include <utility>

#include "foundation/ServerNames.h"
#include "platform/win/Exceptions.h"

// Ends the processing of a request quietly, without the error page
// ("REQUEST_KILLED", "WAIT_TIMEOUT", "Timeout", ...).
DECLARE_EXCEPTION(ETavrikExit, Exception)
// The error code (IXMLRequest::RaiseError) of a request the server cannot
// serve now for a cause of its own (its disk is full, say): answered 503
// with Retry-After, never handled as the service's own error. (A code, not
// a class: the code stays on the request, a class does not cross the
// interfaces' calls.) Its text names no file of the server's.
inline constexpr std::u16string_view kServiceUnavailableCode = names::kSERVICE_UNAVAILABLE;
// The seconds a 503 for a cause of the server's own (that code, a pool's
// wait that ended, a limit of the host, a stop) asks the client to wait
// before it tries again (Retry-After).
inline constexpr unsigned kRetryAfterSeconds = 1;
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

// For use inside a catch block: an exception of class Caught being handled
// goes on as a new exception of class Raised whose message is Prefix
// followed directly by its own, for an operation that reports its failures
// as one class of its own (the caught class and its fields are not kept);
// anything else is rethrown unchanged.
template <class Raised = Exception, class Caught = Exception>
[[noreturn]] void RaiseCurrentAs(const WideString& prefix) {
  try {
    throw;
  } catch (const Caught& e) {
    throw Raised(prefix + e.Message());
  }
}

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

// The one handler of a failure that is dropped on purpose: a destructor's
// that it cannot let out, or one whose loss the caller has weighed (a
// comment at the catch says why). It counts the failure in
// SwallowedFailureCount and writes the warning trace of Source naming the
// operation and the exception (no trace when warnings are off). Use inside
// catch (...).
void TraceSwallowed(const WideString& source, const WideString& operation);

// How many failures TraceSwallowed (and ReportSwallowed below the
// framework) has dropped since the process started.
int64_t SwallowedFailureCount();
