/*
 * Writes flat context values into an XML document as fragment descriptions direct. Apply builds a
 * TUpdateRun for the call, which reads the fragments into defs_, groups their indexes by Container
 * and applies the outermost group. A fragment finds or creates its record, writes the fields, then
 * recurses into the fragments whose Container is its Name, handing down the name prefix it settled
 * on. Reading must be complete before applying starts, because the recursion holds references into
 * defs_. The context is written to as well: a generated identifier is stored there for the field
 * step to read back.
 */
#include "script_engine/XMLUpdater.h"

#include <vector>

#include "foundation/ServerNames.h"
#include "foundation/XMLContext.h"
#include "foundation/XMLUtils.h"
#include "platform/win/Exceptions.h"
#include "platform/win/WideStrings.h"
#include "script_engine/XMLClientMarks.h"
#include "script_engine/XMLExpr.h"

namespace {

const char16_t* const GeneralGenerator = u"GENERAL";
const char16_t* const OperationName = names::kOperation;
const char16_t* const NameFunction = u"name()";

// A non-blank Value, once expanded, wins over the context. SourceField changes just where the
// context is read; Name stays the name that is written.
struct TFieldDef {
  WideString Name;
  WideString SourceField;
  WideString Value;
  bool Attribute = false;
  bool CData = false;

  // The context name part that feeds the field.
  const WideString& Source() const { return SourceField.empty() ? Name : SourceField; }
};

struct TFragmentDef {
  WideString Name;
  WideString Kind;
  WideString RecordName;
  WideString DatasetName;
  WideString KeyField;
  WideString Container;
  WideString XPath;
  // KeyField is "name()": the element's own name serves as the key, not a child or attribute.
  bool KeyIsName = false;
  std::vector<TFieldDef> Fields;
  int KeyDefIndex = -1;  // the field whose Name is KeyField

  // The key field is kept as an index because it stays valid when the definition is copied into
  // defs_; a pointer into Fields might not.
  const TFieldDef* KeyDef() const { return KeyDefIndex < 0 ? nullptr : &Fields[KeyDefIndex]; }
};

bool StartsWithText(std::u16string_view text, std::u16string_view prefix) {
  return text.size() >= prefix.size() && UpperW(text.substr(0, prefix.size())) == UpperW(prefix);
}

TFragmentDef ReadFragment(IXMLCursor* f) {
  TFragmentDef d;
  d.Name = f->GetValue(u"Name");
  d.Kind = UpperW(f->GetValue(u"Kind"));
  d.RecordName = f->GetValue(u"RecordName");
  if (d.RecordName.empty()) d.RecordName = d.Name;
  if (d.Kind == u"DATASET") {
    d.DatasetName = f->GetValue(u"DatasetName");
    // A record "ORDER" without a DatasetName gets the list element "ORDERS".
    if (d.DatasetName.empty()) d.DatasetName = d.RecordName + u"S";
  }
  d.KeyField = f->GetValue(u"KeyField");
  d.Container = f->GetValue(u"Container");
  d.XPath = f->GetValue(u"XPath");
  d.KeyIsName = d.KeyField == NameFunction;
  for (TComPtr<IXMLCursor> c = f->Select(u"Fields/Field"); !c->GetEOF(); c->Next()) {
    TFieldDef fd;
    fd.Name = c->GetValue(u"Name");
    fd.SourceField = c->GetValue(u"SourceField");
    fd.Value = c->GetValue(u"Value");
    fd.Attribute = c->GetValue(u"Attribute") == u"1";
    fd.CData = c->GetValue(u"CData") == u"1";
    d.Fields.push_back(std::move(fd));
  }
  // The first field of that name wins, and the comparison heeds case. Without a match KeyDef() is
  // null, and the key is then looked up under KeyField alone.
  for (size_t i = 0; i < d.Fields.size() && d.KeyDefIndex < 0; ++i)
    if (d.Fields[i].Name == d.KeyField) d.KeyDefIndex = int(i);
  return d;
}

// One Apply: the fragments read once, the context and the chain of
// fragments being applied.
class TUpdateRun {
 public:
  // Both functions are held by reference, so they must outlive the run; Apply passes its own
  // members or the process-wide defaults.
  TUpdateRun(IXMLContext* context, const TXMLUpdater::TNewIDFunction& newID, const TXMLUpdater::TExpandFunction& expand)
      : context_(context), newID_(newID), expand_(expand) {}

