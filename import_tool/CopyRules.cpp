/*
 * Copies vehicle and equipment rows from an extracted Access database into the target one, with
 * one INSERT statement per row. An import first deletes the target rows the new ones replace, then
 * hands a column table to CopyTable, which builds the values with BuildRow and the statement with
 * InsertStatement. The vehicle imports take the site from the source's own data, and it decides
 * both the id offset and the log name. Deletes must come before the copies, since both work on the
 * same ids. Row counts and the log name stay in the TImportRun for the caller's summary.
 */
#include "import_tool/CopyRules.h"

#include <functional>
#include <vector>

#include "import_tool/ImportLog.h"
#include "platform/win/DateTime.h"
#include "platform/win/Exceptions.h"
#include "platform/win/Format.h"

// ---- value forms ----------------------------------------------------------------
WideString SqlText(const WideString& value) {
  if (value.empty()) return u"Null";
  // For example d'Or gives 'd''Or'; undoubled, the inner quote would end the literal early.
  return u"'" + StringReplaceW(value, u"'", u"''") + u"'";
}

WideString SqlNumber(const WideString& value) {
  if (value.empty()) return u"Null";
  return StringReplaceW(value, u",", u".");
}

// Walks the text once with i as the position. The digits helper takes a run of digits and demands
// at least one, so "12." and ".5" and "1e" fail, while "-1.5E+3" passes. The final test that i has
// reached the end rejects trailing text, as in "12 km".
bool IsSqlNumber(const WideString& s) {
  if (SameTextW(s, u"True") || SameTextW(s, u"False")) return true;
  size_t i = 0, n = s.size();
  auto digits = [&] {
    size_t start = i;
    while (i < n && s[i] >= u'0' && s[i] <= u'9') ++i;
    return i > start;
  };
  if (i < n && s[i] == u'-') ++i;
  if (!digits()) return false;
  if (i < n && s[i] == u'.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < n && (s[i] == u'E' || s[i] == u'e')) {
    ++i;
    if (i < n && (s[i] == u'+' || s[i] == u'-')) ++i;
    if (!digits()) return false;
  }
  return i == n;
}

WideString SqlDate(const Variant& value) {
  if (value.IsNull()) return u"Null";
  // Changes a local copy, so the shared settings stay as they are. The slash in the pattern stands
  // for the separator in the settings, so without this line the local date style would show up in
  // the literal. The month comes first: the 5th of March begins #03/05/.
  TFormatSettings fs = FormatSettings();
  fs.DateSeparator = u'/';
  return u"#" + FormatDateTime(u"mm/dd/yyyy", DateOf(value.ToDate()), fs) + u"#";
}

WideString UpperAZ(const WideString& s) {
  WideString r = s;
  for (auto& c : r)
    if (c >= u'a' && c <= u'z') c = char16_t(c - u'a' + u'A');
  return r;
}

// ---- site rules -------------------------------------------------------------------
WideString CorrectUsedSite(const WideString& site) {
  WideString s = site;
  // Names arrive cut to 8 characters, so the cut forms are compared. UpperAZ leaves accented
  // letters alone, so the accented entries match capitals already in the source.
  if (s == u"ARMENTIE") s = u"CHAPELLE";
  if (s == u"ARMENTI\u00C8") s = u"CHAPELLE";
  if (s == u"B\u00C9THUNE") s = u"BETHUNE";
  return s;
}

WideString CorrectNewSite(const WideString& site) {
  WideString s = CorrectUsedSite(site);
  // Applies to new vehicles only: LAMBERSA then shares LOMME's offset, 200000 + 1000000 = 1200000.
  if (s == u"LAMBERSA") s = u"LOMME";
  return s;
}

int32_t UsedSiteOffset(const WideString& site) {
  struct {
    const char16_t* site;
    int32_t offset;
  } static const kOffsets[] = {
      {u"RONCQ", 100000}, {u"LOMME", 200000}, {u"CHAPELLE", 300000}, {u"BETHUNE", 400000}, {u"ROUBAIX", 500000}};
  for (auto& o : kOffsets)
    if (site == o.site) return o.offset;
  // A site outside the table gets 0, so its used-vehicle ids are stored unchanged.
  return 0;
}

int32_t NewSiteOffset(const WideString& site) {
  int32_t offset = UsedSiteOffset(site);
  // These two sites have an offset for new vehicles only, and they share it: id 42 from LOOS
  // becomes 1600042. An unknown site ends up with 1000000.
  if (site == u"LOOS" || site == u"VILLENEU") offset = 600000;
  return offset + 1000000;
}

