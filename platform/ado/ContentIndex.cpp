/*
 * Answers full-text queries over the text and HTML files below a root folder, with an SQLite
 * database and its FTS5 module as the catalogue. A query is checked and compiled to SQL first;
 * then the catalogue is brought up to date for the requested scope, searched, and the hits are
 * ranked, sorted and cut in memory before they go into a Recordset. File data and searchable text
 * sit in two tables tied together by the same id, so every change must touch both within one
 * transaction. The folder settings are process-wide and guarded by one mutex; a second one covers
 * a query from refresh to last row.
 */
#include "platform/ado/ContentIndex.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "platform/ado/Engine.h"
#include "platform/win/DateTime.h"
#include "platform/win/Paths.h"
#include "platform/win/WideStrings.h"

namespace ado {

namespace {

std::mutex& SettingsLock() {
  static std::mutex m;
  return m;
}
// Hands out a reference to shared state, so callers hold SettingsLock while they use it. The same
// goes for CatalogSetting.
WideString& RootSetting() {
  static WideString s;
  return s;
}
WideString& CatalogSetting() {
  static WideString s;
  return s;
}
// One catalogue is refreshed and read by one query at a time.
std::mutex& CatalogLock() {
  static std::mutex m;
  return m;
}

// The Windows path with the real case of the folders that exist.
WideString RealPath(const WideString& path) { return win::UnmapPath(win::MapPath(win::NormalizePath(path))); }

// Stops at three characters so that a drive root such as "C:\" keeps its separator; "C:\docs\"
// becomes "C:\docs".
WideString WithoutTrailingSeparator(WideString s) {
  while (s.size() > 3 && (s.back() == u'\\' || s.back() == u'/')) s.pop_back();
  return s;
}

// ---- reading documents ------------------------------------------------------------

bool IsValidUtf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    // The lead byte tells how many continuation bytes follow; -1 marks a byte that cannot start a
    // character.
    int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
    // Rejects overlong two-byte forms and a sequence cut off by the end of the text. An ANSI "été"
    // fails in the loop below: its first byte, E9, announces two continuation bytes, but "t" is
    // not one.
    if (extra < 0 || (extra == 1 && c < 0xC2) || i + extra >= s.size()) return false;
    for (int k = 1; k <= extra; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += extra + 1;
  }
  return true;
}

// The encoding is decided from the bytes: text that is valid UTF-8 is read as such, anything else
// as ANSI. Pure ASCII reads the same either way. A file that cannot be opened yields an empty
// text.
WideString ReadText(const std::string& posixPath) {
  std::ifstream in(posixPath, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  std::string bytes = buffer.str();
  if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) bytes.erase(0, 3);
  return IsValidUtf8(bytes) ? Utf8ToWide(bytes) : AnsiToWide(bytes);
}

// Plain text files fill only Contents; the other fields come from HTML titles and meta tags.
// Refresh supplies a Characterization when there is none.
struct Document {
  WideString Contents, Title, Subject, Author, Keywords, Characterization;
};

// Replaces named and numeric character references in one pass, so the result of a replacement is
// not decoded again: "&amp;lt;" gives "&lt;". Unknown or malformed references stay as written.
WideString DecodeEntities(std::u16string_view s) {
  static const std::map<std::u16string, char16_t> named = {
      {u"amp", u'&'},   {u"lt", u'<'},     {u"gt", u'>'},     {u"quot", u'"'},   {u"apos", u'\''},
      {u"nbsp", u' '},  {u"eacute", u'é'}, {u"egrave", u'è'}, {u"ecirc", u'ê'},  {u"agrave", u'à'},
      {u"acirc", u'â'}, {u"ccedil", u'ç'}, {u"ocirc", u'ô'},  {u"ugrave", u'ù'}, {u"icirc", u'î'},
      {u"euml", u'ë'},  {u"iuml", u'ï'},   {u"ucirc", u'û'},  {u"Eacute", u'É'}, {u"copy", u'©'}};
  WideString out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == u'&') {
      size_t end = s.find(u';', i);
      // The length limit keeps a stray "&" in prose from being paired with a distant ";".
      if (end != std::u16string_view::npos && end - i <= 10) {
        std::u16string name(s.substr(i + 1, end - i - 1));
        if (name.size() > 1 && name[0] == u'#') {
          bool hex = name[1] == u'x' || name[1] == u'X';
          std::string digits = WideToUtf8(name.substr(hex ? 2 : 1));
          char* stop = nullptr;
          unsigned long code = std::strtoul(digits.c_str(), &stop, hex ? 16 : 10);
          // The whole reference must be digits and name a code point from 1 to 10FFFF.
          if (!digits.empty() && stop && *stop == 0 && code > 0 && code < 0x110000) {
            // Code points beyond 16 bits need a surrogate pair. 128512 is 1F600 in hex; less 10000
            // it is F600, which splits into D83D and DE00.
            if (code >= 0x10000) {
              out += char16_t(0xD800 + ((code - 0x10000) >> 10));
              out += char16_t(0xDC00 + ((code - 0x10000) & 0x3FF));
            } else {
              out += char16_t(code);
            }
            // Leaves i on the ";", and the loop's own increment steps past it.
            i = end;
            continue;
          }
        } else if (auto it = named.find(name); it != named.end()) {
          out += it->second;
          i = end;
          continue;
        }
      }
    }
    out += s[i];
  }
  return out;
}

