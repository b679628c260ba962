// Declaring interfaces: one method list per interface gives the C++
// interface, the status wrappers of both sides, the late-binding thunks and
// the declaration table the type libraries are generated from.
//
// How to declare a dual interface (see StdXML.h):
//
//   #define TAVRIK_IXMLFOO(M, X)  [one entry per line, each line ending in a backslash]
//     M(X, WideString, GetValue, (const WideString& Name), (Name))
//     M(X, void, SetValue, (const WideString& Name, int32_t Tag), (Name, Tag))
//   TAVRIK_DUAL_INTERFACE(IXMLFoo, IDispatch, "{...}", TAVRIK_IXMLFOO)
//   ... (after every interface of the header)
//   TAVRIK_DUAL_WRAPPERS(IXMLFoo, TAVRIK_IXMLFOO)
//   ... and in one .cpp:
//   TAVRIK_DUAL_DECL(IXMLFoo, "StdXML_TLB", TAVRIK_IXMLFOO)
//
// Each entry is M(X, result type, method name, (parameters), (argument
// names)); X is the macros' own slot (leave it as X).
// Methods named Get_X / Set_X are the reader and writer of property X in
// the type library; the others are methods. A trailing underscore is left
// out of the script name, for names a C macro takes (EOF_ is "EOF").
//
// What the macros make of a dual interface IXMLFoo:
//  - struct IXMLFoo (: virtual IDispatch): the status form
//      virtual HRESULT raw_GetValue(const WideString& Name, TDualResult<WideString>* Result) = 0;
//    plus the caller's form of each method, a non-virtual
//      WideString GetValue(const WideString& Name);
//    which checks the status and raises EOleException with the recorded
//    message (trailing full stops and blanks removed). Callers holding an
//    IXMLFoo (or a TComPtr<IXMLFoo>) call the plain names.
//  - DualImpl<IXMLFoo> (: virtual IXMLFoo): the implementer's side. It
//    declares every method again as a pure virtual that throws freely,
//      virtual WideString GetValue(const WideString& Name) = 0;
//    and implements the raw_ forms: each calls the method inside a catch
//    that records the exception (HandleSafeCallException) and returns
//    E_UNEXPECTED, or the negative code of an EOleSysError.
//  An implementation therefore reads
//      class TXMLFoo : public TAutoIntfObject<DualImpl<IXMLFoo>, IXMLFoo2> {
//        WideString GetValue(const WideString& Name) override { ... throw ...; }
//      };
//  and gets the status convention for free. A call made on the TXMLFoo
//  itself (not through the interface) is an ordinary call.
//
// A plain interface (TAVRIK_PLAIN_INTERFACE) is an ordinary struct of pure
// virtual methods: results are returned directly and exceptions pass with
// their class. Interfaces inherit their parents virtually, so an object has
// one copy of each interface however many extensions it implements.
#pragma once

#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/com/ErrorInfo.h"
#include "platform/com/Unknown.h"
#include "platform/com/Variant.h"

// ---- declaration tables ------------------------------------------------------
enum class TInvokeKind : uint16_t {
  Method = DISPATCH_METHOD,
  PropertyGet = DISPATCH_PROPERTYGET,
  PropertyPut = DISPATCH_PROPERTYPUT,
};
const char* InvokeKindName(TInvokeKind k);  // "method", "propget", "propput"

struct TParamDecl {
  std::string Name;
  std::string Type;  // "BSTR", "long", "VARIANT_BOOL", "double", "VARIANT", an interface name
};

// Calls the method on an object (asked for the interface) with Variant
// arguments in call order. Raises what the call raises.
using TMethodInvoker = void (*)(IUnknown* self, Variant* args, int32_t argCount, Variant* result);

struct TMethodDecl {
  std::string CppName;  // "Get_Values"
  std::string Name;     // "Values": the name scripts use
  TInvokeKind Kind = TInvokeKind::Method;
  std::string ReturnType;  // "void" when there is none
  std::vector<TParamDecl> Params;
  TMethodInvoker Invoker = nullptr;  // dual interfaces only
};

struct TInterfaceDecl {
  std::string Name;
  TGUID IID;
  std::string ParentName;
  const TInterfaceDecl* Parent = nullptr;  // nullptr when the parent is IUnknown or IDispatch
  bool Dual = false;
  std::string Unit;                  // the declaration unit: "StdXML_TLB", "StdTavrik", "DAC_TLB", "XMLCOMApp_TLB"
  std::vector<TMethodDecl> Methods;  // own methods in slot order

