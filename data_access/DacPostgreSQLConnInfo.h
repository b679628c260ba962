// The libpq connection string of a PostgreSQL database's Params.
#pragma once

#include "platform/win/Text.h"

class TWideStrings;

// A value as libpq's connection-string syntax reads it: between single
// quotes, with a backslash before every single quote and backslash.
WideString PgConnInfoValue(std::u16string_view value);

// The connection keys found in Params (without regard to case) with a
// non-empty value, in libpq's order: host, hostaddr, port, dbname, user,
// password, connect_timeout, options, sslmode, requiressl, krbsrvname,
// service. Each is written as spelled in Params, "=", the quoted value and
// one blank. "tty" is never sent: current libpq refuses it.
WideString BuildPgConnInfo(const TWideStrings& params);