  // A value written into the document came from the client.
  bool ClientSupplied() const { return clientSupplied_; }

  void Run(IXMLCursor* fragments, IXMLCursor* destination) {
    for (TComPtr<IXMLCursor> c = fragments->Select(u"Fragment"); !c->GetEOF(); c->Next()) {
      defs_.push_back(ReadFragment(c.get()));
      // Asks whether the Container element exists, since GetValue alone would not tell a missing
      // one from an empty one. With A (no Container), B (empty Container) and C (Container "A"), A
      // is applied directly, C through A, and B not at all.
      bool hasContainer = !c->Select(u"Container")->GetEOF();
      (hasContainer ? (defs_.back().Container.empty() ? emptyContainer_ : contained_) : topLevel_)
          .push_back(defs_.size() - 1);
    }
    // All() returns by value, so the whole conditional yields a temporary vector; binding it to a
    // const reference keeps it alive for the loop below.
    const std::vector<size_t>& selection = !topLevel_.empty()         ? topLevel_
                                           : !emptyContainer_.empty() ? emptyContainer_
                                                                      : All();
    TComPtr<IXMLCursor> d(destination);
    for (size_t i : selection) ApplyFragment(i, d, u"");
  }

 private:
  struct TChainLink {
    size_t fragment;
    WideString path;
  };

  std::vector<size_t> All() const {
    std::vector<size_t> all(defs_.size());
    for (size_t i = 0; i < all.size(); ++i) all[i] = i;
    return all;
  }

  WideString Value(const WideString& name) const { return context_->GetValue(name); }
  // A value written into the document: its mark is noted.
  WideString WrittenValue(const WideString& name) {
    bool client = false;
    WideString value = gram::MarkedValue(context_, name, client);
    if (client) clientSupplied_ = true;
    return value;
  }
  WideString Operation(const WideString& prefix) const { return UpperW(Value(prefix + OperationName)); }

  // An empty std::function tests false, so without an override or a default the plain context
  // replacement is used.
  WideString ExpandText(const WideString& text) const {
    if (text.empty()) return text;
    return expand_ ? expand_(text, context_) : ExpandContextVariables(text, context_);
  }

  // Some field has a non-blank context value under Path + RecordName + ".".
  bool RecordHasValues(const TFragmentDef& f, const WideString& path) const {
    for (const TFieldDef& fd : f.Fields) {
      WideString name = path + f.RecordName + u"." + fd.Source();
      if (context_->IndexOf(name) >= 0 && !Value(name).empty()) return true;
    }
    return false;
  }

  void ApplyFragment(size_t index, TComPtr<IXMLCursor> d, const WideString& path) {
    // A fragment applied inside itself with the same prefix would repeat
    // itself for ever.
    for (const TChainLink& link : chain_)
      if (link.fragment == index && SameTextW(link.path, path)) return;
    // The chain holds just the fragments now being applied. Popping at the end lets the same
    // fragment run again for a sibling record, and nesting inside itself is allowed as long as the
    // prefix differs.
    chain_.push_back({index, path});
    const TFragmentDef& f = defs_[index];
    WideString kind = f.Kind;
    // An empty destination gets its root element first. The declared kind decides here, before an
    // XPath overrides it, so a fragment with an XPath but no Kind creates no root.
    if (d->GetEOF()) {
      if (kind == u"DATASET") d->AppendChild(f.DatasetName, u"");
      else if (kind == u"RECORD") d->AppendChild(f.RecordName, u"");
    }
    // An XPath turns even a DATASET into a single record. A kind that is neither of the two,
    // without an XPath, changes nothing.
    if (!f.XPath.empty()) kind = u"RECORD";
    if (kind == u"RECORD") ApplyRecordFragment(f, d.get(), path);
    else if (kind == u"DATASET") ApplyDatasetFragment(f, d.get(), path);
    chain_.pop_back();
  }

