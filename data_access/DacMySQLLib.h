// The MySQL client library (Debian's libmariadb), loaded at run time. The
// declarations and record layouts come from its own mysql.h; every call goes
// through the function pointers of a TMySQLLib. Each library file is loaded
// and resolved once per process, on the creation of the first MySQL database
// object that names it, and stays loaded until the process ends.
#pragma once

#include <mysql.h>

#include "platform/win/Text.h"

struct TMySQLLib {
  WideString FileName;
  decltype(&::mysql_get_client_info) mysql_get_client_info;
  decltype(&::mariadb_get_infov) mariadb_get_infov;  // MariaDB libraries only
  decltype(&::mysql_server_init) mysql_server_init;
  decltype(&::mysql_init) mysql_init;
  decltype(&::mysql_options) mysql_options;
  decltype(&::mysql_real_connect) mysql_real_connect;
  decltype(&::mysql_get_server_info) mysql_get_server_info;
  decltype(&::mysql_error) mysql_error;
  decltype(&::mysql_close) mysql_close;
  decltype(&::mysql_autocommit) mysql_autocommit;
  decltype(&::mysql_commit) mysql_commit;
  decltype(&::mysql_rollback) mysql_rollback;
  decltype(&::mysql_list_tables) mysql_list_tables;
  decltype(&::mysql_list_fields) mysql_list_fields;
  decltype(&::mysql_field_count) mysql_field_count;
  decltype(&::mysql_fetch_field_direct) mysql_fetch_field_direct;
  decltype(&::mysql_query) mysql_query;
  decltype(&::mysql_real_query) mysql_real_query;
  decltype(&::mysql_use_result) mysql_use_result;
  decltype(&::mysql_store_result) mysql_store_result;
  decltype(&::mysql_num_fields) mysql_num_fields;
  decltype(&::mysql_fetch_row) mysql_fetch_row;
  decltype(&::mysql_fetch_lengths) mysql_fetch_lengths;
  decltype(&::mysql_free_result) mysql_free_result;
  decltype(&::mysql_real_escape_string) mysql_real_escape_string;
  decltype(&::mariadb_get_charset_by_nr) mariadb_get_charset_by_nr;  // optional
  decltype(&::mysql_stmt_init) mysql_stmt_init;
  decltype(&::mysql_stmt_prepare) mysql_stmt_prepare;
  decltype(&::mysql_stmt_field_count) mysql_stmt_field_count;
  decltype(&::mysql_stmt_result_metadata) mysql_stmt_result_metadata;
  decltype(&::mysql_stmt_param_count) mysql_stmt_param_count;
  decltype(&::mysql_stmt_bind_param) mysql_stmt_bind_param;
  decltype(&::mysql_stmt_execute) mysql_stmt_execute;
  decltype(&::mysql_stmt_bind_result) mysql_stmt_bind_result;
  decltype(&::mysql_stmt_store_result) mysql_stmt_store_result;
  decltype(&::mysql_stmt_fetch) mysql_stmt_fetch;
  decltype(&::mysql_stmt_fetch_column) mysql_stmt_fetch_column;
  decltype(&::mysql_stmt_free_result) mysql_stmt_free_result;
  decltype(&::mysql_stmt_close) mysql_stmt_close;
  decltype(&::mysql_stmt_error) mysql_stmt_error;
};

// An entry point the loaded library lacks (an old library has no prepared
// statements) raises "Entry point <name> not found in <file>" when it is
// first needed, not at load time.
[[noreturn]] void MySQLMissingEntry(const TMySQLLib& lib, const char* name);
#define MYSQL_CALL(lib, name) ((lib).name ? (lib).name : (MySQLMissingEntry((lib), #name), (lib).name))

// The file dlopen is given: "libmariadb.so.3" unless set otherwise. A new
// name takes effect for database objects created afterwards.
WideString MySQLLibraryName();
void SetMySQLLibraryName(const WideString& fileName);

// The library of the current name, loaded and resolved the first time
// (thread-safe). A failure raises "Error loading library " + file name + " "
// + the loader's message, and the next call tries again.
const TMySQLLib& LoadMySQLLib();

// The client's version text. A MariaDB library reports its own package
// number through mysql_get_client_info (3.x), so the MySQL-compatible
// version it was built for is asked for instead when it can tell it.
WideString MySQLClientVersion(const TMySQLLib& lib);