// The value of attribute Name in the tag text (without "<" and ">").
WideString TagAttribute(const WideString& tag, const WideString& lowerTag, std::u16string_view name) {
  // The search runs in the lower-case copy but the value is cut from the original, so its case
  // survives. Both strings must therefore have matching positions.
  size_t at = 0;
  while ((at = lowerTag.find(name, at)) != WideString::npos) {
    size_t p = at + name.size();
    // The name must follow a blank, so "name" is not found inside "data-name".
    bool starts = at > 0 && (lowerTag[at - 1] <= u' ');
    while (p < tag.size() && tag[p] <= u' ') ++p;
    if (!starts || p >= tag.size() || tag[p] != u'=') {
      at += name.size();
      continue;
    }
    ++p;
    while (p < tag.size() && tag[p] <= u' ') ++p;
    if (p >= tag.size()) return {};
    char16_t quote = tag[p];
    size_t end;
    if (quote == u'"' || quote == u'\'') {
      // With no closing quote, end is npos and the value runs to the end of the tag.
      end = tag.find(quote, ++p);
    } else {
      end = p;
      while (end < tag.size() && tag[end] > u' ') ++end;
    }
    return DecodeEntities(std::u16string_view(tag).substr(p, end == WideString::npos ? WideString::npos : end - p));
  }
  return {};
}

// A forgiving scan, not a full parser: text between tags is collected, tags are looked at only for
// the title, meta data and skipped elements. Text inside the title element goes to Title and not
// to Contents.
Document ReadHtml(const WideString& html) {
  Document doc;
  WideString text;
  bool inTitle = false;
  size_t i = 0;
  while (i < html.size()) {
    if (html[i] != u'<') {
      size_t next = html.find(u'<', i);
      std::u16string_view piece =
          std::u16string_view(html).substr(i, next == WideString::npos ? WideString::npos : next - i);
      (inTitle ? doc.Title : text) += DecodeEntities(piece);
      if (next == WideString::npos) break;
      i = next;
      continue;
    }
    // Handled before ordinary tags because a comment may contain ">" itself.
    if (html.compare(i, 4, u"<!--") == 0) {
      size_t end = html.find(u"-->", i + 4);
      i = end == WideString::npos ? html.size() : end + 3;
      continue;
    }
    size_t end = html.find(u'>', i);
    // A "<" that is never closed ends the reading; what was gathered so far is kept.
    if (end == WideString::npos) break;
    WideString tag = html.substr(i + 1, end - i - 1);
    WideString lower = LowerW(tag);
    size_t nameEnd = 0;
    while (nameEnd < lower.size() && lower[nameEnd] > u' ' && lower[nameEnd] != u'/') ++nameEnd;
    // The first loop stops at once on the slash of a closing tag. This one keeps the slash in the
    // name, so "/title" differs from "title", while "br/" has already been cut to "br".
    if (nameEnd == 0 && !lower.empty() && lower[0] == u'/') {
      nameEnd = 1;
      while (nameEnd < lower.size() && lower[nameEnd] > u' ') ++nameEnd;
    }
    WideString name = lower.substr(0, nameEnd);
    i = end + 1;
    if (name == u"script" || name == u"style") {
      // Script and style bodies are not prose and may contain "<", so they are skipped up to their
      // closing tag, which the next round reads as an ordinary tag.
      size_t close = LowerW(html.substr(i)).find(u"</" + name);
      i = close == WideString::npos ? html.size() : i + close;
      continue;
    }
    if (name == u"title") inTitle = true;
    else if (name == u"/title") inTitle = false;
    else if (name == u"meta") {
      WideString metaName = LowerW(TagAttribute(tag, lower, u"name"));
      WideString content = TagAttribute(tag, lower, u"content");
      if (metaName == u"description") doc.Characterization = content;
      else if (metaName == u"keywords") doc.Keywords = content;
      else if (metaName == u"author") doc.Author = content;
      else if (metaName == u"subject") doc.Subject = content;
    }
    // Without this blank, "one</p><p>two" would be indexed as the single word "onetwo".
    text += u' ';  // tags separate words
  }
  doc.Title = TrimW(doc.Title);
  doc.Contents = text;
  return doc;
}