namespace {

// Field values are read as 8-bit text.
WideString AnsiText(const WideString& s) { return AnsiToWide(WideToAnsi(s)); }

// Tells BuildRow how to read a column and which literal to write. The two OfValue forms go through
// the field's variant instead of its text; Id adds the site offset; Site ignores the row and
// writes the corrected site of the whole run.
enum class TForm { Id, Const, Text, Number, NumberOfValue, TextOfValue, Date, Site, NewNVO };

struct TColumn {
  const char16_t* name;
  TForm form;
  // For Const it holds the SQL literal itself, so TypeVO is written as 1 for used vehicles and 2
  // for new ones.
  const char16_t* field = nullptr;  // the source field when it is named otherwise
};

using F = TForm;

// The order here fixes the order of both the column list and the values, so a column is added or
// moved in one place.
const std::vector<TColumn> kVOColumns = {
    {u"idVO", F::Id},
    {u"TypeVO", F::Const, u"1"},
    {u"NVO", F::Number, u"N\u00B0VO"},
    {u"Site", F::Site},
    {u"LieuStockage", F::Text},
    {u"Origine", F::Text},
    {u"DateEntree", F::Date},
    {u"InfoMarque", F::Text},
    {u"InfoModele", F::Text},
    {u"InfoVersion", F::Text},
    {u"InfoEquiInterieur", F::Text},
    {u"InfoEquiExterieur", F::Text},
    {u"InfoEquiSecurite", F::Text},
    {u"InfoComplement", F::Text},
    {u"CV", F::Number},
    {u"MEC", F::Date},
    {u"InfoCouleur", F::Text},
    {u"Immatriculation", F::Text},
    {u"Chassis", F::Text},
    {u"KMS", F::Number},
    {u"Destination", F::Text},
    {u"FlagPrepaMecanique", F::NumberOfValue},
    {u"FlagPrepaCarrosserie", F::NumberOfValue},
    {u"FlagPrepaEsthetique", F::NumberOfValue},
    {u"PrixVente", F::Text},
    {u"PrixReprise", F::Text},
    {u"TPVO", F::Number},
    {u"TypeGarantie", F::Text},
    {u"DureeGarantie", F::Text},
    {u"PrixGarantie", F::Number},
    {u"DateOrdre", F::Date},
    {u"Vendeur", F::Text},
    {u"Intermediaire", F::Text},
    {u"MtComIntermediaire", F::Number},
    {u"Acheteur", F::Text},
    {u"CP", F::Text},
    {u"DateDisponibilite", F::Date},
    {u"DateLivraison", F::Date},
    {u"DatePresFinancement", F::Date},
    {u"TypeFinancement", F::Text},
    {u"VFinancement", F::Number},
    {u"DatePaiement", F::Date},
    {u"Commentaires", F::Text},
    {u"ModeTVA", F::Number},
    {u"FrevoInterne", F::Number},
    {u"FrevoExterne", F::Number},
    {u"FrevoPrevision", F::Number},
    {u"Frevo", F::Number},
    {u"FrevoFixe", F::Number},
    {u"ComFinancement", F::Number},
    {u"DateValidationGarantie", F::Date},
    {u"OrigineVendeur", F::Text},
    {u"MontantReprise", F::Number},
    {u"CommentaireReprise", F::Text},
    {u"MtComVendeur", F::Number},
    {u"NomImage", F::Text},
    {u"Carrosserie", F::Text},
    {u"NbPortes", F::Text},
    {u"Energie", F::Text},
    {u"BoiteVitesse", F::Text},
    {u"NbPlaces", F::Number},
};

// idVO gets the same offset as in kVOColumns, which keeps these rows attached to their vehicle
// after the ids are shifted.
const std::vector<TColumn> kFreVOColumns = {
    {u"idVO", F::Id},
    {u"DateFrevo", F::Date},
    {u"LibelleFrevo", F::Text},
    {u"NComptable", F::Text, u"N\u00B0Comptable"},
    {u"NomFournisseur", F::Text},
    {u"NFacture", F::Text, u"N\u00B0Facture"},
    {u"TypeFrevo", F::Text},
    {u"MontantHT", F::Number},
};

const std::vector<TColumn> kImageColumns = {
    {u"idVO", F::Id},
    {u"DateImage", F::Date},
    {u"NumImage", F::Number},
    {u"NomImage", F::Text},
};

// The source key idVN is stored as idVO.
const std::vector<TColumn> kVNColumns = {
    {u"idVO", F::Id, u"idVN"},
    {u"TypeVO", F::Const, u"2"},
    {u"NVO", F::NewNVO, u"NVN"},
    {u"Site", F::Site},
    {u"InfoMarque", F::Text},
    {u"InfoModele", F::Text},
    {u"InfoVersion", F::Text},
    {u"DateOrdre", F::Date},
    {u"DateCdeVW", F::Date},
    {u"Vendeur", F::Text},
    {u"Acheteur", F::Text},
    {u"CP", F::Text},
    {u"DateLivrTheo", F::Date},
    {u"DateLivraison", F::Date},
    {u"DatePresFinancement", F::Date},
    {u"TypeFinancement", F::Text},
    {u"VFinancement", F::Number},
    {u"DatePaiement", F::Date},
    {u"Commentaires", F::Text},
    {u"ComFinancement", F::Number},
    {u"DateAnnulation", F::Date},
    {u"ComFinPrevue", F::Number},
    {u"ComFinRecue", F::Number},
    {u"ReprMarque", F::Text},
    {u"ReprModele", F::Text},
    {u"ReprPrix", F::Text},
    {u"ReprNVO", F::Number},
};

// There is no Id or Site column, so the site and offset given to CopyTable have no effect on these
// rows.
const std::vector<TColumn> kEquipmentColumns = {
    {u"TypeEquipement", F::Text},
    {u"IDClassement", F::TextOfValue},
    {u"AbbrEquipement", F::Text},
    {u"LibelleEquipement", F::Text},
};

// The columns are held by pointer and must outlive the copy; the callers pass the constant tables
// above.
struct TTableCopy {
  const char16_t* source;  // as written after "SELECT * FROM "
  const char16_t* target;
  const std::vector<TColumn>* columns;
};

struct TRowValues {
  std::vector<WideString> values;
  // False keeps the row from being executed, yet its values still form a statement that can be
  // logged.
  bool numbersValid = true;
};

int64_t SourceId(TImportQuery& q, const char16_t* field) {
  WideString text = AnsiText(q.FieldAsString(field));
  int64_t id;
  // BuildRow runs outside CopyTable's try block, so an id that is not an integer ends the whole
  // import instead of skipping one row.
  if (!TryStrToInt64W(text, id)) throw EConvertError(Format(u"'%s' is not a valid integer value", {text}));
  return id;
}

TRowValues BuildRow(TImportQuery& q, const std::vector<TColumn>& columns, const WideString& site, int32_t offset) {
  TRowValues row;
  // Number values stand unquoted in the statement, so their form is checked here. "12,5" becomes
  // 12.5 and passes; "12 km" marks the row as invalid but is still returned for the log.
  auto number = [&](const WideString& text) {
    WideString v = SqlNumber(text);
    // Only an empty value stands for Null: a value reading "Null" is no number.
    if (!text.empty() && !IsSqlNumber(v)) row.numbersValid = false;
    return v;
  };
  for (const TColumn& c : columns) {
    const char16_t* field = c.field ? c.field : c.name;
    switch (c.form) {
      case F::Id:
        // With the RONCQ offset of 100000, source id 42 becomes 100042, so equal ids from two
        // sites do not collide.
        row.values.push_back(number(IntToStrW(SourceId(q, field) + offset)));
        break;
      case F::Const:
        row.values.push_back(c.field);
        break;
      case F::Text:
        row.values.push_back(SqlText(AnsiText(q.FieldAsString(field))));
        break;
      case F::Number:
        row.values.push_back(number(AnsiText(q.FieldAsString(field))));
        break;
      case F::NumberOfValue:
        row.values.push_back(number(AnsiText(VarToStr(q.FieldValue(field)))));
        break;
      case F::TextOfValue:
        row.values.push_back(SqlText(AnsiText(VarToStr(q.FieldValue(field)))));
        break;
      case F::Date:
        row.values.push_back(SqlDate(q.FieldValue(field)));
        break;
      case F::Site:
        row.values.push_back(SqlText(site));
        break;
      case F::NewNVO: {
        // A vehicle without a number of its own gets its shifted id instead, the same value that
        // goes into idVO.
        WideString nvn = AnsiText(q.FieldAsString(field));
        row.values.push_back(number(nvn.empty() ? IntToStrW(SourceId(q, u"idVN") + offset) : nvn));
        break;
      }
    }
  }
  return row;
}

// Names and values are matched by position, so the row must come from the same column table. The
// result has the shape INSERT INTO tVO ( idVO,TypeVO ) Select 100042, 1, a select without a source
// table that yields one row.
WideString InsertStatement(const TTableCopy& t, const TRowValues& row) {
  WideString sql = WideString(u"INSERT INTO ") + t.target + u" ( ";
  for (size_t i = 0; i < t.columns->size(); ++i) {
    if (i) sql += u",";
    sql += (*t.columns)[i].name;
  }
  sql += u" ) Select ";
  for (size_t i = 0; i < row.values.size(); ++i) {
    if (i) sql += u", ";
    sql += row.values[i];
  }
  return sql;
}

using TProgressLines = std::function<std::vector<WideString>(int32_t counter)>;

// Copies one source table row by row; a row whose statement fails is skipped.
void CopyTable(TImportRun& run, const TTableCopy& t, const WideString& site, int32_t offset,
               const WideString& progressLog, int32_t& rowCount, const TProgressLines& progress) {
  auto q = run.SourceConnection->CreateQuery();
  q->Open(WideString(u"SELECT * FROM ") + t.source);
  // Set before the loop because the progress callbacks read the total through this same variable;
  // set later, they would show "1/0".
  rowCount = q->RecordCount();
  int32_t counter = 0;
  while (!q->Eof()) {
    TRowValues row = BuildRow(*q, *t.columns, site, offset);
    try {
      WideString sql = InsertStatement(t, row);
      run.Command->SetCommandText(sql);
      // Empties the log for each row, so it holds only the progress and statement of the latest
      // one and does not grow with the table.
      WriteImportLog(progressLog, u"");
      // Counts rows tried, not rows stored: a row that fails below has already been counted.
      ++counter;
      for (const WideString& line : progress(counter)) WriteImportLog(progressLog, line);
      WriteImportLog(progressLog, sql);
      // Thrown after the statement is logged and before it is executed, so the bad row leaves a
      // trace in the log but not in the target. The catch below then skips it.
      if (!row.numbersValid) throw EConvertError(u"A number value of the row is not a number");
      run.Command->Execute();
    } catch (const std::exception&) {
      // The row is skipped; the copy goes on.
    }
    // Stays outside the try block so that a failed row is also passed; otherwise the loop would
    // meet it forever.
    q->Next();
  }
  q->Close();
}

// The most frequent site of the source, upper-cased and cut to 8 characters.
WideString QuerySite(TImportRun& run, const WideString& sql) {
  auto q = run.SourceConnection->CreateQuery();
  WriteImportLog(u"", sql);
  q->Open(sql);
  WriteImportLog(u"", u"QUERY NEWBD POUR INFO SITE");
  // Upper-casing and cutting give the form the site rules compare: Villeneuve becomes VILLENEU. A
  // source with no site at all gives an empty string.
  WideString site = q->Eof() ? WideString() : CopyW(UpperAZ(AnsiText(q->FieldAsString(u"site"))), 1, 8);
  q->Close();
  return site;
}

// The site becomes part of a file name, so a value such as A/B is refused. Callers check before
// they store the log name and before the first delete, so a refusal leaves the target untouched.
void CheckSiteLogName(const WideString& logName) {
  if (!SafeLogName(logName))
    throw EInvalidArgument(Format(u"Invalid site \"%s\": its log would leave the temp folder", {logName}));
}

void Execute(TImportRun& run, const WideString& log, const WideString& sql) {
  // Logged before it runs, so the statement is on record if it fails. Unlike a failed row, a
  // failure here is not caught and stops the import.
  WriteImportLog(log, sql);
  run.Command->SetCommandText(sql);
  run.Command->Execute();
}

// Head, column and tail each bring their own parentheses, which must balance once joined.
WideString RangeDelete(const WideString& head, const WideString& column, int32_t offset, const WideString& tail) {
  return head + column + u">= " + IntToStrW(offset) + u" And " + column + u"<" + IntToStrW(int64_t(offset) + 99999) +
         tail;
}

WideString Count(int32_t n) { return IntToStrW(n); }

}  // namespace

