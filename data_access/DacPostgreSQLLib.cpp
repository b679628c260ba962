/*
 * Loads libpq once per process and hands out its entry points as a table. One mutex guards the
 * file name, the table and the loaded flag. LoadPgLib fills a local table and publishes it after
 * the last symbol has resolved, so a failed attempt leaves the shared one untouched. PgLib reads
 * without the lock, which works because the table is written once, before LoadPgLib first returns.
 */
#include "data_access/DacPostgreSQLLib.h"

#include <dlfcn.h>

#include <mutex>

#include "platform/win/Exceptions.h"

namespace {

std::mutex gLock;
WideString gFileName = u"libpq.so.5";
TPgLib gLib{};
bool gLoaded = false;

template <class F>
void Resolve(void* handle, F& entry, const char* name, const WideString& fileName) {
  void* p = dlsym(handle, name);
  if (!p) throw EOSError(u"Error loading library " + fileName + u" - missing entry point " + Utf8ToWide(name));
  entry = reinterpret_cast<F>(p);
}

}  // namespace

WideString PgLibraryName() {
  std::lock_guard<std::mutex> lock(gLock);
  return gFileName;
}

void SetPgLibraryName(const WideString& fileName) {
  std::lock_guard<std::mutex> lock(gLock);
  gFileName = fileName;
}

const TPgLib& LoadPgLib() {
  std::lock_guard<std::mutex> lock(gLock);
  // A file name set after a successful load changes what PgLibraryName returns, not the library in
  // use.
  if (gLoaded) return gLib;
  void* handle = dlopen(WideToUtf8(gFileName).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    // dlerror clears its message when read and may return null, so it is called once.
    const char* why = dlerror();
    throw EOSError(u"Error loading library " + gFileName + u" " + Utf8ToWide(why ? why : ""));
  }
  TPgLib lib{};
  try {
#define PG_RESOLVE(name) Resolve(handle, lib.name, #name, gFileName)
    PG_RESOLVE(PQconnectdb);
    PG_RESOLVE(PQstatus);
    PG_RESOLVE(PQerrorMessage);
    PG_RESOLVE(PQparameterStatus);
    PG_RESOLVE(PQfinish);
    PG_RESOLVE(PQexec);
    PG_RESOLVE(PQexecParams);
    PG_RESOLVE(PQprepare);
    PG_RESOLVE(PQexecPrepared);
    PG_RESOLVE(PQresultStatus);
    PG_RESOLVE(PQresultErrorMessage);
    PG_RESOLVE(PQcmdStatus);
    PG_RESOLVE(PQntuples);
    PG_RESOLVE(PQnfields);
    PG_RESOLVE(PQfname);
    PG_RESOLVE(PQftype);
    PG_RESOLVE(PQgetvalue);
    PG_RESOLVE(PQgetlength);
    PG_RESOLVE(PQgetisnull);
    PG_RESOLVE(PQclear);
    PG_RESOLVE(PQsetNoticeProcessor);
    PG_RESOLVE(PQdescribePrepared);
    PG_RESOLVE(PQnparams);
    PG_RESOLVE(PQparamtype);
#undef PG_RESOLVE
  } catch (...) {
    dlclose(handle);
    throw;
  }
  // The library stays loaded until the process ends.
  gLib = lib;
  gLoaded = true;
  return gLib;
}

const TPgLib& PgLib() { return gLib; }
