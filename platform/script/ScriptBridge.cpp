/*
 * Lets Duktape scripts use automation objects, and converts values between script and Variant.
 * PushDispatch wraps an object in a proxy whose traps look names up on the object at the moment of
 * use; DefineMembers instead copies the described members onto an existing script object. Both
 * routes end in InvokeAndPush, which takes converted arguments, calls the object and pushes the
 * result or raises a script error. The wrapper's target holds one counted reference, given back by
 * its finalizer, and member functions keep their owner in a hidden property so that the object
 * outlives them.
 */
#include "platform/script/ScriptBridge.h"

#include <cmath>
#include <limits>

#include "platform/com/ErrorInfo.h"
#include "platform/com/HResult.h"
#include "platform/com/TypeLib.h"
#include "platform/win/Exceptions.h"
#include "platform/win/Format.h"

namespace scriptdetail {

namespace {

// Hidden symbols cannot be spelled as ordinary script keys, so a script neither sees nor replaces
// the raw pointer under kDispKey or a function's owner and name.
constexpr const char* kDispKey = DUK_HIDDEN_SYMBOL("disp");
constexpr const char* kOwnerKey = DUK_HIDDEN_SYMBOL("owner");
constexpr const char* kNameKey = DUK_HIDDEN_SYMBOL("name");
constexpr const char* kHandlerKey = DUK_HIDDEN_SYMBOL("dispatchHandler");
// Arrays nested deeper than this (or cycles) go as their text.
constexpr int kMaxDepth = 32;
// Days from 1899-12-30 (TDateTime 0) to 1970-01-01.
constexpr double kUnixEpochDays = 25569.0;
constexpr double kMsPerDay = 86400000.0;

// Encodes one UTF-16 unit by itself in one to three bytes: U+00E9 gives C3 A9. A surrogate is not
// joined with its partner but takes three bytes of its own, which is the form Duktape uses for its
// strings.
void PutUnit(std::string& out, char16_t c) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

// ---- calls on automation objects ------------------------------------------------
IDispatch* DispatchOfOwner(duk_context* ctx) {
  // The current function's owner: the script object of the automation object.
  duk_push_current_function(ctx);
  duk_get_prop_string(ctx, -1, kOwnerKey);
  // The pointer is borrowed. It stays valid after the pops because the running function still
  // holds its owner, and the owner holds the reference.
  IDispatch* d = WrappedDispatch(ctx, -1);
  duk_pop_2(ctx);
  if (!d) ThrowScriptError(ctx, u"The automation object is no longer available", E_POINTER);
  return d;
}

WideString NameOfCurrentFunction(duk_context* ctx) {
  duk_push_current_function(ctx);
  duk_get_prop_string(ctx, -1, kNameKey);
  WideString name = GetWide(ctx, -1);
  duk_pop_2(ctx);
  return name;
}

// Calls the member Name of D and pushes its result; a failure becomes a
// script error with the object's message.
duk_ret_t InvokeAndPush(duk_context* ctx, IDispatch* d, const WideString& name, uint16_t flags,
                        std::vector<Variant>& args) {
  // Errors are gathered in message and code and raised only after the try block, so a C++
  // exception from the object never crosses the engine. A code other than 0 is what marks failure,
  // hence each failing branch must set one.
  WideString message;
  int32_t code = 0;
  Variant result;
  try {
    TDispID id = DISPID_UNKNOWN;
    HRESULT hr = d->GetIDsOfNames(&name, 1, &id);
    if (Failed(hr) || id == DISPID_UNKNOWN) {
      message = Format(u"Object doesn't support this property or method '%s'", {name});
      code = DISP_E_UNKNOWNNAME;
    } else {
      TExcepInfo excep;
      int32_t argErr = -1;
      hr = d->Invoke(id, flags, args.data(), int32_t(args.size()), &result, &excep, &argErr);
      if (hr == DISP_E_EXCEPTION) {
        // Failure codes are negative as signed 32-bit numbers. An object that reports an exception
        // with a zero or positive code still has to fail, so E_UNEXPECTED takes its place.
        code = excep.SCode < 0 ? excep.SCode : E_UNEXPECTED;
        message = TrimErrorDescription(excep.Description);
        if (message.empty()) message = HResultMessage(code);
      } else if (Failed(hr)) {
        code = hr;
        message = TrimErrorDescription(HResultMessage(hr));
        // argErr counts from 0 and the message from 1: argErr 0 is shown as "argument 1".
        if (hr == DISP_E_TYPEMISMATCH && argErr >= 0)
          message = Format(u"%s (argument %d of '%s')", {message, argErr + 1, name});
        else message = Format(u"%s ('%s')", {message, name});
      }
    }
  } catch (const Exception& e) {
    message = e.Message();
    code = E_UNEXPECTED;
  } catch (const std::exception& e) {
    message = Utf8ToWide(e.what());
    code = E_UNEXPECTED;
  }
  if (code != 0) ThrowScriptError(ctx, message, code);
  PushVariant(ctx, result);
  return 1;
}

std::vector<Variant> Arguments(duk_context* ctx, duk_idx_t from, duk_idx_t to) {
  std::vector<Variant> args;
  for (duk_idx_t i = from; i < to; ++i) args.push_back(GetVariant(ctx, i));
  return args;
}

// A method (or a property with parameters) of an automation object, called as a function.
duk_ret_t CallMember(duk_context* ctx) {
  std::vector<Variant> args = Arguments(ctx, 0, duk_get_top(ctx));
  // Script syntax cannot tell a method call from reading a property with parameters, so both flags
  // are passed and the object decides. The two lookups leave the stack as they found it, so their
  // order of evaluation does not matter.
  return InvokeAndPush(ctx, DispatchOfOwner(ctx), NameOfCurrentFunction(ctx), DISPATCH_METHOD | DISPATCH_PROPERTYGET,
                       args);
}

// The property value of a member read as a value (valueOf, toString, getters).
duk_ret_t MemberValue(duk_context* ctx, bool ofThis) {
  if (ofThis) {
    // valueOf / toString of a member function: "this" is the member.
    duk_push_this(ctx);
    // The valueOf and toString functions carry no owner or name themselves; both are read from the
    // member function they are called on. The name is fetched at -2 because the owner already lies
    // above "this".
    duk_get_prop_string(ctx, -1, kOwnerKey);
    IDispatch* d = WrappedDispatch(ctx, -1);
    duk_get_prop_string(ctx, -2, kNameKey);
    WideString name = GetWide(ctx, -1);
    duk_pop_3(ctx);
    if (!d) ThrowScriptError(ctx, u"The automation object is no longer available", E_POINTER);
    std::vector<Variant> none;
    return InvokeAndPush(ctx, d, name, DISPATCH_PROPERTYGET, none);
  }
  std::vector<Variant> none;
  return InvokeAndPush(ctx, DispatchOfOwner(ctx), NameOfCurrentFunction(ctx), DISPATCH_PROPERTYGET, none);
}
duk_ret_t MemberValueOfThis(duk_context* ctx) { return MemberValue(ctx, true); }
duk_ret_t MemberGetter(duk_context* ctx) { return MemberValue(ctx, false); }

duk_ret_t MemberSetter(duk_context* ctx) {
  std::vector<Variant> args{GetVariant(ctx, 0)};
  // InvokeAndPush leaves a result on the stack; returning 0 makes the engine ignore it.
  InvokeAndPush(ctx, DispatchOfOwner(ctx), NameOfCurrentFunction(ctx), DISPATCH_PROPERTYPUT, args);
  return 0;
}

// Pushes a function running Fn with the owner at OwnerIdx and the member name.
void PushMemberFunction(duk_context* ctx, duk_c_function fn, duk_idx_t nargs, duk_idx_t ownerIdx,
                        const WideString& name) {
  // A relative index such as -1 would mean another slot once the function is pushed, so it is made
  // absolute first.
  ownerIdx = duk_normalize_index(ctx, ownerIdx);
  duk_push_c_function(ctx, fn, nargs);
  duk_dup(ctx, ownerIdx);
  duk_put_prop_string(ctx, -2, kOwnerKey);
  PushWide(ctx, name);
  duk_put_prop_string(ctx, -2, kNameKey);
}

// Gives null when the object offers no type description; callers take that as "unknown", not as an
// error.
const ITypeInfo* TypeInfoOf(IDispatch* d) {
  int32_t count = 0;
  const ITypeInfo* info = nullptr;
  if (Failed(d->GetTypeInfoCount(&count)) || count < 1) return nullptr;
  if (Failed(d->GetTypeInfo(0, &info))) return nullptr;
  return info;
}

// A property read without arguments, by the object's type description.
bool IsPlainProperty(const ITypeInfo* info, TDispID id) {
  const TTypeMethod* m = info ? info->FindMember(id, DISPATCH_PROPERTYGET) : nullptr;
  return m && m->Params.empty();
}

// These names must read as undefined when the object lacks them. An error for "then" or "toJSON"
// would break promise resolution or JSON.stringify on a wrapped object.
bool IsProbeName(const WideString& name) {
  // Names the engine itself looks for on objects (conversions, JSON, promises).
  for (const char16_t* probe : {u"toString", u"valueOf", u"toJSON", u"then", u"constructor", u"inspect"})
    if (name == probe) return true;
  return false;
}

// ---- the proxy traps (target, key, ...) -----------------------------------------
duk_ret_t DefaultText(duk_context* ctx) {
  // toString of an automation object: its default value, else a plain name.
  duk_push_this(ctx);
  IDispatch* d = WrappedDispatch(ctx, -1);
  duk_pop(ctx);
  Variant value;
  TExcepInfo excep;
  // A failure here is not raised: text conversion falls back to a fixed string, so an object
  // without a default value can still be joined to text.
  if (d && Succeeded(d->Invoke(DISPID_VALUE, DISPATCH_PROPERTYGET, nullptr, 0, &value, &excep, nullptr))) {
    PushVariant(ctx, value);
    duk_to_string(ctx, -1);
  } else {
    duk_push_string(ctx, "[object Dispatch]");
  }
  return 1;
}

// Resolves a name when it is read. A plain property yields its value at once; any other member
// yields a function that calls it. The object's own names go first, so its own toString wins over
// DefaultText, and a misspelt name raises an error instead of reading as undefined.
duk_ret_t TrapGet(duk_context* ctx) {
  if (!duk_is_string(ctx, 1) || duk_is_symbol(ctx, 1)) return 0;
  IDispatch* d = WrappedDispatch(ctx, 0);
  if (!d) ThrowScriptError(ctx, u"The automation object is no longer available", E_POINTER);
  WideString name = GetWide(ctx, 1);
  TDispID id = DISPID_UNKNOWN;
  if (Failed(d->GetIDsOfNames(&name, 1, &id)) || id == DISPID_UNKNOWN) {
    if (name == u"toString" || name == u"valueOf") {
      duk_push_c_function(ctx, DefaultText, 0);
      return 1;
    }
    if (IsProbeName(name)) return 0;
    ThrowScriptError(ctx, Format(u"Object doesn't support this property or method '%s'", {name}), DISP_E_UNKNOWNNAME);
  }
  const ITypeInfo* info = TypeInfoOf(d);
  if (IsPlainProperty(info, id)) {
    std::vector<Variant> none;
    return InvokeAndPush(ctx, d, name, DISPATCH_PROPERTYGET, none);
  }
  // Index 0 is the proxy's target, which holds the pointer and the finalizer; with it as owner, a
  // stored member function keeps the object alive even when the proxy is gone.
  PushMemberFunction(ctx, CallMember, DUK_VARARGS, 0, name);
  if (!info) {
    // Without a description the member may be a property: reading it as a
    // value asks the object for the property.
    duk_push_c_function(ctx, MemberValueOfThis, 0);
    duk_put_prop_string(ctx, -2, "valueOf");
    duk_push_c_function(ctx, MemberValueOfThis, 0);
    duk_put_prop_string(ctx, -2, "toString");
  }
  return 1;
}

duk_ret_t TrapSet(duk_context* ctx) {
  IDispatch* d = WrappedDispatch(ctx, 0);
  if (!d) ThrowScriptError(ctx, u"The automation object is no longer available", E_POINTER);
  if (!duk_is_string(ctx, 1) || duk_is_symbol(ctx, 1))
    ThrowScriptError(ctx, u"Object doesn't support this property or method", DISP_E_UNKNOWNNAME);
  std::vector<Variant> args{GetVariant(ctx, 2)};
  InvokeAndPush(ctx, d, GetWide(ctx, 1), DISPATCH_PROPERTYPUT, args);
  // The trap has to answer true: a false result makes an assignment in strict code throw a
  // TypeError.
  duk_push_true(ctx);
  return 1;
}

// Serves the "in" operator. A missing object, a symbol or an unknown name answers false and raises
// nothing.
duk_ret_t TrapHas(duk_context* ctx) {
  IDispatch* d = WrappedDispatch(ctx, 0);
  bool found = false;
  if (d && duk_is_string(ctx, 1) && !duk_is_symbol(ctx, 1)) {
    WideString name = GetWide(ctx, 1);
    TDispID id = DISPID_UNKNOWN;
    found = Succeeded(d->GetIDsOfNames(&name, 1, &id)) && id != DISPID_UNKNOWN;
  }
  duk_push_boolean(ctx, found);
  return 1;
}

duk_ret_t FinalizeDispatch(duk_context* ctx) {
  duk_get_prop_string(ctx, 0, kDispKey);
  auto* d = static_cast<IDispatch*>(duk_get_pointer(ctx, -1));
  duk_pop(ctx);
  if (d) {
    // The pointer is cleared before Release, so a second run of the finalizer finds null and does
    // not release twice, and later lookups see no object.
    duk_push_pointer(ctx, nullptr);
    duk_put_prop_string(ctx, 0, kDispKey);
    d->Release();
  }
  return 0;
}

// The proxy handler, made once per heap.
void PushHandler(duk_context* ctx) {
  duk_push_heap_stash(ctx);
  // A missing key still pushes undefined, which is popped before the handler is built. On both
  // paths the stash lies just below the handler when it is removed.
  if (!duk_get_prop_string(ctx, -1, kHandlerKey)) {
    duk_pop(ctx);
    duk_push_object(ctx);
    duk_push_c_function(ctx, TrapGet, 3);
    duk_put_prop_string(ctx, -2, "get");
    duk_push_c_function(ctx, TrapSet, 4);
    duk_put_prop_string(ctx, -2, "set");
    duk_push_c_function(ctx, TrapHas, 2);
    duk_put_prop_string(ctx, -2, "has");
    duk_dup_top(ctx);
    duk_put_prop_string(ctx, -3, kHandlerKey);
  }
  duk_remove(ctx, -2);
}

// Object.prototype.toString of the value: "[object Date]"...
bool HasClass(duk_context* ctx, duk_idx_t idx, const char* tag) {
  idx = duk_normalize_index(ctx, idx);
  duk_get_global_string(ctx, "Object");
  duk_get_prop_string(ctx, -1, "prototype");
  duk_get_prop_string(ctx, -1, "toString");
  duk_dup(ctx, idx);
  // The protected call turns an error into "not this class". It replaces function and "this" with
  // one result, so three values remain to pop.
  bool same =
      duk_pcall_method(ctx, 0) == 0 && duk_is_string(ctx, -1) && std::string_view(duk_get_string(ctx, -1)) == tag;
  duk_pop_3(ctx);
  return same;
}

Variant GetVariantAt(duk_context* ctx, duk_idx_t idx, int depth) {
  switch (duk_get_type(ctx, idx)) {
    case DUK_TYPE_NONE:
    case DUK_TYPE_UNDEFINED:
      return Variant();
    case DUK_TYPE_NULL:
      return Variant::Null();
    case DUK_TYPE_BOOLEAN:
      return Variant(bool(duk_get_boolean(ctx, idx)));
    case DUK_TYPE_NUMBER: {
      double x = duk_get_number(ctx, idx);
      // Whole numbers in the int32 range become integers: 3 goes as an integer, while 1.5,
      // 2147483648 and NaN stay doubles. Negative zero stays a double too, as an integer would
      // lose its sign. The range is tested before the cast, which is undefined for values outside
      // it.
      if (std::isfinite(x) && std::trunc(x) == x && x >= std::numeric_limits<int32_t>::min() &&
          x <= std::numeric_limits<int32_t>::max() && !(x == 0 && std::signbit(x)))
        return Variant(int32_t(x));
      return Variant(x);
    }
    case DUK_TYPE_STRING:
      if (!duk_is_symbol(ctx, idx)) {
        duk_size_t n = 0;
        const char* p = duk_get_lstring(ctx, idx, &n);
        return Variant(FromCesu8(p, n));
      }
      break;
    case DUK_TYPE_OBJECT: {
      if (IDispatch* d = WrappedDispatch(ctx, idx)) return Variant(d);
      // The outermost array has depth 0, so 32 levels are converted and an array at depth 32 falls
      // through to text. This limit also ends the recursion for an array that contains itself.
      if (duk_is_array(ctx, idx) && depth < kMaxDepth) {
        idx = duk_normalize_index(ctx, idx);
        duk_size_t n = duk_get_length(ctx, idx);
        std::vector<Variant> items;
        items.reserve(n);
        for (duk_size_t i = 0; i < n; ++i) {
          duk_get_prop_index(ctx, idx, duk_uarridx_t(i));
          items.push_back(GetVariantAt(ctx, -1, depth + 1));
          duk_pop(ctx);
        }
        return VarArrayOf(items);
      }
      if (HasClass(ctx, idx, "[object Date]")) {
        idx = duk_normalize_index(ctx, idx);
        duk_get_prop_string(ctx, idx, "getTime");
        duk_dup(ctx, idx);
        double ms = duk_pcall_method(ctx, 0) == 0 ? duk_get_number(ctx, -1) : NAN;
        duk_pop(ctx);
        // Script time is UTC milliseconds and is not shifted to local time: 43200000 gives 0.5 +
        // 25569 = 25569.5, noon on 1970-01-01. An invalid date has NaN here and goes as text.
        if (std::isfinite(ms)) return Variant::FromDate(ms / kMsPerDay + kUnixEpochDays);
      }
      break;
    }
    default:
      break;
  }
  // Reached by symbols, plain objects, functions and other types without a Variant form; they go
  // as their text.
  return Variant(GetWide(ctx, idx));
}

}  // namespace

std::string ToCesu8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char16_t c : s) PutUnit(out, c);
  return out;
}

