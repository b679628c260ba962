// Statistics snapshots: saving the pages of the server into a dated folder, comparing
// snapshots and deleting one.
//
// The snapshot root is the init parameter Tavrik_StatsDir, taken against the
// application's root folder when it is relative; without it no snapshot is
// written, listed or deleted. A snapshot is a folder named after the moment
// it was taken ("yyyymmdd.hhnnss.zzz", then "." and the host's name when the
// host is one of several) holding the application pages and,
// per pool, a folder with the pool page, the module pages and, per module, a
// folder with its service pages.
#include "modules/XMLAdm_Snapshots.h"
#include "app_server/XMLComponent.h"
#include "app_server/XMLModule.h"
#include "foundation/ContextValueScope.h"
#include "foundation/Errors.h"
#include "foundation/Files.h"
#include "foundation/HostName.h"
#include "foundation/OutputFormats.h"
#include "foundation/ServerNames.h"
#include "foundation/XMLCursor.h"
#include "modules/XMLAdm_Pages.h"
#include "modules/XMLAdm_Stats.h"
#include "platform/win/Paths.h"

namespace XMLAdm {

bool IsSnapshotName(const WideString& Name) {
  static constexpr std::u16string_view pattern = u"99999999.999999.999";
  // A host that is one of several adds "." and its name.
  if (Name.size() != pattern.size() && (Name.size() < pattern.size() + 2 || Name[pattern.size()] != u'.')) return false;
  for (size_t i = pattern.size() + 1; i < Name.size(); ++i)
    if (Name[i] == u'\\' || Name[i] == u'/' || Name[i] == u':' || (Name[i] == u'.' && Name[i - 1] == u'.'))
      return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == u'.' ? Name[i] != u'.' : (Name[i] < u'0' || Name[i] > u'9')) return false;
  }
  return true;
}

WideString SnapshotRoot() {
  TXMLApplication& app = Application();
  const WideString dir = app.GetInitParams()->GetValue(names::kStatsDir);
  if (dir.empty()) return WideString();
  return IsRelativePath(dir) ? ExpandPath(dir, app.RootDir) : dir;
}

