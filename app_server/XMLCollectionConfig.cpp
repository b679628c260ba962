// The configuration a collection is built from: the loading of the main
// configuration and the documents it names, and the rules of which
// elements belong to a pool. The collection's module table built from it
// is XMLCollectionModules.cpp.
#include "app_server/XMLCollectionConfig.h"

#include <algorithm>
#include <vector>

#include "app_server/XMLModule.h"
#include "app_server/XMLServiceApplication.h"
#include "data_access/DataSourceDefinition.h"
#include "foundation/Errors.h"
#include "foundation/Files.h"
#include "foundation/Secrets.h"
#include "foundation/Trace.h"
#include "foundation/XMLCursor.h"
#include "platform/win/Paths.h"

namespace collectionconfig {

WideString ConfigFileName(const WideString& HRef, const WideString& Folder) {
  // A blank HRef, spaces included, answers empty text, which the callers take to mean that no
  // document is named. Without this test the folder would be combined with nothing and passed on
  // as a file.
  return TrimW(HRef).empty() ? WideString() : win::NormalizePath(ExpandPath(HRef, Folder));
}

WideString ImportHRef(IXMLCursor* Element, const WideString& NodePath) {
  // NodePath goes into the XPath between single quotes, so it must not contain one; the callers
  // here pass fixed paths.
  return Element->GetValue(u"Import[NodePath='" + NodePath + u"']/HRef");
}

bool Selected(IXMLCursor* Element, const WideString& XPath) { return !Element->Select(XPath)->GetEOF(); }

}  // namespace collectionconfig

using collectionconfig::ConfigFileName;
using collectionconfig::ImportHRef;
using collectionconfig::Selected;

[[noreturn]] void RaiseMasked(const Exception& E, const TWideStrings& Params) {
  // Masking takes two passes: this one works from the names that count as secret, the loop below
  // from the literal values in Params, which catches a value the driver repeats without its name.
  WideString message = MaskSecrets(E.Message(), CurrentHiddenNames());
  for (int i = 0; i < Params.Count(); ++i) {
    const WideString name = Params.GetName(i);
    const WideString value = Params.GetValueFromIndex(i);
    // An empty value has to be skipped: it would match at every position, and the loop below would
    // insert masks without end.
    if (value.empty() || !IsSecretName(name, CurrentHiddenNames())) continue;
    // The search resumes behind the mask just written, so a secret that also occurs within the
    // mask text is not matched again.
    for (size_t at = message.find(value); at != WideString::npos; at = message.find(value, at + kSecretMask.size()))
      message.replace(at, value.size(), kSecretMask);
  }
  // The clone keeps the class of the failure, so handlers that catch by type still recognise it.
  E.CloneWithMessage(message)->Raise();
  throw Exception(message);  // not reached: Raise throws
}

// ---- membership ------------------------------------------------------------------------------

namespace {

// The membership of an element without a Pools list.
bool InPoolWithoutList(const WideString& PoolName, bool PoolsDeclared, bool IsModule) {
  if (PoolsDeclared) return PoolName == u"User";
  return PoolName == u"User" || PoolName == u"Async" || (IsModule && PoolName == u"TavrikAdm");
}

}  // namespace

bool ConfigElementInPool(IXMLCursor* Element, const WideString& PoolName, bool PoolsDeclared, bool IsModule) {
  // The presence of Pools decides, not its content: an element with an empty Pools belongs to no
  // pool and does not fall back to the default rule.
  if (Selected(Element, u"Pools")) {
    for (TComPtr<IXMLCursor> pool = Element->Select(u"Pools/Pool"); !pool->GetEOF(); pool->Next())
      if (pool->GetValue(u"Name") == PoolName) return true;
    return false;
  }
  return InPoolWithoutList(PoolName, PoolsDeclared, IsModule);
}

std::shared_ptr<const std::vector<TDataSourceDefinition>> DataSourcesOf(IXMLCursor* Config) {
  if (IXMLServiceApplication* application = XMLServiceApplication())
    if (auto sources = application->StartDataSources(Config)) return sources;
  TConfigProblems problems;
  return std::make_shared<const std::vector<TDataSourceDefinition>>(
      ReadDataSourceDefinitions(Config, WideString(), problems));
}

bool DataSourceInPool(const TDataSourceDefinition& Source, const WideString& PoolName, bool PoolsDeclared) {
  // As for elements, a list that is present but empty puts the source in no pool.
  if (Source.Pools) return std::find(Source.Pools->begin(), Source.Pools->end(), PoolName) != Source.Pools->end();
  return InPoolWithoutList(PoolName, PoolsDeclared, false);
}

// ---- CheckIfNotRegistered -------------------------------------------------------------------

void CheckIfNotRegistered(IXMLCursor* ModulesConfig, TXMLModule* Module) {
  if (!Module) return;
  auto work = [&] {
    if (!ModulesConfig) throw Exception(u"XMLModules is nil");
    // The search covers all descendants, so an element appended by an earlier call is found and a
    // second call adds nothing.
    TComPtr<IXMLCursor> found = ModulesConfig->Select(u".//XMLModule[Name = '" + Module->GetName() + u"']");
    if (!found) throw Exception(u"TXMLApplication.CheckIfNotRegistered - XMLModuleCursor is nil");
    if (!found->GetEOF()) return;
    TComPtr<IXMLCursor> element = ModulesConfig->Select(u"/*")->AppendChild(u"XMLModule", WideString());
    element->AppendChild(u"Name", Module->GetName());
    element->AppendChild(u"XMLPath", Module->GetXMLPath());
  };
  AddFailureContext(work,
                    [&] { ReRaiseCurrentWithContext(u"TXMLApplication.CheckIfNotRegistered " + Module->GetName()); });
}

