// The framework's own context names ("Tavrik_" and then anything) that a
// client may send: the one list, kept here for every layer.
//
// A host puts the client's fields and cookies into the request context; a
// "Tavrik_" name that is not listed here is dropped there, so every other
// framework value (output headers and file names, switches, results of the
// authentication, paths) is set by the server only and can be trusted.
//
// The list: what browsers and forms send to the framework.
//  - cookies: Tavrik_Session, Tavrik_UserID, Tavrik_UserName, Tavrik_Guest,
//    Tavrik_ReplaySessionID;
//  - the login and password forms: Tavrik_UserName, Tavrik_Password,
//    Tavrik_Language, Tavrik_BaseHREF (the page to return to once logged
//    in; the redirect takes only a page of the server's own); the supervisor pair Tavrik_SupervisorEmail and
//    Tavrik_SupervisorPassword;
//  - the output a calling client asks for: Tavrik_OutputFormat;
//  - the inputs of the standard actions: Tavrik_DateValue, Tavrik_HTMLForm,
//    Tavrik_CallbackFunction, Tavrik_FieldName, Tavrik_EndFieldName,
//    Tavrik_PopID, Tavrik_AutoResize (calendars), Tavrik_String,
//    Tavrik_Challenge (hashing), Tavrik_FileName (file sending),
//    Tavrik_RequestID (upload progress and abandon), Tavrik_Pool and
//    Tavrik_NextAction (administration pages);
//  - the stylesheet a page is shown with: Tavrik_XSLFile and its variant
//    Tavrik_Formatter (both only inside the service's folder), and the
//    name of a recorded session, Tavrik_ReplaySessionName.
#pragma once

#include <string_view>
#include <vector>

#include "platform/win/Text.h"

// True when the name begins with "Tavrik_" (any case).
bool HasFrameworkPrefix(std::u16string_view name);

// The names above, in that order (each once).
const std::vector<WideString>& ClientFrameworkNames();

// True when a client may send the name: any name without the framework
// prefix, and the listed ones (compared without regard to case).
bool IsClientSettableName(std::u16string_view name);

// True for the context names the server alone decides about a request, which
// no client may set, even where a client's cookie may carry them: ACTION,
// Tavrik_Authenticated, Tavrik_ByPass, Tavrik_Async, Tavrik_Handled,
// Tavrik_UserID, Tavrik_Guest and every "Request." name.
bool IsReservedContextName(const WideString& name);