// Turns each run of blanks and control characters into one space and stops at max characters, even
// in the middle of a word.
WideString Squeezed(const WideString& text, size_t max) {
  WideString out;
  for (char16_t c : text) {
    if (c <= u' ') {
      if (!out.empty() && out.back() != u' ') out += u' ';
    } else {
      out += c;
    }
    if (out.size() >= max) break;
  }
  return TrimW(out);
}

enum class DocKind { None, Text, Html };
// The extension alone decides, without regard to case; files of kind None are not indexed.
DocKind KindOf(const std::filesystem::path& p) {
  WideString ext = LowerW(Utf8ToWide(p.extension().string()));
  if (ext == u".txt" || ext == u".text") return DocKind::Text;
  if (ext == u".htm" || ext == u".html") return DocKind::Html;
  return DocKind::None;
}

// ---- the catalogue -------------------------------------------------------------------------

class Catalog {
 public:
  // Opens or creates the database and makes sure both tables exist. SQLite's own mutex is switched
  // off for this connection, so it must not be used by two threads at once; CatalogLock sees to
  // that in CreateRecordSet.
  explicit Catalog(const std::string& file) {
    ConfigureSqlite();
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
      // A failed open usually still leaves a handle that carries the error text. It is read first
      // and then closed here, because the destructor does not run for an object whose constructor
      // throws.
      WideString message = Utf8ToWide(db_ ? sqlite3_errmsg(db_) : "out of memory");
      sqlite3_close_v2(db_);
      db_ = nullptr;
      RaiseAdoError(u"The content index catalogue " + Utf8ToWide(file) + u" cannot be opened: " + message);
    }
    // Waits up to ten seconds for another connection's lock before reporting an error; CatalogLock
    // only covers this process.
    sqlite3_busy_timeout(db_, 10000);
    // pathkey is the lower-case full path, which identifies a document. The id doubles as the
    // rowid of its text in ci_text.
    Exec(
        "CREATE TABLE IF NOT EXISTS ci_files(id INTEGER PRIMARY KEY, pathkey TEXT UNIQUE NOT NULL, "
        "path TEXT, vpath TEXT, filename TEXT, filekey TEXT, directory TEXT, size INTEGER, age INTEGER, "
        "title TEXT, subject TEXT, author TEXT, keywords TEXT, characterization TEXT)");
    // This tokenizer ignores case and accents, so a search for "ete" also finds "Été".
    Exec(
        "CREATE VIRTUAL TABLE IF NOT EXISTS ci_text USING fts5(contents, doctitle, docsubject, docauthor, "
        "dockeywords, characterization, tokenize = 'unicode61 remove_diacritics 2')");
  }
  ~Catalog() { sqlite3_close_v2(db_); }
  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

  void Exec(const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
      WideString message = Utf8ToWide(error ? error : "");
      sqlite3_free(error);
      RaiseAdoError(u"Content index: " + message);
    }
  }

  // Owns one prepared statement and finalizes it on destruction. Markers count from 1 and result
  // columns from 0, as in SQLite itself. Errors in preparing and stepping are raised as ADO
  // errors.
  class Stmt {
   public:
    Stmt(Catalog& c, const std::string& sql) : db_(c.db_) {
      if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt_, nullptr) != SQLITE_OK) Fail();
    }
    ~Stmt() { sqlite3_finalize(stmt_); }
    Stmt& Bind(int i, const WideString& v) {
      std::string s = WideToUtf8(v);
      // SQLITE_TRANSIENT makes SQLite copy the text, which is needed because s is gone when Bind
      // returns.
      sqlite3_bind_text(stmt_, i, s.c_str(), int(s.size()), SQLITE_TRANSIENT);
      return *this;
    }
    Stmt& Bind(int i, int64_t v) {
      sqlite3_bind_int64(stmt_, i, v);
      return *this;
    }
    // True while there is a row to read, false at the end. Statements that return no rows are also
    // run this way, with the result ignored.
    bool Step() {
      int rc = sqlite3_step(stmt_);
      if (rc == SQLITE_ROW) return true;
      if (rc != SQLITE_DONE) Fail();
      return false;
    }
    // Must come between two runs of one statement, since SQLite refuses new bindings on a
    // statement that has not been reset.
    void Reset() {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    }
    WideString Text(int c) const {
      const unsigned char* t = sqlite3_column_text(stmt_, c);
      return t ? Utf8ToWide(reinterpret_cast<const char*>(t)) : WideString();
    }
    int64_t Int(int c) const { return sqlite3_column_int64(stmt_, c); }
    double Real(int c) const { return sqlite3_column_double(stmt_, c); }
    bool IsNull(int c) const { return sqlite3_column_type(stmt_, c) == SQLITE_NULL; }

   private:
    [[noreturn]] void Fail() { RaiseAdoError(u"Content index: " + Utf8ToWide(sqlite3_errmsg(db_))); }
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
  };

  // Brings the catalogue up to date with the documents under Folder.
  void Refresh(const WideString& root, const WideString& folder) {
    // The closing backslash keeps neighbours out: "c:\docs\" is not the start of "c:\docs2\a.txt".
    WideString prefix = LowerW(folder) + u"\\";
    struct Known {
      int64_t id, age, size;
      bool seen = false;
    };
    std::map<WideString, Known> known;
    // Takes the write lock before the list is read, so no other connection can change the
    // catalogue between the comparison and the updates.
    Exec("BEGIN IMMEDIATE");
    try {
      {
        // Compares the start of the key literally; with LIKE, a "_" or "%" in a folder name would
        // act as a wildcard. The block around this statement finalizes it before the writing
        // begins.
        Stmt list(*this, "SELECT pathkey, id, age, size FROM ci_files WHERE substr(pathkey, 1, ?) = ?");
        list.Bind(1, int64_t(prefix.size())).Bind(2, prefix);
        while (list.Step()) known[list.Text(0)] = Known{list.Int(1), list.Int(2), list.Int(3)};
      }
      Stmt drop(*this, "DELETE FROM ci_files WHERE id = ?");
      Stmt dropText(*this, "DELETE FROM ci_text WHERE rowid = ?");
      Stmt addFile(*this,
                   "INSERT INTO ci_files(pathkey, path, vpath, filename, filekey, directory, size, age, title, "
                   "subject, author, keywords, characterization) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)");
      Stmt addText(*this,
                   "INSERT INTO ci_text(rowid, contents, doctitle, docsubject, docauthor, dockeywords, "
                   "characterization) VALUES (?,?,?,?,?,?,?)");
      // Deletes from both tables, because nothing in the schema links them.
      auto remove = [&](int64_t id) {
        drop.Bind(1, id).Step();
        drop.Reset();
        dropText.Bind(1, id).Step();
        dropText.Reset();
      };
      std::error_code ec;
      std::filesystem::recursive_directory_iterator it(win::MapPath(folder), ec), end;
      for (; !ec && it != end; it.increment(ec)) {
        // Leaving out symbolic links keeps the walk to files that really lie in the tree.
        if (it->is_symlink(ec) || !it->is_regular_file(ec)) continue;
        DocKind kind = KindOf(it->path());
        if (kind == DocKind::None) continue;
        WideString path = win::UnmapPath(it->path().string());
        WideString key = LowerW(path);
        int64_t age = win::FileAge(path), size = win::FileSize(path);
        auto found = known.find(key);
        if (found != known.end()) {
          // Marked before the test for changes, since an unchanged file must also survive the
          // cleanup after the walk.
          found->second.seen = true;
          // Equal time and size count as unchanged, and the file is not read. Otherwise the old
          // rows go first, because pathkey is unique and the insert would fail.
          if (found->second.age == age && found->second.size == size) continue;
          remove(found->second.id);
        }
        WideString text = ReadText(it->path().string());
        Document doc;
        if (kind == DocKind::Html) doc = ReadHtml(text);
        else doc.Contents = text;
        // Documents without a description of their own are summarised by their first 200
        // characters.
        if (doc.Characterization.empty()) doc.Characterization = Squeezed(doc.Contents, 200);
        WideString name = Utf8ToWide(it->path().filename().string());
        // With the root "C:\web", the file "C:\web\a\b.htm" gets the virtual path "/a/b.htm".
        WideString relative = path.substr(std::min(path.size(), root.size()));
        for (char16_t& c : relative)
          if (c == u'\\') c = u'/';
        // A root such as "C:\" already ends in the separator, so the cut leaves "a.txt" and the
        // slash has to be added.
        if (relative.empty() || relative[0] != u'/') relative.insert(0, u"/");
        WideString directory = path.substr(0, path.size() - name.size() - 1);
        addFile.Bind(1, key).Bind(2, path).Bind(3, relative).Bind(4, name).Bind(5, LowerW(name));
        addFile.Bind(6, directory).Bind(7, size).Bind(8, age).Bind(9, doc.Title).Bind(10, doc.Subject);
        addFile.Bind(11, doc.Author).Bind(12, doc.Keywords).Bind(13, doc.Characterization).Step();
        addFile.Reset();
        // Read before the insert into ci_text, which would change the last rowid. The same number
        // then ties the text to its file.
        int64_t id = sqlite3_last_insert_rowid(db_);
        addText.Bind(1, id).Bind(2, doc.Contents).Bind(3, doc.Title).Bind(4, doc.Subject).Bind(5, doc.Author);
        addText.Bind(6, doc.Keywords).Bind(7, doc.Characterization).Step();
        addText.Reset();
      }
      // Entries whose file was not met during the walk are taken out. Changed files were marked as
      // seen and are not removed a second time.
      for (auto& [key, k] : known)
        if (!k.seen) remove(k.id);
      Exec("COMMIT");
    } catch (...) {
      // Called directly and not through Exec, so that a failing rollback cannot replace the error
      // being passed on.
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
  }

 private:
  sqlite3* db_ = nullptr;
};