  void ApplyRecordFragment(const TFragmentDef& f, IXMLCursor* d, const WideString& path) {
    // With an empty path and a value in "ORDER.DATE" the prefix is "ORDER."; if no field has a
    // value there, the fields are read under the bare path, as "DATE". The operation is looked up
    // under the same prefix.
    WideString prefix = RecordHasValues(f, path) ? path + f.RecordName + u"." : path;
    TComPtr<IXMLCursor> record;
    if (!f.XPath.empty()) {
      // Must come before the expansion: afterwards a client's value can no longer be told from the
      // text of the path.
      CheckXPathVariables(f.XPath, context_);
      record = d->Select(ExpandText(f.XPath));
    } else if (f.Container.empty()) {
      record = d->Select(u".");  // the destination's own node, on a cursor of our own
    } else {
      record = d->Select(f.RecordName);
    }
    // A missing record is appended directly under the destination by its RecordName, also when an
    // XPath was searched; the steps of the path are not rebuilt. DELETE must not create what it
    // did not find.
    if (Operation(prefix) != u"DELETE" && record->GetEOF()) record = d->AppendChild(f.RecordName, u"");
    // Passed by reference because a "name()" field replaces the element; the nested fragments
    // below must go into the replacement.
    ApplyFields(f, record, prefix);
    ApplySubFragments(f, record.get(), prefix);
  }

  void ApplyDatasetFragment(const TFragmentDef& f, IXMLCursor* d, const WideString& path) {
    WideString p = path;
    // Decides whether the client spelled out the dataset name: "ORDERS.ORDER[0].ID" moves the
    // prefix to "ORDERS.", while "ORDER[0].ID" leaves it at the path. Blank values do not count.
    WideString listed = UpperW(path + f.DatasetName + u"." + f.RecordName);
    int32_t count = context_->GetCount();
    for (int32_t i = 0; i < count; ++i)
      if (UpperW(context_->GetName(i)).find(listed) != WideString::npos && !context_->GetValueByIndex(i).empty()) {
        p = path + f.DatasetName + u".";
        break;
      }
    // Without a Container the destination itself is the list; a nested dataset looks for its list
    // element below the destination and creates it if needed.
    TComPtr<IXMLCursor> list = f.Container.empty() ? TComPtr<IXMLCursor>(d) : d->Select(f.DatasetName);
    if (list->GetEOF()) list = d->AppendChild(f.DatasetName, u"");

    WideString recPrefix = p + f.RecordName + u"[";
    int64_t last = -1;
    bool found = false;
    // Only the items present now: identifiers stored for inserted records
    // are not records of their own.
    for (int32_t i = 0; i < count; ++i) {
      WideString name = context_->GetName(i);
      if (!StartsWithText(name, recPrefix)) continue;
      // For "ORDER[2].ID" the prefix "ORDER[" is 6 long, the bracket closes at 7 and the number is
      // "2". In "ORDER[0].LINE[2].QTY" the first closing bracket counts, so a nested value stands
      // for outer record 0.
      size_t close = name.find(u']', recPrefix.size());
      if (close == WideString::npos) continue;
      WideString number = name.substr(recPrefix.size(), close - recPrefix.size());
      int64_t n;
      if (!TryStrToInt64W(number, n)) continue;
      found = true;
      // Skips adjacent names of the same index, so a run of values for one record applies it once.
      if (n == last) continue;
      last = n;
      // The index as the context spells it, so its values are found.
      ApplyRecord(f, list.get(), recPrefix + number + u"].");
    }
    // No indexed name was seen, so the values describe one record, read as "ORDER.ID" or, for a
    // dataset without a Container and without such values, as plain "ID".
    if (!found) {
      bool named = RecordHasValues(f, p) || !f.Container.empty();
      ApplyRecord(f, list.get(), named ? p + f.RecordName + u"." : p);
    }
  }