namespace {

WideString RequiredSnapshotRoot() {
  WideString root = SnapshotRoot();
  if (root.empty()) throw Exception(u"No statistics folder: the init parameter Tavrik_StatsDir is not set");
  return root;
}

// A name from the request that becomes one segment of a snapshot path.
void CheckSegment(const WideString& Name) {
  if (Name.find(u"..") != WideString::npos) throw Exception(u"Path cannot have \"..\"");
  if (Name.find_first_of(u"\\/:") != WideString::npos) throw Exception(u"Bad name in a statistics path: " + Name);
}

// ---- saving ----

void SaveComponentOutput(TdmdXMLAdm& Adm, const WideString& Folder, const WideString& Name, const WideString& Suffix) {
  TXMLComponent* component = Adm.Action(Name);
  if (!component) throw Exception(u"Cannot find XMLService: " + Name);
  WideString content;
  component->CreateContent(Adm.GetContext().get(), content);
  const WideString extension = OutputFormatOf(RequestValue(Adm, names::kOutputFormat)).Extension;
  WriteStringToFile(content, PathCombine(Folder, Name + Suffix + extension), false);
}

void SavePoolStats(TdmdXMLAdm& Adm, const WideString& Folder, TXMLCollectionPool& Pool) {
  TPoolCollections collections(Pool);
  TXMLCollection* first = collections.First();
  SetRequestValue(Adm, names::kPool, first->PoolName);
  const WideString poolFolder = PathCombine(Folder, first->PoolName);
  SaveComponentOutput(Adm, poolFolder, names::kPoolStats, WideString());
  for (int32_t i = 0; i < first->GetModuleCount(); ++i) {
    TXMLModule* module = first->GetModuleNo(i);
    if (!module) continue;
    const WideString moduleName = module->GetName();
    SetRequestValue(Adm, u"XMLModule", moduleName);
    SaveComponentOutput(Adm, poolFolder, names::kStatsXMLModule, u"." + moduleName);
    for (int32_t c = 0; c < module->GetComponentCount(); ++c) {
      auto* action = dynamic_cast<TCustomXMLComponent*>(module->GetComponent(c));
      if (!action) continue;
      SetRequestValue(Adm, u"XMLService", action->GetName());
      SaveComponentOutput(Adm, PathCombine(poolFolder, moduleName), names::kStatsXMLService, u"." + action->GetName());
    }
  }
}

// The folder of a new snapshot: the moment as its name, a later moment
// when a snapshot of that name exists already.
WideString NewSnapshotFolder(const WideString& Root) {
  const WideString host = HostNameSuffix();
  WideString folder = PathCombine(Root, FormatDateTime(u"yyyymmdd.hhnnss.zzz", Now()) + host);
  for (int tries = 0; win::DirectoryExists(folder) && tries < 100000; ++tries)
    folder = PathCombine(Root, FormatDateTime(u"yyyymmdd.hhnnss.zzz", Now()) + host);
  if (win::DirectoryExists(folder)) throw Exception(u"A statistics snapshot of this moment exists already");
  return folder;
}

// ---- comparing ----

// Gives the last Name element under OutputDoc's root the snapshot's folder,
// date and time.
void TagSnapshot(IXMLCursor* OutputDoc, const WideString& Name, const WideString& Folder) {
  TComPtr<IXMLCursor> list = OutputDoc->Select(Name);
  if (list->GetCount() == 0) return;
  list->Last();
  list->AppendChild(u"StatsDir", Folder);
  list->AppendChild(u"StatsDate", Folder.substr(0, 4) + u"/" + Folder.substr(4, 2) + u"/" + Folder.substr(6, 2));
  list->AppendChild(u"StatsTime", Folder.substr(9, 2) + u":" + Folder.substr(11, 2) + u":" + Folder.substr(13, 2));
  if (Folder.size() > 20) list->AppendChild(u"StatsHost", Folder.substr(20));
}

// For each snapshot: the file FileOf names inside it, the elements Path
// selects under its root, copied to OutputDoc and tagged as Tag. Only
// snapshot folders are read, and no file outside its snapshot.
void CompareSnapshots(IXMLCursor* OutputDoc, const std::function<WideString(const WideString&)>& FileOf,
                      const WideString& Path, const WideString& Tag) {
  const WideString root = SnapshotRoot();
  if (root.empty()) return;
  std::vector<WideString> folders;
  if (win::DirectoryExists(root)) ListDirectory(root, u"*.*", folders, true);
  for (const WideString& folder : folders) {
    if (!IsSnapshotName(folder)) continue;
    const WideString snapshot = PathCombine(root, folder);
    const WideString file = PathCombine(snapshot, FileOf(folder));
    if (!win::InsideFolder(file, snapshot)) throw Exception(u"Path cannot have \"..\"");
    TComPtr<TXMLCursor> doc = MakeCom<TXMLCursor>();
    doc->Load(file);
    OutputDoc->AppendXMLCursor(doc->Select(u"/*")->Select(Path).get());
    TagSnapshot(OutputDoc, Tag, folder);
  }
}

// The folder of the request's pool inside a snapshot: the pages of a module
// and its services lie there.
WideString PoolSegment(TdmdXMLAdm& Adm) {
  WideString pool = RequestPool(Adm).Name;
  CheckSegment(pool);
  return pool;
}

}  // namespace

void Tavrik_SaveStatsBeforeXMLGram(TdmdXMLAdm& Adm, IXMLGram*, IXMLCursor*, IXMLCursor*, bool&) {
  WideString form = RequestValue(Adm, u"Format");
  if (form.empty()) form = u"XML";
  const bool html = SameTextW(form, u"HTML");
  std::vector<WideString> empty;
  {
    // The pages are saved as XML without the standard parameters (and, for
    // HTML, as the browser sees them); the request's own values come back
    // at the end of the scope, however it ends.
    TComPtr<IXMLContext> context = Adm.GetContext();
    TContextValueScope format(context.get(), names::kOutputFormat, u"XML");
    TContextValueScope standard(context.get(), names::kStandardParams, u"0");
    const WideString folder = NewSnapshotFolder(RequiredSnapshotRoot());
    SaveComponentOutput(Adm, folder, names::kDashboard, WideString());
    SaveComponentOutput(Adm, folder, names::kStats, WideString());
    TXMLApplication& app = Application();
    for (int32_t i = 0; i < app.GetPoolCount(); ++i) {
      TXMLCollectionPool& pool = *app.GetPool(i);
      // A pool without collections has no pages to save: it is named in the
      // failure below, and the other pools are still saved.
      if (pool.Count() == 0) {
        empty.push_back(pool.Name);
        continue;
      }
      format.Set(u"XML");
      standard.Set(u"0");
      SavePoolStats(Adm, folder, pool);
      if (html) {
        standard.Set(u"1");
        format.Set(u"HTML");
        SaveComponentOutput(Adm, folder, names::kDashboard, WideString());
        SaveComponentOutput(Adm, folder, names::kStats, WideString());
        SavePoolStats(Adm, folder, pool);
      }
    }
  }
  if (!empty.empty()) {
    WideString names;
    for (const WideString& name : empty) names += (names.empty() ? u"" : u", ") + name;
    throw Exception(u"The statistics snapshot lacks the pools without collections: " + names);
  }
}