// ---- the query language ------------------------------------------------------------------

struct Compiled {
  std::string Where;                 // SQL with "?" markers
  std::vector<WideString> Params;    // in marker order
  std::vector<WideString> Positive;  // FTS5 expressions that rank
};

// A recursive descent parser: OrPart calls AndPart, which calls NotPart, which calls Primary, so
// NOT binds tightest and OR loosest. "a | b & c" becomes (a OR (b AND c)). Each level returns an
// SQL fragment and adds its parameters from left to right, which keeps them in step with the
// markers. An object parses its text once, because p_ is not set back.
class QueryParser {
 public:
  explicit QueryParser(const WideString& text) : s_(text) {}

  Compiled Parse() {
    Compiled out;
    out.Where = OrPart(out, false);
    Blanks();
    // Anything left over is an error, for example a surplus ")" or two terms with no operator
    // between them.
    if (p_ < s_.size()) Fail();
    return out;
  }

 private:
  [[noreturn]] void Fail() {
    WideString near = s_.substr(std::min(p_, s_.size()), 20);
    RaiseAdoError(u"Incorrect query syntax near '" + near + u"'");
  }
  void Blanks() {
    while (p_ < s_.size() && s_[p_] <= u' ') ++p_;
  }
  // The operator word at the position (upper case, standing alone).
  bool Word(std::u16string_view w) {
    Blanks();
    if (s_.compare(p_, w.size(), w) != 0) return false;
    size_t after = p_ + w.size();
    // Keeps "ORDER" from being read as "OR". Lower-case "or" does not match either and is an
    // ordinary search word.
    if (after < s_.size() && s_[after] > u' ' && s_[after] != u'(' && s_[after] != u'"') return false;
    p_ = after;
    return true;
  }
  bool Symbol(char16_t c) {
    Blanks();
    if (p_ < s_.size() && s_[p_] == c) {
      ++p_;
      return true;
    }
    return false;
  }