  int OwnSlots() const { return int(Methods.size()); }
  // The vtable slot of the first own method (IUnknown has 3, IDispatch 7).
  int FirstSlot() const {
    return Parent ? Parent->FirstSlot() + Parent->OwnSlots() : ParentName == "IDispatch" ? 7 : 3;
  }
};

namespace comdetail {

template <class T>
struct MemberTraits;
template <class I, class R, class... A>
struct MemberTraits<R (I::*)(A...)> {
  using Interface = I;
  using Result = R;
  using Args = std::tuple<A...>;
  static constexpr size_t Arity = sizeof...(A);
};

template <class T>
struct IsComPtr : std::false_type {};
template <class I>
struct IsComPtr<TComPtr<I>> : std::true_type {
  using Interface = I;
};

template <class T>
std::string TypeName() {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_void_v<D>) return "void";
  else if constexpr (std::is_same_v<D, WideString>) return "BSTR";
  else if constexpr (std::is_same_v<D, bool>) return "VARIANT_BOOL";
  else if constexpr (std::is_same_v<D, int32_t>) return "long";
  else if constexpr (std::is_same_v<D, int64_t>) return "int64";
  else if constexpr (std::is_same_v<D, double>) return "double";
  else if constexpr (std::is_same_v<D, Variant>) return "VARIANT";
  else if constexpr (IsComPtr<D>::value) return IsComPtr<D>::Interface::InterfaceName;
  else if constexpr (std::is_pointer_v<D> && requires { std::remove_pointer_t<D>::InterfaceName; })
    return std::remove_pointer_t<D>::InterfaceName;
  else return "native";  // a plain interface's own C++ type
}

// An argument converted from a Variant, held for the duration of the call.
template <class A>
struct ArgHolder {
  using D = std::remove_cvref_t<A>;
  D value;
  explicit ArgHolder(const Variant& v) : value(Convert(v)) {}
  static D Convert(const Variant& v) {
    if constexpr (std::is_same_v<D, WideString>) return v.ToString();
    else if constexpr (std::is_same_v<D, bool>) return v.ToBool();
    else if constexpr (std::is_same_v<D, int32_t>) return v.ToInteger();
    else if constexpr (std::is_same_v<D, int64_t>) return v.ToInt64();
    else if constexpr (std::is_same_v<D, double>) return v.ToDouble();
    else if constexpr (std::is_same_v<D, Variant>) return v;
    else if constexpr (IsComPtr<D>::value) return Query<typename IsComPtr<D>::Interface>(v);
    else static_assert(sizeof(D) == 0, "this parameter type cannot be called by name");
  }
  template <class I>
  static TComPtr<I> Query(const Variant& v) {
    TComPtr<IUnknown> u = v.ToUnknown();
    if (!u) return nullptr;
    TComPtr<I> r = u.template As<I>();
    if (!r) throw EVariantTypeCastError(u"Interface not supported");
    return r;
  }
  A Get() { return value; }
};
// Interface pointers are held by a counted reference.
template <class I>
struct ArgHolder<I*> {
  TComPtr<I> value;
  explicit ArgHolder(const Variant& v) : value(ArgHolder<TComPtr<I>>::template Query<I>(v)) {}
  I* Get() { return value.get(); }
};

// The index of the argument whose conversion failed.
struct TArgumentError {
  int32_t index;
};

template <class A>
ArgHolder<A> MakeArg(const Variant& v, int32_t index) {
  try {
    return ArgHolder<A>(v);
  } catch (const EVariantError&) {
    throw TArgumentError{index};
  }
}

template <class R>
Variant ResultToVariant(R&& r) {
  using D = std::remove_cvref_t<R>;
  if constexpr (IsComPtr<D>::value) {
    using I = typename IsComPtr<D>::Interface;
    if constexpr (std::is_convertible_v<I*, IDispatch*>) return Variant(static_cast<IDispatch*>(r.get()));
    else return Variant(static_cast<IUnknown*>(r.get()));
  } else {
    return Variant(std::forward<R>(r));
  }
}

