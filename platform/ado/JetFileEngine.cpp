// A genuine Jet file, read through libmdb. Its tables are copied into an
// in-memory SQLite database the first time a statement names them; every
// statement that would change data is refused.
#include <glib.h>  // before mdbtools.h, which includes it inside extern "C"
#include <mdbtools.h>

#include <cstring>
#include <set>

#include "platform/ado/JetSql.h"
#include "platform/ado/SqliteEngine.h"
#include "platform/win/CHandle.h"

namespace ado {

namespace {

// The same figure sizes each column buffer in Import and is handed to libmdb in OpenJetFileEngine.
// The two must stay equal, since libmdb writes into those buffers up to the size it was told.
constexpr size_t BindSize = 256 * 1024;  // the longest Memo text copied whole

std::string Bracket(const std::string& name) { return "[" + name + "]"; }

// The SQLite side starts empty. A statement naming an unknown table fails to prepare,
// MendPrepareError copies that table in, and the name then resolves. Catalog listings read the Jet
// catalog directly and copy no rows.
class JetFileEngine : public SqliteEngine {
 public:
  JetFileEngine(sqlite3* db, MdbHandle* mdb, WideString shownPath)
      : SqliteEngine(db, true), mdb_(mdb), shownPath_(std::move(shownPath)) {}
  // The catalog entries the other methods use belong to this handle, so it has to live as long as
  // the engine.
  ~JetFileEngine() override { mdb_close(mdb_); }

  // No transaction is offered, because statements cannot change data. Import issues its own BEGIN,
  // and SQLite does not nest transactions, so a real Begin here would make an import inside it
  // fail.
  bool HasTransactions() const override { return false; }
  void Begin(int) override {}
  void Commit() override {}
  void Rollback() override {}
  void SavePoint(int) override {}
  void ReleaseSavePoint(int) override {}
  void RollbackToSavePoint(int) override {}

  // Returns true only when the missing table has just been copied in. The name is cut out of
  // SQLite's own message text, so any other error is left alone.
  bool MendPrepareError(const std::string& message) override {
    static const char prefix[] = "no such table: ";
    if (message.rfind(prefix, 0) != 0) return false;
    std::string name = message.substr(sizeof prefix - 1);
    // For "no such table: main.Orders" the dot is at 4 and the name becomes "Orders". A dot after
    // anything other than "main" is kept as part of the name.
    if (size_t dot = name.find('.'); dot != std::string::npos && name.compare(0, dot, "main") == 0)
      name = name.substr(dot + 1);
    MdbCatalogEntry* entry = FindTable(name);
    // A table already copied gives false, so the same error cannot start a second import. The set
    // is checked with the catalog's spelling, so "orders" and "ORDERS" count as one table.
    if (!entry || imported_.count(entry->object_name)) return false;
    Import(entry);
    return true;
  }

  // SQLite itself judges whether the statement writes. Import prepares and steps its INSERT
  // directly, so this refusal does not reach it.
  void CheckStatement(sqlite3_stmt* stmt) override {
    if (!sqlite3_stmt_readonly(stmt))
      RaiseAdoError(u"Cannot update: the Jet database " + shownPath_ +
                    u" is opened read-only (only SQLite databases can be changed).");
  }

  // The list comes from the catalog, so tables that have not been copied yet appear too.
  RowTable Tables() override {
    RowTable t = TablesTable();
    ForEachCatalog(MDB_TABLE, [&](MdbCatalogEntry* e) {
      AddTableRow(t, {}, Utf8ToWide(e->object_name), mdb_is_system_table(e) ? u"SYSTEM TABLE" : u"TABLE");
    });
    return t;
  }

  RowTable Procedures() override {
    RowTable t = ProceduresTable();
    ForEachCatalog(MDB_QUERY,
                   [&](MdbCatalogEntry* e) { AddProcedureRow(t, Utf8ToWide(e->object_name), Variant::Null()); });
    return t;
  }