  std::string OrPart(Compiled& out, bool negated) {
    std::string sql = AndPart(out, negated);
    while (Symbol(u'|') || Word(u"OR")) sql = "(" + sql + " OR " + AndPart(out, negated) + ")";
    return sql;
  }
  std::string AndPart(Compiled& out, bool negated) {
    std::string sql = NotPart(out, negated);
    while (Symbol(u'&') || Word(u"AND")) sql = "(" + sql + " AND " + NotPart(out, negated) + ")";
    return sql;
  }
  std::string NotPart(Compiled& out, bool negated) {
    // Each NOT flips negated, so a term under two of them counts as positive again and takes part
    // in the ranking.
    if (Symbol(u'!') || Word(u"NOT")) return "(NOT " + NotPart(out, !negated) + ")";
    return Primary(out, negated);
  }
  std::string Primary(Compiled& out, bool negated) {
    if (Symbol(u'(')) {
      std::string sql = OrPart(out, negated);
      if (!Symbol(u')')) Fail();
      return sql;
    }
    Blanks();
    if (p_ >= s_.size()) Fail();
    WideString column = u"contents";
    if (s_[p_] == u'#' || s_[p_] == u'@') {
      bool hash = s_[p_] == u'#';
      size_t start = ++p_;
      while (p_ < s_.size() && (IsAlnum(s_[p_]) || s_[p_] == u'_')) ++p_;
      WideString property = LowerW(s_.substr(start, p_ - start));
      // "#" is accepted for filename only, and "@filename" means the same. The other properties
      // name columns of the text index.
      if (hash || property == u"filename") {
        if (property != u"filename") Fail();
        return FileNamePattern(out);
      }
      static const WideString columns[] = {u"contents",  u"doctitle",    u"docsubject",
                                           u"docauthor", u"dockeywords", u"characterization"};
      if (std::find(std::begin(columns), std::end(columns), property) == std::end(columns))
        RaiseAdoError(u"Unknown property in the query: @" + s_.substr(start, p_ - start));
      column = property;
    }
    std::vector<WideString> words = Phrase();
    if (words.empty()) Fail();
    // Builds an FTS5 phrase limited to one column, with "+" requiring the words to stand next to
    // each other. "@doctitle annual repo*" becomes {doctitle} : "annual" + "repo" *.
    WideString fts = u"{" + column + u"} : ";
    for (size_t i = 0; i < words.size(); ++i) {
      WideString w = words[i];
      // A lone "*" is kept as a word, since cutting it would leave an empty prefix.
      bool prefix = w.size() > 1 && w.back() == u'*';
      if (prefix) w.pop_back();
      if (i) fts += u" + ";
      // Quoting makes FTS5 take the word literally, even when it looks like one of its operators.
      fts += u"\"" + StringReplaceW(w, u"\"", u"\"\"") + u"\"";
      if (prefix) fts += u" *";
    }
    out.Params.push_back(fts);
    // Negated terms still filter, but must not raise the score of a document.
    if (!negated) out.Positive.push_back(fts);
    // Each term has a MATCH of its own, so AND, OR and NOT can be plain SQL around it. The alias f
    // is the one CreateRecordSet gives to ci_files.
    return "f.id IN (SELECT rowid FROM ci_text WHERE ci_text MATCH ?)";
  }
  static bool IsAlnum(char16_t c) {
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
  }
  static bool Ends(char16_t c) { return c == u'&' || c == u'|' || c == u'(' || c == u')' || c == u'!'; }