template <auto Fn, size_t... Is>
void InvokeWith(typename MemberTraits<decltype(Fn)>::Interface* self, Variant* args, Variant* result,
                std::index_sequence<Is...>) {
  using T = MemberTraits<decltype(Fn)>;
  std::tuple<ArgHolder<std::tuple_element_t<Is, typename T::Args>>...> held{
      MakeArg<std::tuple_element_t<Is, typename T::Args>>(args[Is], int32_t(Is))...};
  if constexpr (std::is_void_v<typename T::Result>) {
    (self->*Fn)(std::get<Is>(held).Get()...);
    if (result) result->Clear();
  } else {
    auto r = (self->*Fn)(std::get<Is>(held).Get()...);
    if (result) *result = ResultToVariant(std::move(r));
  }
}

template <auto Fn>
void InvokeThunk(IUnknown* self, Variant* args, int32_t argCount, Variant* result) {
  using T = MemberTraits<decltype(Fn)>;
  using I = typename T::Interface;
  if (argCount != int32_t(T::Arity)) throw EOleSysError(HResultMessage(DISP_E_BADPARAMCOUNT), DISP_E_BADPARAMCOUNT);
  I* p = nullptr;
  if (Failed(self->QueryInterface(I::IID, reinterpret_cast<void**>(&p))) || !p)
    throw EOleSysError(HResultMessage(E_NOINTERFACE), E_NOINTERFACE);
  TComPtr<I> hold = TComPtr<I>::Attach(p);
  InvokeWith<Fn>(p, args, result, std::make_index_sequence<T::Arity>());
}

// "(Name, Text)" -> {"Name", "Text"}
std::vector<std::string> SplitArgNames(const char* text);
void NameAndKind(const char* cppName, std::string& name, TInvokeKind& kind);

template <auto Fn, bool WithInvoker>
TMethodDecl MakeMethodDecl(const char* cppName, const char* argNames) {
  using T = MemberTraits<decltype(Fn)>;
  TMethodDecl m;
  m.CppName = cppName;
  NameAndKind(cppName, m.Name, m.Kind);
  m.ReturnType = TypeName<typename T::Result>();
  std::vector<std::string> names = SplitArgNames(argNames);
  [&]<size_t... Is>(std::index_sequence<Is...>) {
    (m.Params.push_back({Is < names.size() ? names[Is] : "Arg" + std::to_string(Is),
                         TypeName<std::tuple_element_t<Is, typename T::Args>>()}),
     ...);
  }
  (std::make_index_sequence<T::Arity>());
  if constexpr (WithInvoker) m.Invoker = &InvokeThunk<Fn>;
  return m;
}

template <class P>
const TInterfaceDecl* ParentDecl() {
  if constexpr (std::is_same_v<P, IUnknown> || std::is_same_v<P, IDispatch>) return nullptr;
  else return &P::InterfaceDecl();
}

}  // namespace comdetail

// The result slot of a raw (status) method; void methods get an empty one.
template <class R>
struct TDualResult {
  R value{};
  R Take() { return std::move(value); }
  template <class F>
  void Run(F&& f) {
    value = f();
  }
};
template <>
struct TDualResult<void> {
  void Take() {}
  template <class F>
  void Run(F&& f) {
    f();
  }
};

// Runs f for a raw method of interface iid: S_OK, or the exception recorded
// as error info and its status.
template <class R, class F>
HRESULT DualCall(const TGUID& iid, TDualResult<R>* result, F&& f) noexcept {
  try {
    if (result) {
      result->Run(std::forward<F>(f));
    } else {
      f();
    }
    return S_OK;
  } catch (...) {
    return HandleSafeCallException(iid);
  }
}

// ---- the macros ------------------------------------------------------------------
// A method list is a macro LIST(M, X) whose entries are
//   M(X, result type, name, (parameters), (argument names))
// X is passed through untouched (the macros below put the interface name there).
#define TAVRIK_APPEND_(...) __VA_ARGS__ __VA_OPT__(, )
// (a, b) x -> a, b, x ; () x -> x
#define TAVRIK_APPEND(list, x) TAVRIK_APPEND_ list x

#define TAVRIK_RAW_DECL_(X, Ret, Name, Params, Args) \
  virtual HRESULT raw_##Name(TAVRIK_APPEND(Params, TDualResult<Ret>* Result)) = 0;
#define TAVRIK_CALLER_DECL_(X, Ret, Name, Params, Args) Ret Name Params;
#define TAVRIK_PLAIN_DECL_(X, Ret, Name, Params, Args) virtual Ret Name Params = 0;

