// Type libraries: the descriptions of interfaces that late-bound callers
// use (names, dispatch identifiers, kinds and parameters of the methods in
// slot order).
//
// A type library is a file in our own XML format:
//   <TypeLibrary Name="StdXML" Version="1.0">
//     <Interface Name="IXMLContext" GUID="{...}" Parent="IDispatch" Kind="dual"
//                Unit="StdXML_TLB" FirstSlot="7" Slots="20">
//       <Method Slot="7" DispID="1" Name="Assign" Kind="method" Returns="void">
//         <Param Name="Source" Type="IXMLContext"/>
//       </Method>
//       ...
// "StdXML.tlb" and "DAC.tlb" are written at build time from the interface
// declaration tables (TypeLibToXml) and installed beside the executables.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/com/Dual.h"

struct TTypeMethod {
  TDispID DispID = DISPID_UNKNOWN;
  WideString Name;
  TInvokeKind Kind = TInvokeKind::Method;
  int Slot = 0;
  std::string ReturnType;
  std::vector<TParamDecl> Params;
  // The C++ method it calls, bound by interface GUID, name and kind when the
  // library is loaded; nullptr when this program has no such method.
  TMethodInvoker Invoker = nullptr;
};

// The description of one interface.
class ITypeInfo {
 public:
  const WideString& Name() const { return FName; }
  const TGUID& IID() const { return FIid; }
  const WideString& ParentName() const { return FParent; }
  bool IsDual() const { return FDual; }
  const WideString& Unit() const { return FUnit; }
  int FirstSlot() const { return FFirstSlot; }
  int Slots() const { return int(FMethods.size()); }
  const std::vector<TTypeMethod>& Methods() const { return FMethods; }

  // Case-insensitive; DISPID_UNKNOWN when there is no such member.
  TDispID IDOfName(std::u16string_view name) const;
  // The member with that identifier which answers the invocation flags
  // (a method for DISPATCH_METHOD, a reader for DISPATCH_PROPERTYGET, a
  // writer for DISPATCH_PROPERTYPUT); nullptr when there is none.
  const TTypeMethod* FindMember(TDispID id, uint16_t flags) const;

 private:
  friend class TTypeLib;
  WideString FName, FParent, FUnit;
  TGUID FIid;
  bool FDual = false;
  int FFirstSlot = 0;
  std::vector<TTypeMethod> FMethods;
};

class TTypeLib {
 public:
  const WideString& Name() const { return FName; }
  const WideString& Path() const { return FPath; }
  const std::vector<ITypeInfo>& TypeInfos() const { return FInfos; }
  const ITypeInfo* FindTypeInfo(const TGUID& iid) const;
  const ITypeInfo* FindTypeInfo(std::u16string_view name) const;
  // Raises EOleSysError "Element not found." (TYPE_E_ELEMENTNOTFOUND) when
  // the library lacks the interface.
  const ITypeInfo& GetTypeInfoOfGuid(const TGUID& iid) const;

  // Parses library text; false when it is not a type library.
  static bool Parse(std::string_view xml, const WideString& path, TTypeLib& out);

 private:
  WideString FName, FPath;
  std::vector<ITypeInfo> FInfos;
};

using TTypeLibPtr = std::shared_ptr<const TTypeLib>;

// The library text for a list of interface declarations. Dispatch
// identifiers run from 1 in slot order; the reader and writer of a property
// share one.
std::string TypeLibToXml(const std::string& libraryName, const std::vector<const TInterfaceDecl*>& decls);

// Loads a type library file (a path without a folder is looked for in the
// current folder). Fails with TYPE_E_CANTLOADLIBRARY.
HRESULT LoadTypeLib(const WideString& path, TTypeLibPtr& out);

// The framework's libraries, loaded on first use and kept until the process
// ends; concurrent first calls load once. Each looks beside the running
// module first, then by bare name; a failure raises Exception with the
// platform's message, " - " and the path tried.
TTypeLibPtr GetStdXMLTypeLib();
TTypeLibPtr GetDacTypeLib();
// The same steps without the cache, for a given module file.
TTypeLibPtr LoadTypeLibBesideModule(const WideString& moduleFileName, const WideString& fileName);

// The declarations the two libraries are generated from.
const std::vector<const TInterfaceDecl*>& StdXMLInterfaceDecls();
const std::vector<const TInterfaceDecl*>& DacInterfaceDecls();
// The C++ declaration of an interface of either library; nullptr when unknown.
const TInterfaceDecl* FindInterfaceDecl(const TGUID& iid);