  // Words up to the next operator, or one quoted text split at blanks.
  std::vector<WideString> Phrase() {
    std::vector<WideString> words;
    Blanks();
    if (p_ < s_.size() && s_[p_] == u'"') {
      size_t end = s_.find(u'"', p_ + 1);
      if (end == WideString::npos) Fail();
      WideString inner = s_.substr(p_ + 1, end - p_ - 1);
      p_ = end + 1;
      WideString w;
      // The added blank flushes the last word, which would otherwise be lost.
      for (char16_t c : inner + u" ") {
        if (c <= u' ') {
          if (!w.empty()) words.push_back(w);
          w.clear();
        } else {
          w += c;
        }
      }
      return words;
    }
    for (;;) {
      Blanks();
      if (p_ >= s_.size() || Ends(s_[p_]) || s_[p_] == u'"' || s_[p_] == u'@' || s_[p_] == u'#') break;
      size_t start = p_;
      while (p_ < s_.size() && s_[p_] > u' ' && !Ends(s_[p_]) && s_[p_] != u'"') ++p_;
      WideString w = s_.substr(start, p_ - start);
      if (w == u"AND" || w == u"OR" || w == u"NOT") {
        // Steps back so that the calling level finds the operator. If it was the first word, the
        // phrase is empty and Primary reports a syntax error.
        p_ = start;
        break;
      }
      words.push_back(w);
    }
    return words;
  }
  std::string FileNamePattern(Compiled& out) {
    Blanks();
    size_t start = p_;
    while (p_ < s_.size() && s_[p_] > u' ' && !Ends(s_[p_])) ++p_;
    if (p_ == start) Fail();
    WideString glob;
    // The pattern is lowered because GLOB respects case and filekey is stored in lower case. "*"
    // and "?" stay wildcards, while brackets are made literal: "a[1].txt" becomes "a[[]1[]].txt".
    for (char16_t c : LowerW(s_.substr(start, p_ - start))) {
      if (c == u'[') glob += u"[[]";
      else if (c == u']') glob += u"[]]";
      else glob += c;
    }
    // Not added to Positive, since a file name has no text score.
    out.Params.push_back(glob);
    return "f.filekey GLOB ?";
  }

  WideString s_;
  size_t p_ = 0;
};

// ---- columns and sorting ------------------------------------------------------------------------

struct ColumnDef {
  const char16_t* Name;
  int Type;
};
// The order is a contract with CreateRecordSet: its SELECT list gives the values in this order,
// and it fills size, write and rank by their positions 4, 5 and 6. Any change here must be made
// there as well.
const ColumnDef kColumns[] = {{u"filename", adVarWChar},  {u"path", adVarWChar},
                              {u"vpath", adVarWChar},     {u"directory", adVarWChar},
                              {u"size", adBigInt},        {u"write", adDate},
                              {u"rank", adInteger},       {u"characterization", adVarWChar},
                              {u"DocTitle", adVarWChar},  {u"DocSubject", adVarWChar},
                              {u"DocAuthor", adVarWChar}, {u"DocKeywords", adVarWChar}};
constexpr int kColumnCount = int(std::size(kColumns));

int ColumnIndex(const WideString& name) {
  for (int i = 0; i < kColumnCount; ++i)
    if (SameTextW(name, kColumns[i].Name)) return i;
  return -1;
}

// Returns a negative number, zero or a positive one. Everything that is not text is compared as a
// double, dates included.
int Compare(const Variant& a, const Variant& b, int type) {
  if (type == adVarWChar) return CompareTextW(a.ToString(), b.ToString());
  double x = a.ToDouble(), y = b.ToDouble();
  return x < y ? -1 : x > y ? 1 : 0;
}

