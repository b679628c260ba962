// The framework's automation interfaces (unit StdXML_TLB), their plain
// extension interfaces (unit StdTavrik) and the interface of outside COM
// applications (unit XMLCOMApp_TLB).
//
// Dual interfaces return a status from every method; callers use the
// generated wrappers, which raise EOleException with the message recorded
// by the failing method. Implementations derive from DualImpl<I> (see
// platform/com/Dual.h). Plain interfaces are ordinary virtual calls.
// "StdXML.tlb" is generated from these declarations.
#pragma once

#include "platform/com/Dual.h"

struct IXMLContext;
struct IXMLCursor;
struct IXSLProc;
struct IXMLRequest;
struct IXMLCollection;
struct IXMLService;
struct IXMLGram;
struct IXMLInstruction;
struct ISoapOperation;
struct IXMLContext2;
struct IXMLContext3;
struct IXMLRequest2;
struct IXMLCollection2;
struct IXMLGram2;
struct IDispatchAdapter;
struct IXMLCOMApp;

// ---- StdXML_TLB ---------------------------------------------------------------------

#define TAVRIK_IXMLCONTEXT(M, X)                                                  \
  M(X, void, Assign, (IXMLContext* Source), (Source))                             \
  M(X, void, Merge, (IXMLContext* Source), (Source))                              \
  M(X, void, Clear, (), ())                                                       \
  M(X, TComPtr<IXMLContext>, Clone, (), ())                                       \
  M(X, WideString, GetName, (int32_t Index), (Index))                             \
  M(X, int64_t, GetSelf, (), ())                                                  \
  M(X, WideString, GetValue, (const WideString& Name), (Name))                    \
  M(X, WideString, GetValueByIndex, (int32_t Index), (Index))                     \
  M(X, WideString, GetXML, (const WideString& RootName), (RootName))              \
  M(X, int32_t, IndexOf, (const WideString& Name), (Name))                        \
  M(X, void, SetValue, (const WideString& Name, const WideString& Value), (Name, Value)) \
  M(X, WideString, GetCommaText, (), ())                                          \
  M(X, void, SetCommaText, (const WideString& Text), (Text))                      \
  M(X, int32_t, GetCount, (), ())                                                 \
  M(X, WideString, GetText, (), ())                                               \
  M(X, void, SetText, (const WideString& Text), (Text))                           \
  M(X, WideString, Get_Values, (const WideString& Name), (Name))                  \
  M(X, void, Set_Values, (const WideString& Name, const WideString& Value), (Name, Value)) \
  M(X, TComPtr<IXMLCursor>, GetCursor, (const WideString& Name), (Name))          \
  M(X, void, SetCursor, (const WideString& Name, IXMLCursor* Cursor), (Name, Cursor))
TAVRIK_DUAL_INTERFACE(IXMLContext, IDispatch, "{18537E02-2B5A-11D5-88C0-0060087D03E0}", TAVRIK_IXMLCONTEXT)

#define TAVRIK_IXMLCURSOR(M, X)                                                   \
  M(X, TComPtr<IXMLCursor>, AppendChild, (const WideString& Name, const WideString& Text), (Name, Text)) \
  M(X, void, AppendXMLCursor, (IXMLCursor* Cursor), (Cursor))                     \
  M(X, WideString, GetXML, (), ())                                                \
  M(X, int32_t, GetCount, (), ())                                                 \
  M(X, void, Delete, (), ())                                                      \
  M(X, TComPtr<IXMLCursor>, GetRootCursor, (), ())                                \
  M(X, bool, GetEOF, (), ())                                                      \
  M(X, void, First, (), ())                                                       \
  M(X, WideString, GetName, (), ())                                               \
  M(X, WideString, GetValue, (const WideString& XPath), (XPath))                  \
  M(X, TComPtr<IXMLCursor>, InsertBefore, (const WideString& Name, const WideString& Text), (Name, Text)) \
  M(X, TComPtr<IXMLCursor>, InsertAfter, (const WideString& Name, const WideString& Text), (Name, Text)) \
  M(X, void, Last, (), ())                                                        \
  M(X, void, Load, (const WideString& FileName), (FileName))                      \
  M(X, void, LoadXML, (const WideString& XML), (XML))                             \
  M(X, void, MoveTo, (int32_t Index), (Index))                                    \
  M(X, void, Next, (), ())                                                        \
  M(X, int32_t, GetIndex, (), ())                                                 \
  M(X, void, ReplaceWithXMLCursor, (IXMLCursor* Cursor), (Cursor))                \
  M(X, void, Save, (const WideString& FileName), (FileName))                      \
  M(X, TComPtr<IXMLCursor>, Select, (const WideString& XPath), (XPath))           \
  M(X, void, SetAttribute, (const WideString& Name, const WideString& Value), (Name, Value)) \
  M(X, void, SetValue, (const WideString& XPath, const WideString& Value), (XPath, Value)) \
  M(X, void, SetCDataValue, (const WideString& XPath, const WideString& Value), (XPath, Value)) \
  M(X, WideString, GetNodeXML, (), ())                                            \
  M(X, TComPtr<IDispatch>, GetDocument, (), ())                                   \
  M(X, TComPtr<IDispatch>, GetCurrentNode, (), ())                                \
  M(X, WideString, GetValues, (const WideString& XPath), (XPath))                 \
  M(X, void, SetValues, (const WideString& XPath, const WideString& Value), (XPath, Value)) \
  M(X, WideString, PrettyXML, (), ())                                             \
  M(X, TComPtr<IXMLCursor>, InsertFirstChild, (const WideString& Name, const WideString& Text), (Name, Text)) \
  M(X, void, AddChild, (const WideString& Name, const WideString& Text), (Name, Text))
