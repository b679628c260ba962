// Handles of C libraries (libxml2, SQLite, curl, ...) held by unique_ptr, so
// one release covers every way out of a scope:
//   using XmlBuffer = CHandle<xmlBuffer, xmlBufferFree>;
//   XmlBuffer buf(xmlBufferCreate());
// A null handle is never passed to the free function. For a library loaded
// at run time (libpq), a deleter that calls through the loaded table does
// the same (data_access/DacPostgreSQLLib.h).
#pragma once

#include <memory>

template <auto Free>
struct FreeWith {
  template <class T>
  void operator()(T* handle) const {
    if (handle) Free(handle);
  }
};

template <class T, auto Free>
using CHandle = std::unique_ptr<T, FreeWith<Free>>;