// Blank items are dropped, so an input of nothing but commas gives an empty list.
std::vector<WideString> CommaItems(const WideString& text) {
  TWideStrings list;
  list.SetCommaText(text);
  std::vector<WideString> items;
  for (int i = 0; i < list.Count(); ++i)
    if (!TrimW(list[i]).empty()) items.push_back(TrimW(list[i]));
  return items;
}

}  // namespace

void SetContentIndexRoot(const WideString& folder) {
  std::lock_guard<std::mutex> lock(SettingsLock());
  RootSetting() = folder;
}
WideString ContentIndexRoot() {
  std::lock_guard<std::mutex> lock(SettingsLock());
  // Returns a copy made under the lock, so the caller can use it freely after a later change of
  // the setting.
  return RootSetting();
}
void SetContentIndexCatalogFolder(const WideString& folder) {
  std::lock_guard<std::mutex> lock(SettingsLock());
  CatalogSetting() = folder;
}
WideString ContentIndexCatalogFolder() {
  std::lock_guard<std::mutex> lock(SettingsLock());
  return CatalogSetting();
}

// Accepts a full path with a drive letter or a virtual path below the root: with the root
// "C:\web", "/docs/a" gives "C:\web\docs\a", and "/" or an empty scope gives the root itself.
// Raises an error when no root is set or the result lies outside it.
WideString ContentIndexScopeFolder(const WideString& scope) {
  WideString root = ContentIndexRoot();
  if (root.empty()) RaiseAdoError(u"The content index has no root folder");
  root = WithoutTrailingSeparator(RealPath(root));
  WideString s = TrimW(scope);
  bool physical = s.size() >= 2 && s[1] == u':';
  WideString folder;
  if (physical) {
    folder = s;
  } else {
    for (char16_t& c : s)
      if (c == u'/') c = u'\\';
    while (!s.empty() && s[0] == u'\\') s.erase(0, 1);
    folder = s.empty() ? root : root + u"\\" + s;
  }
  // Brings the folder into the same form as the root before the two are compared; the check must
  // stay after this step.
  folder = WithoutTrailingSeparator(RealPath(folder));
  if (!win::InsideFolder(folder, root)) RaiseAdoError(u"The scope lies outside the content index: " + scope);
  return folder;
}