TAVRIK_DUAL_INTERFACE(IXMLCursor, IDispatch, "{18537E03-2B5A-11D5-88C0-0060087D03E0}", TAVRIK_IXMLCURSOR)

#define TAVRIK_IXSLPROC(M, X)                                       \
  M(X, bool, IsUpToDate, (), ())                                    \
  M(X, void, Load, (const WideString& FileName), (FileName))        \
  M(X, WideString, Process, (IXMLCursor* Cursor), (Cursor))         \
  M(X, void, LoadXML, (const WideString& XSL), (XSL))
TAVRIK_DUAL_INTERFACE(IXSLProc, IDispatch, "{18537E04-2B5A-11D5-88C0-0060087D03E0}", TAVRIK_IXSLPROC)

// ---- StdTavrik ----------------------------------------------------------------------

#define TAVRIK_IXMLCONTEXT2(M, X)                                                       \
  M(X, int32_t, GetTag, (const WideString& Name), (Name))                               \
  M(X, int32_t, GetTagByIndex, (int32_t Index), (Index))                                \
  M(X, TComPtr<IUnknown>, GetObject, (const WideString& Name), (Name))                  \
  M(X, TComPtr<IUnknown>, GetObjectByIndex, (int32_t Index), (Index))                   \
  M(X, void, SetTag, (const WideString& Name, int32_t Tag), (Name, Tag))                \
  M(X, void, SetObject, (const WideString& Name, IUnknown* Obj), (Name, Obj))           \
  M(X, void, SetTagByIndex, (int32_t Index, int32_t Tag), (Index, Tag))                 \
  M(X, void, SetValueByIndex, (int32_t Index, const WideString& Value), (Index, Value)) \
  M(X, void, SetValueAndObject, (const WideString& Name, const WideString& Value, IUnknown* Obj), \
    (Name, Value, Obj))                                                                 \
  M(X, void, SetValueAndTag, (const WideString& Name, const WideString& Value, int32_t Tag), \
    (Name, Value, Tag))
TAVRIK_PLAIN_INTERFACE(IXMLContext2, IXMLContext, "{1FBF2D9C-F88C-4AF7-9935-1F02AEF02CA4}", TAVRIK_IXMLCONTEXT2)

#define TAVRIK_IXMLCONTEXT3(M, X)                                        \
  M(X, TComPtr<IXMLContext2>, GetGlobalParams, (), ())                   \
  M(X, TComPtr<IXMLContext2>, GetProfile, (), ())                        \
  M(X, void, SetGlobalParams, (IXMLContext2* Value), (Value))            \
  M(X, void, SetProfile, (IXMLContext2* Value), (Value))
TAVRIK_PLAIN_INTERFACE(IXMLContext3, IXMLContext2, "{A1B19C95-04BA-4DC7-B68A-B64ECEE6CED5}", TAVRIK_IXMLCONTEXT3)

// ---- the callers' wrappers and the implementers' bases ----------------------------------
TAVRIK_DUAL_WRAPPERS(IXMLContext, TAVRIK_IXMLCONTEXT)
TAVRIK_DUAL_WRAPPERS(IXMLCursor, TAVRIK_IXMLCURSOR)
TAVRIK_DUAL_WRAPPERS(IXSLProc, TAVRIK_IXSLPROC)
