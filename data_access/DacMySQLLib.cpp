/*
 * Opens a MySQL client library with dlopen and fills a TMySQLLib with the addresses of the
 * routines the driver calls. LoadMySQLLib looks the current file name up in a process-wide map and
 * loads only on a miss; the name and the map share one mutex. A routine the library lacks stays
 * null until MYSQL_CALL needs it, and MySQLMissingEntry then raises.
 */
#include "data_access/DacMySQLLib.h"

#include <dlfcn.h>

#include <map>
#include <memory>
#include <mutex>

#include "platform/win/Exceptions.h"

namespace {

std::mutex gLock;
WideString gFileName = u"libmariadb.so.3";
// Entries are only added, so the references LoadMySQLLib hands out stay valid; the map owns the
// tables.
std::map<WideString, std::unique_ptr<TMySQLLib>> gLibs;

template <class F>
void Resolve(void* handle, F& entry, const char* name) {
  // A name that is not exported gives null here and raises nothing, so a library without prepared
  // statements still loads.
  entry = reinterpret_cast<F>(dlsym(handle, name));
}

}  // namespace

void MySQLMissingEntry(const TMySQLLib& lib, const char* name) {
  throw EOSError(u"Entry point " + Utf8ToWide(name) + u" not found in " + lib.FileName);
}

WideString MySQLLibraryName() {
  std::lock_guard<std::mutex> lock(gLock);
  return gFileName;
}

void SetMySQLLibraryName(const WideString& fileName) {
  std::lock_guard<std::mutex> lock(gLock);
  gFileName = fileName;
}

const TMySQLLib& LoadMySQLLib() {
  std::lock_guard<std::mutex> lock(gLock);
  auto found = gLibs.find(gFileName);
  if (found != gLibs.end()) return *found->second;
  // RTLD_LOCAL keeps the library's symbols out of the global scope, so two client libraries with
  // the same routine names can be loaded side by side.
  void* handle = dlopen(WideToUtf8(gFileName).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    throw EOSError(u"Error loading library " + gFileName + u" " + Utf8ToWide(why ? why : ""));
  }
  auto lib = std::make_unique<TMySQLLib>();
  lib->FileName = gFileName;
#define MY_RESOLVE(name) Resolve(handle, lib->name, #name)
  MY_RESOLVE(mysql_get_client_info);
  MY_RESOLVE(mariadb_get_infov);
  MY_RESOLVE(mysql_server_init);
  MY_RESOLVE(mysql_init);
  MY_RESOLVE(mysql_options);
  MY_RESOLVE(mysql_real_connect);
  MY_RESOLVE(mysql_get_server_info);
  MY_RESOLVE(mysql_error);
  MY_RESOLVE(mysql_close);
  MY_RESOLVE(mysql_autocommit);
  MY_RESOLVE(mysql_commit);
  MY_RESOLVE(mysql_rollback);
  MY_RESOLVE(mysql_list_tables);
  MY_RESOLVE(mysql_list_fields);
  MY_RESOLVE(mysql_field_count);
  MY_RESOLVE(mysql_fetch_field_direct);
  MY_RESOLVE(mysql_query);
  MY_RESOLVE(mysql_real_query);
  MY_RESOLVE(mysql_use_result);
  MY_RESOLVE(mysql_store_result);
  MY_RESOLVE(mysql_num_fields);
  MY_RESOLVE(mysql_fetch_row);
  MY_RESOLVE(mysql_fetch_lengths);
  MY_RESOLVE(mysql_free_result);
  MY_RESOLVE(mysql_real_escape_string);
  MY_RESOLVE(mariadb_get_charset_by_nr);
  MY_RESOLVE(mysql_stmt_init);
  MY_RESOLVE(mysql_stmt_prepare);
  MY_RESOLVE(mysql_stmt_field_count);
  MY_RESOLVE(mysql_stmt_result_metadata);
  MY_RESOLVE(mysql_stmt_param_count);
  MY_RESOLVE(mysql_stmt_bind_param);
  MY_RESOLVE(mysql_stmt_execute);
  MY_RESOLVE(mysql_stmt_bind_result);
  MY_RESOLVE(mysql_stmt_store_result);
  MY_RESOLVE(mysql_stmt_fetch);
  MY_RESOLVE(mysql_stmt_fetch_column);
  MY_RESOLVE(mysql_stmt_free_result);
  MY_RESOLVE(mysql_stmt_close);
  MY_RESOLVE(mysql_stmt_error);
#undef MY_RESOLVE
  // The library's global state is set up here, under the lock, so that
  // threads creating their first connections at once do not race on it.
  if (lib->mysql_server_init) lib->mysql_server_init(0, nullptr, nullptr);
  // Moving the unique_ptr into the map leaves the table at its address, so this reference outlives
  // the move.
  const TMySQLLib& result = *lib;
  gLibs.emplace(gFileName, std::move(lib));
  return result;
}

WideString MySQLClientVersion(const TMySQLLib& lib) {
  if (lib.mariadb_get_infov) {
    const char* text = nullptr;
    // Any failure or an empty text falls through to the general routine below.
    if (lib.mariadb_get_infov(nullptr, MARIADB_CLIENT_VERSION, &text) == 0 && text && *text) return Utf8ToWide(text);
  }
  const char* text = MYSQL_CALL(lib, mysql_get_client_info)();
  return Utf8ToWide(text ? text : "");
}