  // An empty name covers all user tables. An index over several columns gives one row per key
  // column, and a table libmdb cannot read is passed over without an error.
  RowTable Indexes(const WideString& tableName) override {
    RowTable t = IndexesTable();
    ForEachCatalog(MDB_TABLE, [&](MdbCatalogEntry* e) {
      if (!mdb_is_user_table(e)) return;
      WideString wname = Utf8ToWide(e->object_name);
      if (!tableName.empty() && !SameTextW(wname, tableName)) return;
      MdbTableDef* table = mdb_read_table(e);
      if (!table) return;
      mdb_read_columns(table);
      mdb_read_indices(table);
      for (unsigned k = 0; k < table->num_idxs; ++k) {
        auto* idx = static_cast<MdbIndex*>(g_ptr_array_index(table->indices, k));
        if (idx->index_type == 2) continue;  // the far side of a relationship, not an index
        bool primary = idx->index_type == 1;
        bool unique = primary || (idx->flags & MDB_IDX_UNIQUE);
        for (unsigned c = 0; c < idx->num_keys; ++c) {
          // Key column numbers count from 1, so 3 means columns[2]. A number outside the table is
          // skipped before it can index the array, while the ordinal of the remaining keys still
          // follows their place in the key.
          int colNum = idx->key_col_num[c] - 1;
          if (colNum < 0 || unsigned(colNum) >= table->num_cols) continue;
          auto* col = static_cast<MdbColumn*>(g_ptr_array_index(table->columns, colNum));
          AddIndexRow(t, wname, Utf8ToWide(idx->name), primary, unique, int(c) + 1, Utf8ToWide(col->name));
        }
      }
      mdb_free_tabledef(table);
    });
    return t;
  }

 private:
  // The match is on the exact object type. OpenJetFileEngine loads the catalog with MDB_ANY, which
  // is why both tables and queries can be found here.
  template <typename F>
  void ForEachCatalog(int type, F f) {
    for (unsigned i = 0; i < mdb_->num_catalog; ++i) {
      auto* e = static_cast<MdbCatalogEntry*>(g_ptr_array_index(mdb_->catalog, i));
      if (e->object_type == type) f(e);
    }
  }

  MdbCatalogEntry* FindTable(const std::string& name) {
    MdbCatalogEntry* found = nullptr;
    WideString wname = Utf8ToWide(name);
    ForEachCatalog(MDB_TABLE, [&](MdbCatalogEntry* e) {
      // The walk cannot be stopped early, so the test on found makes the first match win.
      if (!found && SameTextW(Utf8ToWide(e->object_name), wname)) found = e;
    });
    return found;
  }

