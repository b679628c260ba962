// Outside objects: the class registry and object creation.
//
// The registry is a file in our own XML format, by default "ComClasses.xml"
// beside the running program:
//   <ComClasses>
//     <Class ProgID="Vendor.Thing" CLSID="{...}" Library="libthing.so" Factory="CreateThing"/>
//   </ComClasses>
// A class is created by loading its shared library with dlopen (a relative
// library path is taken from the registry file's folder; it only ever comes
// from this file, never from a request or a script) and calling its factory,
// an exported C function of type TComFactory. Classes of this program can
// also be registered in-process with RegisterComClass.
//
// A shared library that records error information for the host must be
// loaded by a program that exports its symbols (CMake ENABLE_EXPORTS), so
// that both use one error-information service.
#pragma once

#include <string>

#include "platform/com/Unknown.h"

// Creates an object of class clsid and returns its interface iid in *out
// (reference counted): S_OK, CLASS_E_CLASSNOTAVAILABLE-style failures, or
// E_NOINTERFACE.
extern "C" typedef HRESULT (*TComFactory)(const TCLSID* clsid, const TIID* iid, void** out);

struct TComClassEntry {
  WideString ProgID;
  TCLSID CLSID;
  std::string Library;             // POSIX path; empty for in-process classes
  std::string Factory;             // exported symbol name
  TComFactory Function = nullptr;  // in-process classes
};

// The registry file (a Windows or POSIX path). The default is
// "ComClasses.xml" in the running program's folder.
void SetComRegistryFile(const WideString& path);
WideString ComRegistryFile();

// In-process classes; they are found before the file's.
void RegisterComClass(const WideString& progID, const TCLSID& clsid, TComFactory factory);
void UnregisterComClass(const TCLSID& clsid);

// Case-insensitive lookup by program identifier, or by class identifier.
bool FindComClass(std::u16string_view progID, TComClassEntry& out);
bool FindComClass(const TCLSID& clsid, TComClassEntry& out);

// Raises EOleSysError "Invalid class string" (CO_E_CLASSSTRING) for an unknown ProgID.
TCLSID ProgIDToClassID(const WideString& progID);
// Creates the object: REGDB_E_CLASSNOTREG when the class is unknown or its
// library or factory cannot be loaded.
HRESULT CoCreateInstance(const TCLSID& clsid, const TIID& iid, void** out);
// Raising forms (EOleSysError with the status and its message).
TComPtr<IUnknown> CreateComObject(const TCLSID& clsid);
TComPtr<IDispatch> CreateOleObject(const WideString& progID);
