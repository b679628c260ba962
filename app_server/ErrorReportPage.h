// The server's own page of the full error report: the exception document
// of a failed request (its message, log, record file, cookies, fields,
// context and addresses) as HTML, through a stylesheet built into the
// server. It is shown to a logged-in administrator, or to everybody on a
// server in development, whatever the application's pools are called; an
// application that serves its own FormError page in the pool "TavrikAdm"
// shows that one instead.
#pragma once

#include "platform/win/Text.h"

// The page for ExceptionDocument (the root element "document" and its
// children, as the exception handler builds it) and Message, the failure's
// message as this client may see it.
WideString BuiltInErrorReportPage(const WideString& ExceptionDocument, const WideString& Message);