// Both accepted types lead to the same kind of recordset. Unknown columns, bad sort keys and
// syntax errors are raised before the catalogue is opened.
RecordsetPtr ContentQuery::CreateRecordSet(const WideString& type) {
  if (!SameTextW(type, u"nonsequential") && !SameTextW(type, u"sequential"))
    RaiseAdoError(u"Unknown recordset type: " + type);
  // What is asked for, checked before any file is read.
  std::vector<int> columns;
  for (const WideString& name : CommaItems(Columns)) {
    int c = ColumnIndex(name);
    if (c < 0) RaiseAdoError(u"Unknown column: " + name);
    columns.push_back(c);
  }
  if (columns.empty()) RaiseAdoError(u"No columns are asked for");
  std::vector<std::pair<int, bool>> order;  // column, descending
  for (WideString item : CommaItems(SortBy)) {
    bool descending = false;
    // "rank[d]" is split into the column "rank" and descending order; without a suffix the order
    // is ascending.
    if (item.size() >= 3 && item[item.size() - 3] == u'[' && item.back() == u']') {
      char16_t d = item[item.size() - 2];
      if (d != u'a' && d != u'A' && d != u'd' && d != u'D') RaiseAdoError(u"Unknown sort direction: " + item);
      descending = d == u'd' || d == u'D';
      item = TrimW(item.substr(0, item.size() - 3));
    }
    int c = ColumnIndex(item);
    if (c < 0) RaiseAdoError(u"Unknown sort column: " + item);
    order.emplace_back(c, descending);
  }
  // With no sort order given, the best hits come first.
  if (order.empty()) order.emplace_back(ColumnIndex(u"rank"), true);
  if (TrimW(Query).empty()) RaiseAdoError(u"The query is empty");
  Compiled compiled = QueryParser(Query).Parse();

  WideString root = WithoutTrailingSeparator(RealPath(ContentIndexRoot()));
  WideString folder = ContentIndexScopeFolder(CiScope);
  WideString catalogFolder = ContentIndexCatalogFolder();
  if (catalogFolder.empty()) catalogFolder = root;
  if (!win::ForceDirectories(catalogFolder))
    RaiseAdoError(u"The content index catalogue folder cannot be made: " + catalogFolder);

  // Declared before the catalogue, so it is released only after the database has been closed.
  std::lock_guard<std::mutex> lock(CatalogLock());
  Catalog catalog(win::MapPath(WithoutTrailingSeparator(catalogFolder) + u"\\ContentIndex.db"));
  if (win::DirectoryExists(folder)) catalog.Refresh(root, folder);

  std::string sql = "SELECT f.filename, f.path, f.vpath, f.directory, f.size, f.age, ";
  // A query made only of negations or file names has nothing to score; NULL keeps the column
  // positions the same.
  sql += compiled.Positive.empty() ? "NULL" : "s.score";
  sql += ", f.characterization, f.title, f.subject, f.author, f.keywords FROM ci_files f ";
  std::vector<WideString> params;
  // A LEFT JOIN, because a document can satisfy the conditions without matching any ranking term,
  // for instance through a file name joined by OR. It then has a NULL score and is still returned.
  if (!compiled.Positive.empty()) {
    WideString rankExpression;
    // Joins the expressions with OR, so two of them, x and y, give "(x) OR (y)" once the last
    // bracket is added below.
    for (const WideString& e : compiled.Positive) rankExpression += (rankExpression.empty() ? u"(" : u") OR (") + e;
    params.push_back(rankExpression + u")");
    sql +=
        "LEFT JOIN (SELECT rowid AS rid, bm25(ci_text) AS score FROM ci_text WHERE ci_text MATCH ?) s "
        "ON s.rid = f.id ";
  }
  // The catalogue may hold documents of other scopes from earlier queries, so the search is
  // limited by the same prefix that Refresh uses.
  WideString prefix = LowerW(folder) + u"\\";
  sql += "WHERE substr(f.pathkey, 1, ?) = ? AND " + compiled.Where;
  Catalog::Stmt stmt(catalog, sql);
  // Binding follows the markers in the SQL: the ranking expression if there is one, then the
  // prefix length and the prefix, then the parameters of the parsed query.
  int marker = 1;
  for (const WideString& p : params) stmt.Bind(marker++, p);
  stmt.Bind(marker, int64_t(prefix.size()));
  stmt.Bind(marker + 1, prefix);
  marker += 2;
  for (const WideString& p : compiled.Params) stmt.Bind(marker++, p);

  std::vector<std::vector<Variant>> hits;  // every column, in kColumns order
  std::vector<double> scores;
  while (stmt.Step()) {
    std::vector<Variant> row(kColumnCount);
    for (int c : {0, 1, 2, 3, 7, 8, 9, 10, 11}) row[c] = Variant(stmt.Text(c));
    row[4] = Variant(stmt.Int(4));
    row[5] = Variant::FromDate(FileTimeToDateTime(std::max<int64_t>(0, stmt.Int(5))));
    scores.push_back(stmt.IsNull(6) ? 0.0 : stmt.Real(6));
    hits.push_back(std::move(row));
  }
  // bm25 is negative, the best hit the most negative.
  double best = scores.empty() ? 0.0 : *std::min_element(scores.begin(), scores.end());
  for (size_t r = 0; r < hits.size(); ++r) {
    // Scales the scores so that the best hit gets 1000: with scores of -4 and -1 the ranks are
    // 1000 and 250, and a hit without a score gets 0. If no hit has a negative score, all get
    // 1000, which also avoids dividing by zero.
    int rank = best < 0 ? int(std::lround(1000.0 * scores[r] / best)) : 1000;
    hits[r][6] = Variant(int32_t(std::clamp(rank, 0, 1000)));
  }
  // Keys are compared in the order given until one differs. Hits equal in all of them keep the
  // order in which SQLite returned them.
  std::stable_sort(hits.begin(), hits.end(), [&](const std::vector<Variant>& a, const std::vector<Variant>& b) {
    for (auto [c, descending] : order) {
      int d = Compare(a[c], b[c], kColumns[c].Type);
      if (d != 0) return descending ? d > 0 : d < 0;
    }
    return false;
  });
  // Cut only after sorting, so the first hits in the requested order remain. Zero or a negative
  // number means no limit.
  if (MaxRecords > 0 && hits.size() > size_t(MaxRecords)) hits.resize(size_t(MaxRecords));

  RowTable table;
  // Sorting needed the full rows; only now are they reduced to the requested columns, in the
  // requested order and with the spelling of kColumns.
  for (int c : columns) {
    ColumnInfo info;
    info.Name = kColumns[c].Name;
    info.Type.Type = kColumns[c].Type;
    table.Columns.push_back(info);
  }
  for (const auto& hit : hits) {
    std::vector<Variant> row;
    for (int c : columns) row.push_back(hit[c]);
    table.Rows.push_back(std::move(row));
  }
  RecordsetPtr rs = Recordset::Create();
  rs->AttachRows(table);
  return rs;
}

}  // namespace ado