void ImportUsedVehicles(TImportRun& run) {
  WideString site = QuerySite(
      run, u"SELECT VO.Site FROM VO GROUP BY VO.Site HAVING (((VO.Site) Is Not Null)) ORDER BY Count(VO.idVO) DESC;");
  site = CorrectUsedSite(site);
  int32_t offset = UsedSiteOffset(site);
  CheckSiteLogName(site);
  run.SiteLogName = site;
  // A reference to the run's own field, which ImportArchive reads again for the summary line.
  const WideString& log = run.SiteLogName;
  WriteImportLog(u"", site + u" : " + IntToStrW(offset));
  // Creates or empties the site log; a first message to a log that is not there yet would be
  // dropped.
  WriteImportLog(log, u"");
  WriteImportLog(log, site + u" : " + IntToStrW(offset));

  Execute(run, log, RangeDelete(u"DELETE * FROM tVO WHERE (", u"idVO", offset, u");"));
  Execute(run, log, RangeDelete(u"DELETE * FROM [tVO - FreVO] WHERE ((", u"(idVO)", offset, u"));"));
  Execute(run, log, RangeDelete(u"DELETE * FROM [tVO - Liens Images] WHERE ((", u"(idVO)", offset, u"));"));

  // The callback captures run by reference, so it sees the count that CopyTable fills in during
  // the call.
  CopyTable(run, {u"VO", u"tVO", &kVOColumns}, site, offset, log, run.VOCount, [&](int32_t i) {
    return std::vector<WideString>{u"Insertion Enregistrement VO : " + Count(i) + u"/" + Count(run.VOCount)};
  });
  CopyTable(
      run, {u"[VO - FreVO]", u"[tVO - Frevo]", &kFreVOColumns}, site, offset, log, run.FreVOCount, [&](int32_t i) {
        return std::vector<WideString>{u"Insertion VO : " + Count(run.VOCount) + u" enregistrements OK",
                                       u"Insertion Enregistrement FreVO : " + Count(i) + u"/" + Count(run.FreVOCount)};
      });
  CopyTable(run, {u"[VO - Liens Images]", u"[tVO - Liens Images]", &kImageColumns}, site, offset, log, run.ImageCount,
            [&](int32_t i) {
              return std::vector<WideString>{
                  u"Insertion VO : " + Count(run.VOCount) + u" enregistrements OK",
                  u"Insertion FreVO : " + Count(run.FreVOCount) + u" enregistrements OK",
                  u"Insertion Enregistrement Images : " + Count(i) + u"/" + Count(run.ImageCount)};
            });
  run.SourceConnection->Close();
  run.TargetConnection->Close();
}