  // The first child of List that is the record Key names.
  // A blank key names no record: an insert without key is a new record,
  // never one that merely lacks its key.
  TComPtr<IXMLCursor> FindRecord(const TFragmentDef& f, IXMLCursor* list, const WideString& key) const {
    if (key.empty()) return nullptr;
    bool byAttribute = f.KeyDef() && f.KeyDef()->Attribute;
    // A key kept as an attribute is read as "@ID", one kept as a child element as "ID".
    WideString keyPath = byAttribute ? u"@" + f.KeyField : f.KeyField;
    for (TComPtr<IXMLCursor> c = list->Select(u"child::*"); !c->GetEOF(); c->Next()) {
      WideString name = c->GetName();
      if (f.KeyIsName ? name == key : name == f.RecordName && c->GetValue(keyPath) == key) {
        TComPtr<IXMLCursor> record = c->Select(u".");
        return record;
      }
    }
    return nullptr;
  }

  void ApplyRecord(const TFragmentDef& f, IXMLCursor* list, const WideString& prefix) {
    bool keyClient = false;
    auto keyValue = [&](const WideString& name) { return gram::MarkedValue(context_, name, keyClient); };
    // The old key goes first because the document still holds it. With OLD_ID 5 and ID 7, the
    // record 5 is found and ApplyFields then writes 7 into it. The names built from the field's
    // source are a fallback.
    WideString key = keyValue(prefix + u"OLD_" + f.KeyField);
    if (key.empty()) key = keyValue(prefix + f.KeyField);
    if (key.empty() && f.KeyDef()) {
      const WideString& s = f.KeyDef()->Source();
      key = keyValue(prefix + u"OLD_" + s);
      if (key.empty()) key = keyValue(prefix + s);
    }
    WideString operation = Operation(prefix);
    // Without a key neither an update nor a DELETE can tell which record is meant, so nothing is
    // touched.
    if (key.empty() && operation != u"INSERT") return;
    // A key that names its record is written as the record's name.
    if (f.KeyIsName && keyClient) clientSupplied_ = true;

    TComPtr<IXMLCursor> record = FindRecord(f, list, key);
    if (operation == u"DELETE") {
      if (record) record->Delete();
      return;
    }
    // An INSERT whose key is already in the list falls through to the field step and updates that
    // record, so no second one with the same key appears.
    if (operation == u"INSERT" && !record) {
      if (f.KeyIsName && !key.empty()) {
        record = list->AppendChild(key, u"");
      } else {
        record = list->AppendChild(f.RecordName, u"");
        // Stored before ApplyFields runs, which reads it back from the context when the key
        // field's source is KeyField.
        if (key.empty()) context_->SetValue(prefix + f.KeyField, NewIdentifier());
      }
    }
    // An update whose key is not found creates the record.
    if (!record && !key.empty()) record = list->AppendChild(f.KeyIsName ? key : f.RecordName, u"");
    if (!record) return;
    ApplyFields(f, record, prefix);
    // Under INSERT a record receives just its own fields; nested fragments are left to updates.
    if (operation != u"INSERT") ApplySubFragments(f, record.get(), prefix);
  }

  WideString NewIdentifier() const {
    if (!newID_) throw Exception("TXMLUpdater.Apply - No ID generator is available for the new record");
    return newID_(GeneralGenerator);
  }