#define TAVRIK_INTERFACE_HEAD_(Intf, Parent, Guid)    \
  static constexpr TGUID IID = GUIDOf(Guid);          \
  static constexpr const char* InterfaceName = #Intf; \
  using ParentInterface = Parent;                     \
  static const TInterfaceDecl& InterfaceDecl();

// The status form and the caller's form of a dual interface.
#define TAVRIK_DUAL_INTERFACE(Intf, Parent, Guid, LIST) \
  struct Intf : virtual Parent {                        \
    TAVRIK_INTERFACE_HEAD_(Intf, Parent, Guid)          \
    LIST(TAVRIK_RAW_DECL_, Intf)                        \
    LIST(TAVRIK_CALLER_DECL_, Intf)                     \
  };

// A plain interface: ordinary virtual calls.
#define TAVRIK_PLAIN_INTERFACE(Intf, Parent, Guid, LIST) \
  struct Intf : virtual Parent {                         \
    TAVRIK_INTERFACE_HEAD_(Intf, Parent, Guid)           \
    LIST(TAVRIK_PLAIN_DECL_, Intf)                       \
  };

#define TAVRIK_CALLER_DEF_(Intf, Ret, Name, Params, Args)          \
  inline Ret Intf::Name Params {                                   \
    TDualResult<Ret> r;                                            \
    SafeCallCheck(raw_##Name(TAVRIK_APPEND(Args, &r)), Intf::IID); \
    return r.Take();                                               \
  }
#define TAVRIK_IMPL_DECL_(Intf, Ret, Name, Params, Args)                          \
  virtual Ret Name Params = 0;                                                    \
  HRESULT raw_##Name(TAVRIK_APPEND(Params, TDualResult<Ret>* Result)) final {     \
    return DualCall(Intf::IID, Result, [&]() -> Ret { return this->Name Args; }); \
  }

#define TAVRIK_OVERRIDE_DECL_(X, Ret, Name, Params, Args) Ret Name Params override;
// The declarations of every method of an interface, in a class that
// implements them all: TAVRIK_OVERRIDES(TAVRIK_IDACQUERY).
#define TAVRIK_OVERRIDES(LIST) LIST(TAVRIK_OVERRIDE_DECL_, )

// The caller's wrappers and DualImpl<Intf>. Place them after every
// interface the methods mention is complete.
// NOLINTBEGIN(bugprone-macro-parentheses): the arguments are types and macro names
#define TAVRIK_DUAL_WRAPPERS(Intf, LIST) \
  LIST(TAVRIK_CALLER_DEF_, Intf)         \
  template <>                            \
  struct DualImpl<Intf> : virtual Intf { \
    LIST(TAVRIK_IMPL_DECL_, Intf)        \
  };
// NOLINTEND(bugprone-macro-parentheses)

#define TAVRIK_DECL_ENTRY_DUAL_(Intf, Ret, Name, Params, Args) \
  comdetail::MakeMethodDecl<&Intf::Name, true>(#Name, #Args),
#define TAVRIK_DECL_ENTRY_PLAIN_(Intf, Ret, Name, Params, Args) \
  comdetail::MakeMethodDecl<&Intf::Name, false>(#Name, #Args),

#define TAVRIK_INTERFACE_DECL_(Intf, Unit, Dual, ENTRY, LIST)                        \
  const TInterfaceDecl& Intf::InterfaceDecl() {                                      \
    static const TInterfaceDecl decl{#Intf,                                          \
                                     Intf::IID,                                      \
                                     Intf::ParentInterface::InterfaceName,           \
                                     comdetail::ParentDecl<Intf::ParentInterface>(), \
                                     Dual,                                           \
                                     Unit,                                           \
                                     {LIST(ENTRY, Intf)}};                           \
    return decl;                                                                     \
  }
// The declaration table of an interface (in one .cpp file).
#define TAVRIK_DUAL_DECL(Intf, Unit, LIST) TAVRIK_INTERFACE_DECL_(Intf, Unit, true, TAVRIK_DECL_ENTRY_DUAL_, LIST)
#define TAVRIK_PLAIN_DECL(Intf, Unit, LIST) TAVRIK_INTERFACE_DECL_(Intf, Unit, false, TAVRIK_DECL_ENTRY_PLAIN_, LIST)