// Reverses ToCesu8; surrogates in three-byte form come back as single units, so pairs are
// restored. Zero bytes are kept, since the length rules.
WideString FromCesu8(const char* p, size_t n) {
  WideString out;
  out.reserve(n);
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  size_t i = 0;
  // Checks the bound before the byte, so a sequence cut off at the end is never read past n.
  auto cont = [&](size_t k) { return i + k < n && (b[i + k] & 0xC0) == 0x80; };
  while (i < n) {
    unsigned c = b[i];
    if (c < 0x80) {
      out += char16_t(c);
      i += 1;
    } else if ((c & 0xE0) == 0xC0 && cont(1)) {
      out += char16_t(((c & 0x1F) << 6) | (b[i + 1] & 0x3F));
      i += 2;
    } else if ((c & 0xF0) == 0xE0 && cont(1) && cont(2)) {
      out += char16_t(((c & 0x0F) << 12) | ((b[i + 1] & 0x3F) << 6) | (b[i + 2] & 0x3F));
      i += 3;
    } else if ((c & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
      unsigned cp = ((c & 0x07) << 18) | ((b[i + 1] & 0x3F) << 12) | ((b[i + 2] & 0x3F) << 6) | (b[i + 3] & 0x3F);
      if (cp >= 0x10000 && cp <= 0x10FFFF) {
        // Ordinary four-byte UTF-8 is accepted as well: F0 9F 98 80 is U+1F600, less 0x10000 is
        // 0xF600, giving D83D and DE00.
        cp -= 0x10000;
        out += char16_t(0xD800 + (cp >> 10));
        out += char16_t(0xDC00 + (cp & 0x3FF));
      } else {
        out += u'\uFFFD';
      }
      i += 4;
    } else {
      // Only one byte is skipped, so decoding picks up again at the next valid lead byte.
      out += u'\uFFFD';
      i += 1;
    }
  }
  return out;
}

void PushWide(duk_context* ctx, std::u16string_view s) {
  std::string text = ToCesu8(s);
  duk_push_lstring(ctx, text.data(), text.size());
}

WideString GetWide(duk_context* ctx, duk_idx_t idx) {
  duk_size_t n = 0;
  if (duk_is_string(ctx, idx) && !duk_is_symbol(ctx, idx)) {
    const char* p = duk_get_lstring(ctx, idx, &n);
    return FromCesu8(p, n);
  }
  // The conversion replaces the value in its slot, so it works on a copy. The safe variant returns
  // the error's text when a toString fails, instead of throwing.
  duk_dup(ctx, idx);
  const char* p = duk_safe_to_lstring(ctx, -1, &n);
  WideString s = FromCesu8(p, n);
  duk_pop(ctx);
  return s;
}

void PushVariant(duk_context* ctx, const Variant& v) {
  if (v.IsArray()) {
    if (v.ArrayDimCount() != 1)
      ThrowScriptError(ctx, u"Only arrays of one dimension can be handed to scripts", DISP_E_TYPEMISMATCH);
    duk_idx_t arr = duk_push_array(ctx);
    int low = v.ArrayLowBound(1);
    for (int i = low; i <= v.ArrayHighBound(1); ++i) {
      PushVariant(ctx, v[i]);
      // Script arrays start at 0 whatever the lower bound: bounds 1 to 3 become indexes 0 to 2.
      duk_put_prop_index(ctx, arr, duk_uarridx_t(i - low));
    }
    return;
  }
  switch (v.Type() & varTypeMask) {
    case varNull:
      duk_push_null(ctx);
      return;
    case varBoolean:
      duk_push_boolean(ctx, v.ToBool());
      return;
    case varSmallint:
    case varInteger:
    case varShortInt:
    case varByte:
    case varWord:
    case varLongWord:
    case varInt64:
      // Script numbers are doubles, so integers beyond 2^53 may be rounded.
      duk_push_number(ctx, double(v.ToInt64()));
      return;
    case varSingle:
    case varDouble:
    case varCurrency:
      duk_push_number(ctx, v.ToDouble());
      return;
    case varDate:
      duk_get_global_string(ctx, "Date");
      duk_push_number(ctx, (v.ToDate() - kUnixEpochDays) * kMsPerDay);
      duk_new(ctx, 1);
      return;
    case varOleStr:
    case varString:
      PushWide(ctx, v.ToString());
      return;
    case varDispatch:
    case varUnknown:
      // The temporary returned by ToDispatch lives until PushDispatch returns, and by then the
      // wrapper has its own reference.
      PushDispatch(ctx, v.ToDispatch().get());
      return;
    default:  // empty, error (a missing argument)
      duk_push_undefined(ctx);
      return;
  }
}

Variant GetVariant(duk_context* ctx, duk_idx_t idx) { return GetVariantAt(ctx, idx, 0); }

// Each call builds a new proxy, so two wrappers of one object do not compare equal in a script.
// Null becomes the script's null.
void PushDispatch(duk_context* ctx, IDispatch* object) {
  if (!object) {
    duk_push_null(ctx);
    return;
  }
  duk_push_object(ctx);
  object->AddRef();
  duk_push_pointer(ctx, object);
  duk_put_prop_string(ctx, -2, kDispKey);
  duk_push_c_function(ctx, FinalizeDispatch, 1);
  duk_set_finalizer(ctx, -2);
  PushHandler(ctx);
  duk_push_proxy(ctx, 0);
}

// Returns a borrowed pointer, or null for anything that is not a wrapper. A caller that keeps it
// must keep the script value reachable or add a reference.
IDispatch* WrappedDispatch(duk_context* ctx, duk_idx_t idx) {
  if (!duk_is_object(ctx, idx)) return nullptr;
  // Hidden keys pass a proxy by and read its target.
  duk_get_prop_string(ctx, idx, kDispKey);
  void* p = duk_get_pointer(ctx, -1);
  duk_pop(ctx);
  return static_cast<IDispatch*>(p);
}

void DefineMembers(duk_context* ctx, duk_idx_t objIdx, IDispatch* object) {
  const ITypeInfo* info = object ? TypeInfoOf(object) : nullptr;
  if (!info) return;
  objIdx = duk_normalize_index(ctx, objIdx);
  PushDispatch(ctx, object);
  duk_idx_t owner = duk_get_top_index(ctx);
  for (const TTypeMethod& m : info->Methods()) {
    std::string key = ToCesu8(m.Name);
    // Existing members win, inherited ones included, and of several entries with one name only the
    // first is defined.
    if (duk_has_prop_lstring(ctx, objIdx, key.data(), key.size())) continue;
    TDispID id = m.DispID;
    if (IsPlainProperty(info, id)) {
      duk_push_lstring(ctx, key.data(), key.size());
      PushMemberFunction(ctx, MemberGetter, 0, owner, m.Name);
      // The stack must hold key, getter and then the optional setter, in that order, for
      // duk_def_prop. Each read calls the object again; nothing is cached.
      duk_uint_t flags = DUK_DEFPROP_HAVE_GETTER | DUK_DEFPROP_SET_ENUMERABLE | DUK_DEFPROP_CLEAR_CONFIGURABLE;
      if (info->FindMember(id, DISPATCH_PROPERTYPUT)) {
        PushMemberFunction(ctx, MemberSetter, 1, owner, m.Name);
        flags |= DUK_DEFPROP_HAVE_SETTER;
      }
      duk_def_prop(ctx, objIdx, flags);
    } else {
      PushMemberFunction(ctx, CallMember, DUK_VARARGS, owner, m.Name);
      duk_put_prop_lstring(ctx, objIdx, key.data(), key.size());
    }
  }
  // The functions made above still refer to the shared owner, so popping it does not free the
  // object while one of them lives.
  duk_pop(ctx);
}

// Never returns; callers use pointers right after their null check on the strength of that. The
// text goes through "%s" so that a percent sign in it is not taken as a format. The number stays
// signed: 0x80020006 reaches the script as -2147352570.
void ThrowScriptError(duk_context* ctx, const WideString& message, int32_t number) {
  std::string text = ToCesu8(message);
  duk_push_error_object(ctx, DUK_ERR_ERROR, "%s", text.c_str());
  duk_push_lstring(ctx, text.data(), text.size());
  duk_put_prop_string(ctx, -2, "description");
  duk_push_number(ctx, double(number));
  duk_put_prop_string(ctx, -2, "number");
  duk_throw_raw(ctx);
  __builtin_unreachable();
}

}  // namespace scriptdetail
