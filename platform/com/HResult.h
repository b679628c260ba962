// Status codes of the automation layer (32-bit, negative = failure) and their messages.
#pragma once

#include <cstdint>

#include "platform/win/Text.h"

using HRESULT = int32_t;

constexpr HRESULT HResultOf(uint32_t code) { return HRESULT(code); }

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_UNEXPECTED = HResultOf(0x8000FFFF);
constexpr HRESULT E_NOTIMPL = HResultOf(0x80004001);
constexpr HRESULT E_NOINTERFACE = HResultOf(0x80004002);
constexpr HRESULT E_POINTER = HResultOf(0x80004003);
constexpr HRESULT E_ABORT = HResultOf(0x80004004);
constexpr HRESULT E_FAIL = HResultOf(0x80004005);
constexpr HRESULT E_OUTOFMEMORY = HResultOf(0x8007000E);
constexpr HRESULT E_INVALIDARG = HResultOf(0x80070057);
constexpr HRESULT DISP_E_UNKNOWNINTERFACE = HResultOf(0x80020001);
constexpr HRESULT DISP_E_MEMBERNOTFOUND = HResultOf(0x80020003);
constexpr HRESULT DISP_E_PARAMNOTFOUND = HResultOf(0x80020004);
constexpr HRESULT DISP_E_TYPEMISMATCH = HResultOf(0x80020005);
constexpr HRESULT DISP_E_UNKNOWNNAME = HResultOf(0x80020006);
constexpr HRESULT DISP_E_NONAMEDARGS = HResultOf(0x80020007);
constexpr HRESULT DISP_E_BADVARTYPE = HResultOf(0x80020008);
constexpr HRESULT DISP_E_EXCEPTION = HResultOf(0x80020009);
constexpr HRESULT DISP_E_OVERFLOW = HResultOf(0x8002000A);
constexpr HRESULT DISP_E_BADINDEX = HResultOf(0x8002000B);
constexpr HRESULT DISP_E_UNKNOWNLCID = HResultOf(0x8002000C);
constexpr HRESULT DISP_E_ARRAYISLOCKED = HResultOf(0x8002000D);
constexpr HRESULT DISP_E_BADPARAMCOUNT = HResultOf(0x8002000E);
constexpr HRESULT DISP_E_PARAMNOTOPTIONAL = HResultOf(0x8002000F);
constexpr HRESULT TYPE_E_LIBNOTREGISTERED = HResultOf(0x8002801D);
constexpr HRESULT TYPE_E_ELEMENTNOTFOUND = HResultOf(0x8002802B);
constexpr HRESULT TYPE_E_CANTLOADLIBRARY = HResultOf(0x80029C4A);
constexpr HRESULT REGDB_E_CLASSNOTREG = HResultOf(0x80040154);
constexpr HRESULT CLASS_E_NOAGGREGATION = HResultOf(0x80040110);
constexpr HRESULT CO_E_CLASSSTRING = HResultOf(0x800401F3);

constexpr bool Succeeded(HRESULT hr) { return hr >= 0; }
constexpr bool Failed(HRESULT hr) { return hr < 0; }

// The platform's text for a status ("Catastrophic failure" for E_UNEXPECTED);
// "Unknown error 0x........" for a code without one.
WideString HResultMessage(HRESULT hr);

// Raises EOleSysError with the status and its message when hr is a failure.
void OleCheck(HRESULT hr);
[[noreturn]] void RaiseOleSysError(HRESULT hr);
