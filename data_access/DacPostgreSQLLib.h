// libpq, the PostgreSQL client library, loaded at run time. The declarations
// come from libpq-fe.h; every call goes through the function pointers of
// PgLib(), resolved once per process when the first PostgreSQL database
// object is created.
#pragma once

#include <libpq-fe.h>

#include "platform/win/Text.h"

struct TPgLib {
  decltype(&::PQconnectdb) PQconnectdb;
  decltype(&::PQstatus) PQstatus;
  decltype(&::PQerrorMessage) PQerrorMessage;
  decltype(&::PQparameterStatus) PQparameterStatus;
  decltype(&::PQfinish) PQfinish;
  decltype(&::PQexec) PQexec;
  decltype(&::PQexecParams) PQexecParams;
  decltype(&::PQprepare) PQprepare;
  decltype(&::PQexecPrepared) PQexecPrepared;
  decltype(&::PQresultStatus) PQresultStatus;
  decltype(&::PQresultErrorMessage) PQresultErrorMessage;
  decltype(&::PQcmdStatus) PQcmdStatus;
  decltype(&::PQntuples) PQntuples;
  decltype(&::PQnfields) PQnfields;
  decltype(&::PQfname) PQfname;
  decltype(&::PQftype) PQftype;
  decltype(&::PQgetvalue) PQgetvalue;
  decltype(&::PQgetlength) PQgetlength;
  decltype(&::PQgetisnull) PQgetisnull;
  decltype(&::PQclear) PQclear;
  decltype(&::PQsetNoticeProcessor) PQsetNoticeProcessor;
  decltype(&::PQdescribePrepared) PQdescribePrepared;
  decltype(&::PQnparams) PQnparams;
  decltype(&::PQparamtype) PQparamtype;
};

// The file name dlopen is given; "libpq.so.5" unless set before the first load.
WideString PgLibraryName();
void SetPgLibraryName(const WideString& fileName);

// Loads and resolves the library the first time (thread-safe). A failure
// raises "Error loading library " + file name + " " + the loader's message,
// and the next call tries again.
const TPgLib& LoadPgLib();
// The resolved entry points; LoadPgLib must have succeeded before.
const TPgLib& PgLib();
