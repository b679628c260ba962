// The automation layer: this program's own small stand-in for COM and OLE
// Automation. Include this header for all of it.
//
//  Guid.h        TGUID, "{...}" parsing and formatting, GUIDOf("{...}") constants.
//  HResult.h     HRESULT codes and their messages; OleCheck.
//  Unknown.h     IUnknown, IDispatch, TComPtr<I>, TInterfacedObject and
//                TComObject<Intfs...> (QueryInterface from the interface list).
//  Variant.h     Variant with Delphi's conversion rules.
//  ErrorInfo.h   thread-local error information; the status convention.
//  Dual.h        declaring interfaces from one method list (see below).
//  TypeLib.h     type libraries ("StdXML.tlb", "DAC.tlb"): generated at build
//                time from the declarations, loaded once per process.
//  AutoObject.h  TAutoIntfObject (IDispatch from a type library) and
//                late-bound calls by name (DispCall, DispGet, DispPut).
//  ComRegistry.h outside objects: ProgID -> shared library + factory (dlopen).
//  StdXML.h      the framework's interfaces; DAC.h the database driver interfaces.
//
// Writing an implementation of a dual interface
// ----------------------------------------------
// A dual interface I has, for callers, methods that return results and raise
// EOleException on failure (the message of the failing method arrives; its
// exception class does not). Underneath, every method is a raw_ form that
// returns a status, so a failure never crosses the call as a C++ exception.
//
// An implementer derives from DualImpl<I> and overrides ordinary throwing
// methods; the raw_ forms are generated and do the catching:
//
//   class TXMLHashMap : public TAutoIntfObject<DualImpl<IXMLContext>, IXMLContext2> {
//    public:
//     TXMLHashMap() : TAutoIntfObject(GetStdXMLTypeLib(), IXMLContext::IID) {}
//     WideString GetValue(const WideString& Name) override { ... }       // dual: may throw
//     int32_t GetTag(const WideString& Name) override { ... }            // plain: may throw
//     ...
//   };
//   TComPtr<IXMLContext> ctx(new TXMLHashMap());   // counted from 0; freed by the last Release
//
// What a caller sees:
//  - ctx->GetValue(n) through IXMLContext: an exception inside becomes
//    E_UNEXPECTED (or the negative code of an EOleSysError) plus error info,
//    and the caller gets EOleException with the message, trailing blanks,
//    control characters and full stops removed.
//  - ctx.As<IXMLContext2>()->GetTag(n): a plain interface, an ordinary call;
//    the exception passes unchanged, class included.
//  - DispCall(disp, u"getvalue", {u"x"}): late binding by name (case-insensitive)
//    through the type library, arguments converted from Variant.
//  - A call on the implementing class itself (not through an interface) is an
//    ordinary C++ call.
//
// Plain interfaces (TAVRIK_PLAIN_INTERFACE) are structs of pure virtual
// methods: implement them by overriding. Interfaces inherit their parents
// virtually, so list each interface an object offers in its TComObject /
// TAutoIntfObject list (parents are found through the list's entries).
//
// Types that plain interfaces pass but that belong to other subsystems
// (TWideStrings, TStream, TStats, TDacQuery, ...) are only declared here;
// their subsystems define them.
#pragma once

#include "platform/com/AutoObject.h"
#include "platform/com/ComRegistry.h"
#include "platform/com/DAC.h"
#include "platform/com/ErrorInfo.h"
#include "platform/com/Guid.h"
#include "platform/com/HResult.h"
#include "platform/com/StdXML.h"
#include "platform/com/TypeLib.h"
#include "platform/com/Unknown.h"
#include "platform/com/Variant.h"
