/*
 * Supplies the message texts for status codes and turns failed statuses into exceptions. OleCheck
 * passes a failure to RaiseOleSysError, which looks up the text with HResultMessage and throws it
 * together with the code. Because the code travels in the exception, a dual method that fails this
 * way can hand the same status back to its caller.
 */
#include "platform/com/HResult.h"

#include "platform/win/Exceptions.h"

namespace {
struct Entry {
  HRESULT code;
  const char16_t* text;
};
// Searched from the top, so the first entry for a code wins and the order is otherwise free.
constexpr Entry kMessages[] = {
    {S_OK, u"The operation completed successfully."},
    {S_FALSE, u"Incorrect function."},
    {E_UNEXPECTED, u"Catastrophic failure"},
    {E_NOTIMPL, u"Not implemented"},
    {E_NOINTERFACE, u"No such interface supported"},
    {E_POINTER, u"Invalid pointer"},
    {E_ABORT, u"Operation aborted"},
    {E_FAIL, u"Unspecified error"},
    {E_OUTOFMEMORY, u"Not enough memory resources are available to complete this operation."},
    {E_INVALIDARG, u"The parameter is incorrect."},
    {DISP_E_UNKNOWNINTERFACE, u"Unknown interface."},
    {DISP_E_MEMBERNOTFOUND, u"Member not found."},
    {DISP_E_PARAMNOTFOUND, u"Parameter not found."},
    {DISP_E_TYPEMISMATCH, u"Type mismatch."},
    {DISP_E_UNKNOWNNAME, u"Unknown name."},
    {DISP_E_NONAMEDARGS, u"No named arguments."},
    {DISP_E_BADVARTYPE, u"Bad variable type."},
    {DISP_E_EXCEPTION, u"Exception occurred."},
    {DISP_E_OVERFLOW, u"Out of present range."},
    {DISP_E_BADINDEX, u"Invalid index."},
    {DISP_E_UNKNOWNLCID, u"Unknown language."},
    {DISP_E_ARRAYISLOCKED, u"Memory is locked."},
    {DISP_E_BADPARAMCOUNT, u"Invalid number of parameters."},
    {DISP_E_PARAMNOTOPTIONAL, u"Parameter not optional."},
    {TYPE_E_LIBNOTREGISTERED, u"Library not registered."},
    {TYPE_E_ELEMENTNOTFOUND, u"Element not found."},
    {TYPE_E_CANTLOADLIBRARY, u"Error loading type library/DLL."},
    {REGDB_E_CLASSNOTREG, u"Class not registered"},
    {CLASS_E_NOAGGREGATION, u"Class does not support aggregation (or class object is remote)"},
    {CO_E_CLASSSTRING, u"Invalid class string"},
};
}  // namespace

WideString HResultMessage(HRESULT hr) {
  for (const Entry& e : kMessages)
    if (e.code == hr) return e.text;
  // The cast makes the digits show the 32-bit pattern rather than a negative number: 0x80070005,
  // which has no entry, ends in "0x80070005".
  return u"Unknown error 0x" + IntToHexW(uint32_t(hr), 8);
}

void RaiseOleSysError(HRESULT hr) { throw EOleSysError(HResultMessage(hr), hr); }

// Success codes other than S_OK pass silently too, S_FALSE (1) among them.
void OleCheck(HRESULT hr) {
  if (Failed(hr)) RaiseOleSysError(hr);
}