  // Copies one table, its column types carried by the declared types.
  void Import(MdbCatalogEntry* entry) {
    MdbTableDef* table = mdb_read_table(entry);
    if (!table) RaiseAdoError(u"Could not read the table " + Utf8ToWide(entry->object_name));
    // Frees the buffers and the table definition on every way out, including an error raised
    // halfway through the copy.
    struct Free {
      MdbTableDef* t;
      std::vector<char*> bufs;
      ~Free() {
        for (char* b : bufs) g_free(b);
        mdb_free_tabledef(t);
      }
    } guard{table, {}};
    // Fills table->columns, which the loop below indexes.
    mdb_read_columns(table);
    const bool jet4 = !IS_JET3(mdb_);
    const unsigned n = table->num_cols;
    std::string create = "CREATE TABLE " + Bracket(table->name) + " (";
    std::string insert = "INSERT INTO " + Bracket(table->name) + " VALUES (";
    // libmdb is given the address of each element, so this vector must keep its size once binding
    // has begun.
    std::vector<int> lens(n);
    std::vector<MdbColumn*> cols(n);
    for (unsigned c = 0; c < n; ++c) {
      cols[c] = static_cast<MdbColumn*>(g_ptr_array_index(table->columns, c));
      MdbColumn* col = cols[c];
      // libmdb keeps a Numeric's precision in col_scale and its scale in col_prec.
      AdoColumnType type = TypeFromJet(col->col_type, col->col_size, col->col_scale, col->col_prec, jet4);
      if (c) {
        create += ", ";
        insert += ", ";
      }
      create += Bracket(col->name) + " " + SqliteDeclForType(type);
      if (IsTextType(type.Type)) create += " COLLATE NOCASE";  // Jet compares text without regard to case
      insert += "?";
      // One buffer per column serves the whole copy, and each fetch overwrites it. At 256 KB each,
      // a table of 40 columns takes 10 MB while it is being copied.
      guard.bufs.push_back(static_cast<char*>(g_malloc0(BindSize)));
      mdb_bind_column(table, int(c) + 1, guard.bufs.back(), &lens[c]);
    }
    // The table and its rows arrive together or not at all.
    Exec("BEGIN");
    try {
      Exec(create + ")");
      sqlite3_stmt* prepared = nullptr;
      // This has to follow the CREATE, because SQLite resolves the table name while preparing.
      if (sqlite3_prepare_v2(Db(), (insert + ")").c_str(), -1, &prepared, nullptr) != SQLITE_OK) RaiseLast();
      CHandle<sqlite3_stmt, sqlite3_finalize> stmt(prepared);
      mdb_rewind_table(table);
      while (mdb_fetch_row(table)) {
        for (unsigned c = 0; c < n; ++c) BindCell(stmt.get(), int(c) + 1, cols[c], guard.bufs[c], lens[c]);
        if (sqlite3_step(stmt.get()) != SQLITE_DONE)
          RaiseLast("Could not copy the Jet table " + std::string(table->name) + ": ");
        // A statement must be reset before it can be bound again. Old bindings survive the reset,
        // so BindCell has to bind something for every column of every row.
        sqlite3_reset(stmt.get());
      }
      // Finalized before COMMIT. On an error, unwinding finalizes it before the handler runs, so
      // ROLLBACK meets no open INSERT either.
      stmt.reset();
      Exec("COMMIT");
    } catch (...) {
      // The result is ignored so that the original error is the one that reaches the caller.
      sqlite3_exec(Db(), "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
    // Recorded only after the commit, so a failed import can be tried again.
    imported_.insert(entry->object_name);
  }

  // One value of the fetched row: fixed numbers straight from the page,
  // the rest from libmdb's text.
  void BindCell(sqlite3_stmt* stmt, int i, MdbColumn* col, char* text, int len) {
    const int type = col->col_type;
    if (type == MDB_BOOL) {  // kept in the null mask, never null
      // The test for '1' relies on the numeric Boolean format set in OpenJetFileEngine.
      sqlite3_bind_int(stmt, i, text[0] == '1' ? 1 : 0);
      return;
    }
    if (len == 0 && type != MDB_TEXT && type != MDB_MEMO) {
      sqlite3_bind_null(stmt, i);
      return;
    }
    const bool raw = col->cur_value_len > 0;
    switch (type) {
      case MDB_BYTE:
      case MDB_INT:
      case MDB_LONGINT:
        sqlite3_bind_int64(stmt, i, std::strtoll(text, nullptr, 10));
        return;
      case MDB_FLOAT:
        // A four-byte value is taken from the page itself, which avoids a detour through decimal
        // text. Any other length falls back to parsing the text.
        sqlite3_bind_double(stmt, i,
                            raw && col->cur_value_len == 4 ? mdb_get_single(mdb_->pg_buf, col->cur_value_start)
                                                           : std::strtod(text, nullptr));
        return;
      case MDB_DOUBLE:
        sqlite3_bind_double(stmt, i,
                            raw && col->cur_value_len == 8 ? mdb_get_double(mdb_->pg_buf, col->cur_value_start)
                                                           : std::strtod(text, nullptr));
        return;
      case MDB_DATETIME: {
        std::string iso;
        // The stored double keeps the milliseconds, while the text format set at open stops at
        // whole seconds.
        if (raw && col->cur_value_len == 8) {
          iso = DateToIsoUtf8(mdb_get_double(mdb_->pg_buf, col->cur_value_start));
        } else {
          iso = text;  // libmdb's own text, in the ISO form set at open
        }
        sqlite3_bind_text(stmt, i, iso.data(), int(iso.size()), SQLITE_TRANSIENT);
        return;
      }
      case MDB_MONEY: {
        double d = std::strtod(text, nullptr);
        sqlite3_bind_double(stmt, i, d);
        return;
      }
      case MDB_OLE: {
        size_t size = 0;
        void* data = mdb_ole_read_full(mdb_, col, &size);
        if (data) {
          // SQLite takes its own copy, so the block libmdb allocated can be freed at once.
          sqlite3_bind_blob(stmt, i, data, int(size), SQLITE_TRANSIENT);
          g_free(data);
        } else {
          sqlite3_bind_null(stmt, i);
        }
        return;
      }
      case MDB_BINARY:
        // The length comes from libmdb and not from strlen, since binary data may contain zero
        // bytes.
        sqlite3_bind_blob(stmt, i, text, len, SQLITE_TRANSIENT);
        return;
      case MDB_TEXT:
      case MDB_MEMO:
        // With a buffer of 262,144 bytes, text of 262,136 bytes or more is refused. Raising an
        // error rolls the import back, so a shortened value is not stored as if it were whole.
        if (std::strlen(text) + 8 >= BindSize)  // libmdb cut it at the buffer's end
          RaiseAdoError(u"A Memo value of the Jet table " + Utf8ToWide(col->table->name) + u" (column " +
                        Utf8ToWide(col->name) + u") is longer than the " + IntToStrW(BindSize / 1024) +
                        u" KB this layer copies.");
        if (len == 0 && text[0] == 0) {
          sqlite3_bind_null(stmt, i);  // libmdb gives a null text as empty
          return;
        }
        // SQLITE_TRANSIENT makes SQLite copy the text, as the next fetch reuses the buffer.
        sqlite3_bind_text(stmt, i, text, int(std::strlen(text)), SQLITE_TRANSIENT);
        return;
      default:  // Numeric, Replication ID and the rest: libmdb's text
        sqlite3_bind_text(stmt, i, text, int(std::strlen(text)), SQLITE_TRANSIENT);
    }
  }

  MdbHandle* mdb_;
  WideString shownPath_;
  // Holds names as the catalog spells them.
  std::set<std::string> imported_;
};

}  // namespace

std::unique_ptr<Engine> OpenJetFileEngine(const std::string& path, const WideString& shownPath) {
  MdbHandle* mdb = mdb_open(path.c_str(), MDB_NOFLAGS);
  if (!mdb) RaiseAdoError(u"Could not open the Jet database " + shownPath);
  // Matches the layout of DateToIsoUtf8, so dates that take the text path in BindCell sort with
  // the others.
  mdb_set_date_fmt(mdb, "%Y-%m-%d %H:%M:%S");
  mdb_set_boolean_fmt_numbers(mdb);
  mdb_set_bind_size(mdb, BindSize);
  if (!mdb_read_catalog(mdb, MDB_ANY)) {
    mdb_close(mdb);
    RaiseAdoError(u"Could not read the catalog of the Jet database " + shownPath);
  }
  sqlite3* db = nullptr;
  ConfigureSqlite();
  if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    // SQLite may hand back a handle even when opening fails, so it is closed here too.
    sqlite3_close_v2(db);
    mdb_close(mdb);
    RaiseAdoError(u"Could not open an in-memory database");
  }
  // From here on the engine owns the libmdb handle and closes it in its destructor.
  return std::make_unique<JetFileEngine>(db, mdb, shownPath);
}

}  // namespace ado