  void ApplyFields(const TFragmentDef& f, TComPtr<IXMLCursor>& record, const WideString& prefix) {
    for (const TFieldDef& fd : f.Fields) {
      WideString value = ExpandText(fd.Value);
      if (!value.empty() && gram::TakesInClientValue(fd.Value, context_)) clientSupplied_ = true;
      // A Value that expands to nothing falls back to the context. If that is blank too, the blank
      // is still written rather than skipped.
      if (value.empty()) value = WrittenValue(prefix + fd.Source());
      if (fd.Name == NameFunction) {
        if (record->GetEOF()) continue;
        // The new element goes in while the old one still marks the place, then the old one is
        // deleted. Later fields and the caller work on the replacement through the reference.
        TComPtr<IXMLCursor> renamed = record->InsertBefore(value, u"");
        if (!renamed) continue;
        record->Delete();
        record = renamed;
      } else if (fd.Attribute) {
        record->SetAttribute(fd.Name, value);
      } else if (fd.CData) {
        record->SetCDataValue(fd.Name, value);
      } else {
        record->SetValue(fd.Name, value);
      }
    }
  }

  void ApplySubFragments(const TFragmentDef& f, IXMLCursor* record, const WideString& prefix) {
    // A blank Container marks a top-level fragment, never a nested one.
    if (f.Name.empty()) return;
    // Nested names continue the record's prefix: under "ORDER[0]." a LINE dataset reads
    // "ORDER[0].LINE[2].QTY". Container and Name must agree in case.
    for (size_t i : contained_)
      if (defs_[i].Container == f.Name) ApplyFragment(i, TComPtr<IXMLCursor>(record), prefix);
  }

  IXMLContext* context_;
  bool clientSupplied_ = false;
  const TXMLUpdater::TNewIDFunction& newID_;
  const TXMLUpdater::TExpandFunction& expand_;
  // The three lists below hold indexes, since push_back may move the definitions while they are
  // being read.
  std::vector<TFragmentDef> defs_;
  std::vector<size_t> topLevel_;        // without a Container child
  std::vector<size_t> emptyContainer_;  // with an empty Container
  std::vector<size_t> contained_;       // with a non-empty Container
  std::vector<TChainLink> chain_;
};

}  // namespace

TXMLUpdater::TNewIDFunction& TXMLUpdater::DefaultNewID() {
  // A local static is built on first use, so a unit may set the default during its own static
  // initialisation, whatever the order of the units.
  static TNewIDFunction f;
  return f;
}

TXMLUpdater::TExpandFunction& TXMLUpdater::DefaultExpand() {
  static TExpandFunction f;
  return f;
}

TXMLUpdater::TXMLUpdater() = default;
TXMLUpdater::~TXMLUpdater() = default;

void TXMLUpdater::Apply(IXMLContext* Context, IXMLCursor* /*Input*/, IXMLCursor* /*Output*/) {
  // ClientSupplied is assigned just after a completed run; this return, like an exception, leaves
  // its earlier value.
  if (!Fragments || Fragments->GetEOF() || !Destination) return;
  const TNewIDFunction& newID = NewID ? NewID : DefaultNewID();
  const TExpandFunction& expand = Expand ? Expand : DefaultExpand();
  TUpdateRun run(Context, newID, expand);
  run.Run(Fragments.get(), Destination.get());
  ClientSupplied = run.ClientSupplied();
}

WideString ExpandContextVariables(std::u16string_view Text, IXMLContext* Context) {
  WideString result;
  result.reserve(Text.size() * 2);
  size_t pos = 0;
  while (pos < Text.size()) {
    size_t open = Text.find(u"{$", pos);
    if (open == std::u16string_view::npos) break;
    size_t close = Text.find(u'}', open + 2);
    if (close == std::u16string_view::npos) break;
    result.append(Text.substr(pos, open - pos));
    // In "a{$x}b" the reference opens at 1 and closes at 4, the name is the 1 character at 3, and
    // scanning resumes at 5. The search runs over Text, not the result, so inserted values are not
    // scanned. Without a Context the reference is simply dropped.
    if (Context) result += Context->GetValue(WideString(Text.substr(open + 2, close - open - 2)));
    pos = close + 1;
  }
  result.append(Text.substr(pos));
  return result;
}

void CheckXPathVariables(std::u16string_view Text, IXMLContext* Context) {
  CheckClientVariables(Text, Context, u"an XPath");
}