void ImportNewVehicles(TImportRun& run) {
  WideString site = QuerySite(
      run, u"SELECT VN.Site FROM VN GROUP BY VN.Site HAVING (((VN.Site) Is Not Null)) ORDER BY Count(VN.idVN) DESC;");
  site = CorrectNewSite(site);
  int32_t offset = NewSiteOffset(site);
  CheckSiteLogName(u"VN" + site);
  // The VN prefix gives new vehicles a log of their own, apart from the used-vehicle log of the
  // same site.
  run.SiteLogName = u"VN" + site;
  const WideString& log = run.SiteLogName;
  WriteImportLog(u"", log + u" : " + IntToStrW(offset));
  WriteImportLog(log, u"");
  WriteImportLog(log, log + u" : " + IntToStrW(offset));

  Execute(run, log, RangeDelete(u"DELETE * FROM tVehicles WHERE (", u"idVO", offset, u");"));

  CopyTable(run, {u"VN", u"tVehicles", &kVNColumns}, site, offset, log, run.VNCount, [&](int32_t i) {
    return std::vector<WideString>{u"Insertion Enregistrement VN : " + Count(i) + u"/" + Count(run.VNCount)};
  });
  run.SourceConnection->Close();
  run.TargetConnection->Close();
  run.Command.reset();
}

void ImportEquipments(TImportRun& run) {
  // Clears the whole table, as these rows belong to no site and have no id range. The empty log
  // name selects the general log, and SiteLogName stays empty too.
  Execute(run, u"", u"DELETE * FROM TABLEEQUIPEMENTS");
  CopyTable(run, {u"[TABLEEQUIPEMENTS]", u"[TABLEEQUIPEMENTS]", &kEquipmentColumns}, u"", 0, u"", run.EquipmentCount,
            [&](int32_t i) {
              return std::vector<WideString>{u"Insertion Enregistrement Equips : " + Count(i) + u"/" +
                                             Count(run.EquipmentCount)};
            });
}