// ---- the configuration files --------------------------------------------------------------

WideString FindMainConfigurationFile(const WideString& ServerFolder, const WideString& ModuleFileName) {
  std::vector<WideString> candidates;
  if (!ModuleFileName.empty()) {
    const size_t slash = ModuleFileName.find_last_of(u"\\/");
    WideString own = slash == WideString::npos ? ModuleFileName : ModuleFileName.substr(slash + 1);
    const size_t dot = own.rfind(u'.');
    // Only the last extension is cut: "C:\bin\App.Main.dll" gives "App.Main", and so the candidate
    // "App.Main.xml".
    if (dot != WideString::npos) own.resize(dot);
    candidates.push_back(PathCombine(ServerFolder, own + u".xml"));
  }
  candidates.push_back(PathCombine(ServerFolder, u"XMLServer.xml"));
  candidates.push_back(PathCombine(ServerFolder, u"Config.xml"));
  for (const WideString& path : candidates)
    if (win::FileExists(path)) return path;
  // Config.xml is pushed last in every case, so it is the path the message names.
  throw Exception(u"Cannot find any main configuration file " + candidates.back());
}

namespace {

TComPtr<IXMLCursor> LoadConfigFile(const WideString& FileName) {
  TComPtr<IXMLCursor> document(new TXMLCursor());
  document->Load(FileName);
  return document;
}

// Appends the XMLModule elements of the modules files Document imports
// (NodePath "/XMLModules"), each with its own imports, to Target's root.
// UnderWay holds the files being read, outermost first.
void ImportModules(IXMLCursor* Document, IXMLCursor* Target, const WideString& Folder,
                   std::vector<WideString>& UnderWay) {
  // When Document is also Target, the elements appended during the loop are XMLModule elements,
  // which this Import selection does not match.
  for (TComPtr<IXMLCursor> import = Document->Select(u"/*/Import[NodePath='/XMLModules']"); !import->GetEOF();
       import->Next()) {
    const WideString file = (ConfigFileName(import->GetValue(u"HRef"), Folder));
    if (file.empty()) continue;
    // UnderWay holds just the open chain, not every file read. Two sibling imports of one file are
    // therefore accepted, and its modules are appended twice; only a file that leads back to
    // itself is refused, before it is loaded, which ends the recursion.
    for (const WideString& open : UnderWay)
      if (SameTextW(open, file)) {
        WideString chain;
        for (const WideString& f : UnderWay) chain += f + u" > ";
        throw Exception(u"The modules file " + file + u" imports itself (" + chain + file + u")");
      }
    UnderWay.push_back(file);
    TComPtr<IXMLCursor> imported = LoadConfigFile(file);
    ImportModules(imported.get(), Target, Folder, UnderWay);
    // The nested imports were appended by the call above, so they precede this file's own modules.
    // If M imports A and A imports B, the root of M ends up with the modules of M, then B, then A.
    Target->Select(u"/*")->AppendXMLCursor(imported->Select(u"/*/XMLModule").get());
    // Popping lets a later sibling import the same file. A failure skips this, which does no harm
    // because the list is local to Load.
    UnderWay.pop_back();
  }
}

}  // namespace

void TXMLServerConfiguration::Load(const WideString& MainFile, const WideString& ServerFolder) {
  auto work = [&] {
    ServerFile = win::NormalizePath(ExpandPath(MainFile, ServerFolder));
    ServerConfig = LoadConfigFile(ServerFile);
    ModulesFile = (ConfigFileName(ImportHRef(ServerConfig.get(), u"/XMLModules"), ServerFolder));
    if (ModulesFile.empty()) {
      // Clears the document of an earlier Load, so none is left beside an empty ModulesFile.
      ModulesConfig = nullptr;
    } else {
      // The chain starts with the main file and the modules file, so an import leading back to
      // either is refused as well.
      std::vector<WideString> underWay{ServerFile};
      if (SameTextW(ModulesFile, ServerFile))
        throw Exception(u"The modules file " + ModulesFile + u" imports itself (" + ServerFile + u" > " + ModulesFile +
                        u")");
      underWay.push_back(ModulesFile);
      ModulesConfig = LoadConfigFile(ModulesFile);
      ImportModules(ModulesConfig.get(), ModulesConfig.get(), ServerFolder, underWay);
    }
    DataSourcesFile = (ConfigFileName(ImportHRef(ServerConfig.get(), u"/DataSources"), ServerFolder));
    if (DataSourcesFile.empty()) {
      DataSourcesFile = ServerFile;
      // Both fields now share one cursor object, not a copy, so a change made through one shows in
      // the other.
      DataSourcesConfig = ServerConfig;
    } else {
      DataSourcesConfig = LoadConfigFile(DataSourcesFile);
    }
  };
  AddFailureContext(work, [] { ReRaiseCurrentWithContext(u"TXMLServerConfiguration.Load"); });
}

bool TXMLServerConfiguration::PoolsDeclared() const {
  // Answers false before Load has run, and counts only Pool elements directly under the root, not
  // the Pool entries inside a Pools list.
  return ServerConfig && !ServerConfig->Select(u"/*/Pool")->GetEOF();
}
