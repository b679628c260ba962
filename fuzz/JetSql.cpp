// SQL text the framework rewrites: the Jet to SQLite rewrite with its date
// literals, and the named parameters of every dialect.
#include "platform/ado/JetSql.h"
#include "data_access/SQLDefs.h"
#include "fuzz/FuzzTarget.h"
#include "platform/win/WideStrings.h"

TAVRIK_FUZZ_TARGET(JetSql) {
  fuzz::Input in(Data, Size);
  const uint8_t mode = in.Byte();
  const WideString sql = (mode & 0x80) ? Utf8ToWide(in.Rest()) : AnsiToWide(in.Rest());
  switch (mode & 3) {
    case 0: {
      const ado::JetRewrite r = ado::RewriteJetSql(sql);
      (void)ado::CountMarkers(r.Sql);
      TDateTime dt;
      (void)ado::TryJetDateToDate(sql, dt);
      (void)ado::TryIsoTextToDate(WideToUtf8(sql), dt);
      break;
    }
    default: {
      const TSqlDialect dialect = (mode & 3) == 1   ? TSqlDialect::Ado
                                  : (mode & 3) == 2 ? TSqlDialect::MySQL
                                                    : TSqlDialect::PostgreSQL;
      std::vector<WideString> names;
      (void)PreprocessSQL(sql, names, (mode & 4) != 0, dialect);
      TWideStrings params;
      (void)PreprocessSQL(sql, params, (mode & 4) != 0, dialect);
      break;
    }
  }
}
