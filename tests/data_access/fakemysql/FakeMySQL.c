/* A stand-in for an old MySQL client library, for the routing tests. Its
   versions come from the environment at each call (FAKE_MYSQL_CLIENT,
   FAKE_MYSQL_SERVER); FAKE_MYSQL_FAIL names one call that fails ("connect",
   "commit", "rollback", "autocommit"). Calls are counted, and the tests read
   the counters through fake_mysql_count. */
#include <stdlib.h>
#include <string.h>

static char handle[64];
static int counts[8];
enum { kAutocommitOff, kAutocommitOn, kCommit, kRollback, kConnect, kClose };

static const char* env(const char* name, const char* fallback) {
  const char* v = getenv(name);
  return v && *v ? v : fallback;
}
static int fails(const char* what) { return strcmp(env("FAKE_MYSQL_FAIL", ""), what) == 0; }

int fake_mysql_count(const char* name) {
  if (strcmp(name, "autocommit0") == 0) return counts[kAutocommitOff];
  if (strcmp(name, "autocommit1") == 0) return counts[kAutocommitOn];
  if (strcmp(name, "commit") == 0) return counts[kCommit];
  if (strcmp(name, "rollback") == 0) return counts[kRollback];
  if (strcmp(name, "connect") == 0) return counts[kConnect];
  if (strcmp(name, "close") == 0) return counts[kClose];
  return -1;
}
void fake_mysql_reset(void) { memset(counts, 0, sizeof counts); }

const char* mysql_get_client_info(void) { return env("FAKE_MYSQL_CLIENT", "4.0.20"); }
void* mysql_init(void* m) { return m ? m : handle; }
int mysql_options(void* m, int option, const void* arg) { return 0; }
void* mysql_real_connect(void* m, const char* host, const char* user, const char* password, const char* db,
                         unsigned port, const char* socket, unsigned long flags) {
  ++counts[kConnect];
  return fails("connect") ? 0 : m;
}
const char* mysql_get_server_info(void* m) { return env("FAKE_MYSQL_SERVER", "4.0.20"); }
const char* mysql_error(void* m) { return "fake failure"; }
void mysql_close(void* m) { ++counts[kClose]; }
char mysql_autocommit(void* m, char on) {
  ++counts[on ? kAutocommitOn : kAutocommitOff];
  return fails("autocommit");
}
char mysql_commit(void* m) {
  ++counts[kCommit];
  return fails("commit");
}
char mysql_rollback(void* m) {
  ++counts[kRollback];
  return fails("rollback");
}
