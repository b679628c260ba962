// Inside the script control: values and automation objects between the
// Duktape engine and our variants. Only platform/script includes this.
#pragma once

#include <string>
#include <vector>

#include "duktape.h"
#include "platform/com/Unknown.h"
#include "platform/com/Variant.h"
#include "platform/win/Text.h"

namespace scriptdetail {

// Duktape keeps strings as CESU-8: every UTF-16 code unit on its own, so
// lengths and indices in scripts count code units as ours do.
std::string ToCesu8(std::u16string_view s);
WideString FromCesu8(const char* p, size_t n);

void PushWide(duk_context* ctx, std::u16string_view s);
// The text of any value (its string conversion for non-strings; never raises).
WideString GetWide(duk_context* ctx, duk_idx_t idx);

// Script value <-> variant. Pushing may raise a script error (an array of
// more than one dimension).
void PushVariant(duk_context* ctx, const Variant& v);
Variant GetVariant(duk_context* ctx, duk_idx_t idx);

// A script object standing for the automation object (null for none); the
// object is held until the script object is collected.
void PushDispatch(duk_context* ctx, IDispatch* object);
// The automation object a script value stands for; nullptr for others.
IDispatch* WrappedDispatch(duk_context* ctx, duk_idx_t idx);

// Defines the members of Object's type description on the object at
// ObjIdx (the members' names that are not there yet): properties as
// accessors, methods as functions. Nothing for an object without one.
void DefineMembers(duk_context* ctx, duk_idx_t objIdx, IDispatch* object);

// Throws a script error with the message, and "description" and "number".
[[noreturn]] void ThrowScriptError(duk_context* ctx, const WideString& message, int32_t number);

}  // namespace scriptdetail
