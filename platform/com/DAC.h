// The database driver interfaces (unit DAC_TLB). Both are dual: every
// method returns a status and callers get EOleException with the driver's
// message. "DAC.tlb" is generated from these declarations; implementations
// derive from DualImpl<IDacDatabase> / DualImpl<IDacQuery> (platform/com/Dual.h)
// and are created on GetDacTypeLib().
#pragma once

#include "platform/com/Dual.h"

// Both names are declared ahead of the method lists, so a signature there can mention either
// interface by pointer, as the query's SetDatabase does with IDacDatabase, wherever the full
// definitions stand.
struct IDacDatabase;
struct IDacQuery;

// Each row reads M(X, result, name, parameters, argument names). The list is expanded for the
// interface, for the wrappers at the end of this header and for the declaration in DAC.cpp, so a
// change to a row reaches all three together. The parentheses keep a parameter list with commas a
// single macro argument, and a method without parameters still passes two empty pairs. The last
// group must name the same parameters in the same order: in the query's list, (const WideString&
// Name, const WideString& Value) goes with (Name, Value).
#define TAVRIK_IDACDATABASE(M, X)                                            \
  M(X, void, Close, (), ())                                                  \
  M(X, void, Commit, (), ())                                                 \
  M(X, bool, GetConnected, (), ())                                           \
  M(X, void, Open, (), ())                                                   \
  M(X, void, Rollback, (), ())                                               \
  M(X, void, SetParams, (const WideString& Params), (Params))                \
  M(X, void, StartTransaction, (), ())                                       \
  M(X, TComPtr<IUnknown>, GetDriverObject, (), ())                           \
  M(X, WideString, GetTableNames, (), ())                                    \
  M(X, WideString, GetIndexDefs, (const WideString& TableName), (TableName)) \
  M(X, WideString, GetFieldDefs, (const WideString& TableName), (TableName)) \
  M(X, WideString, GetProcedureNames, (const WideString& Filter), (Filter))  \
  M(X, void, ForceCommit, (), ())
// The GUID identifies the interface, so programs and driver libraries that exchange such objects
// must agree on it. The parent IDispatch makes the methods callable by name as well. No name in
// either list starts with Get_ or Set_, so by the rule in NameAndKind each one is a method under
// its full name: GetConnected is not a property called Connected. A late-bound caller therefore
// uses DispCall with u"GetConnected", because DispGet asks for a property only.
TAVRIK_DUAL_INTERFACE(IDacDatabase, IDispatch, "{22C1B807-8E17-11D3-B903-0080AD98A915}", TAVRIK_IDACDATABASE)

#define TAVRIK_IDACQUERY(M, X)                                                                     \
  M(X, void, Close, (), ())                                                                        \
  M(X, void, ExecSQL, (), ())                                                                      \
  M(X, bool, Eof, (), ())                                                                          \
  M(X, int32_t, FieldCount, (), ())                                                                \
  M(X, bool, GetActive, (), ())                                                                    \
  M(X, WideString, GetFieldAsString, (const WideString& Name), (Name))                             \
  M(X, WideString, GetFieldName, (int32_t Index), (Index))                                         \
  M(X, WideString, GetFieldNoAsString, (int32_t Index), (Index))                                   \
  M(X, WideString, GetParamName, (int32_t Index), (Index))                                         \
  M(X, WideString, GetParamAsString, (const WideString& Name), (Name))                             \
  M(X, WideString, GetParamNoAsString, (int32_t Index), (Index))                                   \
  M(X, void, Next, (), ())                                                                         \
  M(X, void, Open, (), ())                                                                         \
  M(X, int32_t, ParamCount, (), ())                                                                \
  M(X, void, Prepare, (), ())                                                                      \
  M(X, bool, GetPrepared, (), ())                                                                  \
  M(X, void, SetDatabase, (IDacDatabase * Database), (Database))                                   \
  M(X, void, SetFieldAsString, (const WideString& Name, const WideString& Value), (Name, Value))   \
  M(X, void, SetFieldNoAsString, (int32_t Index, const WideString& Value), (Index, Value))         \
  M(X, void, SetParamAsString, (const WideString& Name, const WideString& Value), (Name, Value))   \
  M(X, void, SetParamNoAsString, (int32_t Index, const WideString& Value), (Index, Value))         \
  M(X, void, SetSQL, (const WideString& SQL), (SQL))                                               \
  M(X, void, SetParamNoType, (int32_t Index, const WideString& TypeWord), (Index, TypeWord))       \
  M(X, void, SetParamType, (const WideString& Name, const WideString& TypeWord), (Name, TypeWord)) \
  M(X, WideString, GetFieldNoType, (int32_t Index), (Index))                                       \
  M(X, WideString, GetFieldType, (const WideString& Name), (Name))                                 \
  M(X, WideString, GetParamNoType, (int32_t Index), (Index))                                       \
  M(X, WideString, GetParamType, (const WideString& Name), (Name))                                 \
  M(X, WideString, GetCommandType, (), ())                                                         \
  M(X, void, SetCommandType, (const WideString& Value), (Value))
TAVRIK_DUAL_INTERFACE(IDacQuery, IDispatch, "{22C1B809-8E17-11D3-B903-0080AD98A915}", TAVRIK_IDACQUERY)

TAVRIK_DUAL_WRAPPERS(IDacDatabase, TAVRIK_IDACDATABASE)
TAVRIK_DUAL_WRAPPERS(IDacQuery, TAVRIK_IDACQUERY)
