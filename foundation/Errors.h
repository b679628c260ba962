// The framework's own exception classes and the error-chaining convention.
//
// An operation that catches an exception adds its own context line (as a
// rule "Class.Method", or a short description of what it was doing) and
// raises it again with ReRaiseWithContext, so the final message reads as a
// stack of context lines with the innermost failure last.
#pragma once

#include "platform/win/Exceptions.h"

// Ends the processing of a request quietly, without the error page
// ("REQUEST_KILLED", "WAIT_TIMEOUT", "Timeout", ...).
DECLARE_EXCEPTION(ETavrikExit, Exception)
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
