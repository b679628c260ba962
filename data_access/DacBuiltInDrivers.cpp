// The built-in drivers. The registry runs RegisterBuiltInDacDrivers once,
// before its first lookup; each built-in driver adds its own line here, for
// example
//   RegisterDacDriver(u"ADO", {[] { return DacDatabaseRef(new TDacAdoDatabase()); },
//                              [] { return DacQueryRef(new TDacAdoQuery()); }});
// A call from here is what links a driver's code into the program (the
// library is static, and nothing else refers to a driver by name).
#include "data_access/DacAdo.h"
#include "data_access/DacDriver.h"
#include "data_access/DacPostgreSQL.h"

#include "data_access/DacMySQL.h"

void RegisterBuiltInDacDrivers() {
  RegisterAdoDacDriver();
  RegisterPostgreSQLDriver();
  RegisterDacDriver(u"MYSQL", {[] { return DacDatabaseRef(new TDacMySQLDatabase()); },
                               [] { return DacQueryRef(new TDacMySQLQuery()); }});
}