// The pools with the modules of their first collection, for the links of
// the snapshots page to each module's and each action's comparison.
void AddComparableModules(IXMLCursor* OutputDoc) {
  TComPtr<IXMLCursor> pools = OutputDoc->AppendChild(u"ComparablePools", WideString());
  TXMLApplication& app = Application();
  for (int32_t i = 0; i < app.GetPoolCount(); ++i) {
    TXMLCollectionPool& pool = *app.GetPool(i);
    if (pool.Count() == 0) continue;
    TPoolCollections collections(pool);
    TXMLCollection* first = collections.First();
    if (!first) continue;
    TComPtr<IXMLCursor> node = pools->AppendChild(u"Pool", WideString());
    node->AppendChild(u"Name", first->PoolName);
    for (int32_t m = 0; m < first->GetModuleCount(); ++m) {
      TXMLModule* module = first->GetModuleNo(m);
      if (!module) continue;
      TComPtr<IXMLCursor> entry = node->AppendChild(u"Module", WideString());
      entry->AppendChild(u"Name", module->GetName());
      for (int32_t c = 0; c < module->GetComponentCount(); ++c)
        if (auto* action = dynamic_cast<TCustomXMLComponent*>(module->GetComponent(c)))
          entry->AppendChild(u"XMLService", action->GetName());
    }
  }
}

void Tavrik_CompareStatsBeforeXMLGram(TdmdXMLAdm&, IXMLGram*, IXMLCursor*, IXMLCursor* OutputDoc, bool&) {
  CompareSnapshots(
      OutputDoc, [](const WideString&) { return WideString(names::kStatsXml); }, u"XMLApplicationStats",
      u"XMLApplicationStats");
  AddComparableModules(OutputDoc);
}

void Tavrik_CompareStatsXMLModuleBeforeXMLGram(TdmdXMLAdm& Adm, IXMLGram*, IXMLCursor*, IXMLCursor* OutputDoc, bool&) {
  const WideString module = RequestValue(Adm, u"XMLModule");
  OutputDoc->AppendChild(u"XMLModule", module);
  CheckSegment(module);
  const WideString pool = PoolSegment(Adm);
  CompareSnapshots(
      OutputDoc,
      [&](const WideString&) {
        return PathCombine(pool, WideString(names::kStatsXMLModule) + u"." + module + u".xml");
      },
      u"XMLModule/XMLServices", u"XMLServices");
}

void Tavrik_CompareStatsXMLServiceBeforeXMLGram(TdmdXMLAdm& Adm, IXMLGram*, IXMLCursor*, IXMLCursor* OutputDoc, bool&) {
  const WideString module = RequestValue(Adm, u"XMLModule");
  const WideString service = RequestValue(Adm, u"XMLService");
  OutputDoc->AppendChild(u"XMLModule", module);
  CheckSegment(module);
  CheckSegment(service);
  const WideString pool = PoolSegment(Adm);
  CompareSnapshots(
      OutputDoc,
      [&](const WideString&) {
        return PathCombineN(
            std::vector<WideString>{pool, module, WideString(names::kStatsXMLService) + u"." + service + u".xml"});
      },
      u"XMLServiceStats", u"XMLServiceStats");
}

void Tavrik_DeleteStatsBeforeXMLGram(TdmdXMLAdm& Adm, IXMLGram*, IXMLCursor*, IXMLCursor*, bool&) {
  WideString name = RequestValue(Adm, u"StatsDir");
  if (name.empty()) return;
  if (name.find(u"..") != WideString::npos) throw Exception(u"Path cannot have \"..\"");
  const WideString root = RequiredSnapshotRoot();
  if (!name.empty() && (name[0] == u'\\' || name[0] == u'/')) name.erase(0, 1);
  // Only a snapshot folder directly inside the root is deleted: never the
  // root itself, a folder above it or anything else in it.
  if (!IsSnapshotName(name)) throw Exception(u"Not a statistics snapshot: \"" + name + u"\"");
  const WideString folder = PathCombine(root, name);
  if (!win::InsideFolder(folder, root) || SameTextW(win::NormalizePath(folder), win::NormalizePath(root)))
    throw Exception(u"Path cannot have \"..\"");
  if (win::DirectoryExists(folder)) DeleteTree(folder, false);
}

}  // namespace XMLAdm
