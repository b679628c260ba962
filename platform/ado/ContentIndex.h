// Our own content index: the query object that full-text searches are asked
// of ("ixsso.query"), over an SQLite FTS5 catalogue.
//
// Documents. The text files (".txt", ".text") and HTML files (".htm",
// ".html") under the index root, in every folder below it; symbolic links
// are left out. Text is read as UTF-8 when it is valid UTF-8, else in the
// system code page. Of an HTML file the tags are dropped and entities
// decoded; <title> gives DocTitle and the <meta> names "description",
// "keywords", "author" and "subject" give Characterization, DocKeywords,
// DocAuthor and DocSubject. A document without a description is
// characterized by the start of its text (at most 200 characters).
//
// Catalogue. One SQLite file, "ContentIndex.db", in the catalogue folder
// (a setting; blank: the index root). Before each query the files under the
// query's scope are compared with the catalogue by write time and size:
// new and changed files are read again and vanished ones dropped.
//
// Scope (CiScope). A virtual path: "/" is the index root, "/a/b" its folder
// a\b ("\" separates as well). A path with a drive is taken as a physical
// folder. Either way the folder must lie inside the index root
// (win::InsideFolder), else CreateRecordSet fails. Blank: "/".
//
// Query. The subset of the Indexing Service's language below; every word
// reaches SQLite as a bound value, never as SQL text.
//   query       := or-part
//   or-part     := and-part { ("|" | "OR") and-part }
//   and-part    := not-part { ("&" | "AND") not-part }
//   not-part    := ("!" | "NOT") not-part | primary
//   primary     := "(" or-part ")" | restriction
//   restriction := "@" property phrase | "#filename" pattern | phrase
//   phrase      := one or more words up to the next operator or ")", or a
//                  double-quoted text; the words must stand together in
//                  that order. A word ending in "*" matches as a prefix.
//   property    := CONTENTS | DocTitle | DocSubject | DocAuthor |
//                  DocKeywords | Characterization (any case)
//   pattern     := a file name pattern with "*" and "?", without regard to case
// Words are matched without regard to case or accents. The operator
// words OR, AND and NOT count as operators only in upper case.
//
// Columns (comma text, any case): filename, path (the physical path),
// vpath (the virtual path), directory, size, write (last write time, a
// date), rank (0..1000, 1000 for the best hit),
// characterization, DocTitle, DocSubject, DocAuthor, DocKeywords.
// SortBy: comma text of columns, each with an optional "[a]" or "[d]";
// blank: rank descending. MaxRecords: at most that many rows (0: all).
//
// Failures raise EOleException with the message (a bad query, an unknown
// column, a scope outside the root, a catalogue that cannot be opened).
#pragma once

#include <cstdint>

#include "platform/ado/Ado.h"
#include "platform/win/Text.h"

namespace ado {

// The folder that virtual scopes start from, and the folder that holds the
// catalogue (blank: the index root). Process-wide; set by the host at start.
void SetContentIndexRoot(const WideString& folder);
WideString ContentIndexRoot();
void SetContentIndexCatalogFolder(const WideString& folder);
WideString ContentIndexCatalogFolder();

// The physical folder of a scope (see above), normalized; raises when it
// lies outside the index root or there is no root.
WideString ContentIndexScopeFolder(const WideString& scope);

class ContentQuery {
 public:
  WideString Query;
  WideString Columns;  // comma text
  WideString CiScope;
  WideString SortBy;
  int32_t MaxRecords = 0;

  // "nonsequential" or "sequential": the hits as a client-cursor recordset
  // with the Columns in order.
  RecordsetPtr CreateRecordSet(const WideString& type);
};

}  // namespace ado
