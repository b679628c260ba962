/*
 * Compares configuration XML with lists of known element names, the declared pools and the files
 * on disk, and gathers each difference as a problem record. The public checks share CheckChildren
 * for unknown elements; the main configuration and the modules files also share CheckPools, and
 * file names found in modules and services XML go through FileSetting before they are looked up.
 * DeclaredPools yields the pool list, which CheckModulesFile takes as a parameter instead of
 * reading it. A modules file that is absent or does not load ends its own branch of the walk, not
 * the whole check.
 */
#include "app_server/XMLConfigCheck.h"

#include <algorithm>
#include <map>

#include "foundation/Files.h"
#include "foundation/SettingsTable.h"
#include "foundation/XMLCursor.h"
#include "platform/win/Paths.h"
#include "script_engine/XMLGramCheck.h"

namespace {

using TNames = std::vector<WideString>;

bool Has(const TNames& names, const WideString& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Answers empty text when NearMiss finds nothing, so a caller can append the result without a
// test. If NearMiss answers Trace and the marks are < and >, the text is " (did you mean
// <Trace>?)".
WideString Suggestion(const WideString& name, const TNames& known, const WideString& open, const WideString& close) {
  const WideString near = NearMiss(name, known);
  return near.empty() ? WideString() : u" (did you mean " + open + near + close + u"?)";
}

// Each child element of Element not in Known: "the element <X> is not a
// setting of " + Of.
void CheckChildren(IXMLCursor* Element, const TNames& Known, const WideString& Of, const WideString& FileName,
                   TConfigProblems& Problems) {
  // Looks at direct children alone; a nested level needs its own call with its own list, as
  // CheckServerConfiguration makes for each known parent.
  for (TComPtr<IXMLCursor> child = Element->Select(u"*"); !child->GetEOF(); child->Next()) {
    const WideString tag = child->GetName();
    // A name that IsElementName refuses is passed over without a problem, before the list is
    // consulted.
    if (!IsElementName(tag) || Has(Known, tag)) continue;
    Problems.push_back({FileName, CursorLine(child.get()),
                        u"the element <" + tag + u"> is not a setting of " + Of + Suggestion(tag, Known, u"<", u">")});
  }
}

// The root element of a document cursor (the cursor itself when it is on an element).
TComPtr<IXMLCursor> RootOf(IXMLCursor* Document) { return Document->Select(u"/*"); }

// A file named by configuration: relative names against Folder.
WideString FileSetting(const WideString& Name, const WideString& Folder) {
  // A blank setting comes back empty before name[0] is read, and callers take empty as "no file
  // named". Otherwise "\xml\a.xml" loses its first separator and is resolved against Folder, while
  // "\\host\share\a.xml" keeps both.
  WideString name = TrimW(Name);
  if (name.empty()) return name;
  // A leading separator is dropped, as the service does (a UNC name keeps it).
  if ((name[0] == u'\\' || name[0] == u'/') && !(name.size() >= 2 && (name[1] == u'\\' || name[1] == u'/')))
    name.erase(0, 1);
  return win::NormalizePath(ExpandPath(name, Folder));
}

// A name listed here without an entry in ServerChildElements is accepted together with whatever it
// contains: XSLCache and ModuleInitialization are such names. A new setting with children to be
// checked has to be added in both places.
const TNames kServerElements = {u"WebHost",   u"InitParams", u"Pool",        u"AsyncThread", u"Hooks",
                                u"Generator", u"Locale",     u"Trace",       u"XSLCache",    u"ModuleInitialization",
                                u"Import",    u"DataSource", u"HiddenParams"};

// Maps a top-level element to the child names it may have. The map is built on the first call, so
// WebHostElementNames runs then and not during static initialization.
const std::map<WideString, TNames>& ServerChildElements() {
  static const std::map<WideString, TNames> children = {
      {u"WebHost", WebHostElementNames()},
      {u"InitParams", {u"Param"}},
      {u"Pool", {u"Name", u"Collections", u"DispatchThread", u"ThreadsAffinity", u"ThreadsAffinityMask"}},
      {u"AsyncThread", {u"Enabled", u"Directory", u"ListFileName", u"DataSource", u"Table", u"Lease", u"PollInterval"}},
      {u"Hooks", {u"Hook"}},
      {u"Generator", {u"FileName", u"URLFormat", u"Counters", u"DataSource", u"MaxStep"}},
      {u"Locale",
       {u"DecimalSeparator", u"ThousandSeparator", u"DateSeparator", u"TimeSeparator", u"ShortDateFormat",
        u"LongDateFormat", u"ShortTimeFormat", u"LongTimeFormat"}},
      {u"Trace", {u"Directory", u"Levels", u"Buffered"}},
      {u"Import", {u"HRef", u"NodePath"}},
      {u"HiddenParams", {u"Name"}},
      {u"DataSource", {u"Name", u"Middleware", u"Params", u"Pools", u"ConnectionPool", u"Connected"}},
  };
  return children;
}

// An element missing from this list is reported for each module that uses it, so the list has to
// grow along with the settings a module accepts.
const TNames kModuleElements = {u"Name", u"XMLPath", u"Pools", u"Import", u"Events"};

// The children of an XMLService that something reads (the collection, the
// WSDL generator).
const TNames kServiceElements = {
    u"Name",     u"DataSource", u"Debug", u"ExceptionAction", u"InputParams", u"NextAction",
    u"Profiler", u"XMLGram",    u"XSL",   u"PreXSL",          u"Scope",       u"Security",
    u"Events",   u"XML",        u"XSD",   u"OutputParams",    u"Method"};

// The pools an element (a module, a data source) names that Pools does not
// hold and that are a near miss of one it holds, or, when the element
// names no declared pool and Serves, each of them.
void CheckPools(IXMLCursor* Element, const WideString& What, const TNames& Pools, bool Serves,
                const WideString& FileName, TConfigProblems& Problems) {
  // Undeclared names are held back with their lines, because whether to report them depends on
  // inPool, which is settled only after the last Name has been read.
  std::vector<std::pair<WideString, int32_t>> undeclared;
  bool inPool = false;
  for (TComPtr<IXMLCursor> pool = Element->Select(u"Pools/Pool/Name"); !pool->GetEOF(); pool->Next()) {
    const WideString name = TrimW(pool->GetValue(u"."));
    if (Has(Pools, name)) inPool = true;
    else undeclared.emplace_back(name, CursorLine(pool.get()));
  }
  for (const auto& [name, line] : undeclared) {
    const WideString near = NearMiss(name, Pools);
    // Without a near miss, an undeclared pool matters only if the element Serves and none of its
    // pools is declared. With User declared, a serving module naming User and Foo gets no problem
    // for Foo (unless Foo is a near miss); one naming Foo alone gets "it is created in no pool".
    if (near.empty() && (inPool || !Serves)) continue;
    Problems.push_back({FileName, line,
                        What + u" names the pool " + name + u", which the main configuration does not declare" +
                            (near.empty() ? WideString() : u" (did you mean " + near + u"?)") +
                            (inPool ? WideString() : u": it is created in no pool")});
  }
}

// Checks one modules file, then calls itself for each file imported at /XMLModules. UnderWay is
// the chain of files from the first one down to the current one, not a list of all files seen.
void CheckModules(const WideString& FileName, const WideString& ServerFolder, const TNames& Pools,
                  std::vector<WideString>& UnderWay, TConfigProblems& Problems) {
  // If A imports B and B imports A, the second visit to A stops here; without this the recursion
  // would not end. A file imported by two siblings is not on the chain the second time, so it is
  // checked again.
  for (const WideString& open : UnderWay)
    if (SameTextW(open, FileName)) return;  // the load reports the loop
  if (!win::FileExists(FileName)) {
    Problems.push_back({FileName, 0, u"the modules file does not exist"});
    return;
  }
  TComPtr<IXMLCursor> document = MakeCom<TXMLCursor>();
  try {
    document->Load(FileName);
  } catch (...) {
    return;  // the start fails with the reason
  }
  // Pushed only after the early returns above, so each push meets the pop at the end of the
  // function.
  UnderWay.push_back(FileName);
  TComPtr<IXMLCursor> root = RootOf(document.get());
  CheckChildren(root.get(), {u"XMLModule", u"Import"}, u"a modules file", FileName, Problems);
  for (TComPtr<IXMLCursor> module = root->Select(u"XMLModule"); !module->GetEOF(); module->Next()) {
    CheckChildren(module.get(), kModuleElements, u"an XMLModule", FileName, Problems);
    const WideString name = TrimW(module->GetValue(u"Name"));
    // A module serves when it imports at the node path /XMLServices; this is what makes belonging
    // to no declared pool worth reporting.
    const bool serves = !module->Select(u"Import[NodePath='/XMLServices']")->GetEOF();
    // A module with no Pools element skips the pool check altogether, so naming no pools is not a
    // problem in itself.
    if (!module->Select(u"Pools")->GetEOF())
      CheckPools(module.get(), u"the module " + name, Pools, serves, FileName, Problems);
    for (TComPtr<IXMLCursor> import = module->Select(u"Import[NodePath='/XMLServices']/HRef"); !import->GetEOF();
         import->Next()) {
      const WideString services = FileSetting(import->GetValue(u"."), ServerFolder);
      if (!services.empty() && !win::FileExists(services))
        Problems.push_back(
            {FileName, CursorLine(import.get()),
             u"the module " + name + u" imports the services file " + ShownPath(services) + u", which does not exist"});
    }
  }
  for (TComPtr<IXMLCursor> import = root->Select(u"Import[NodePath='/XMLModules']/HRef"); !import->GetEOF();
       import->Next()) {
    // Nested imports resolve against ServerFolder too, not against the folder of the file that
    // imports them, so the same HRef means the same file at any depth.
    const WideString file = FileSetting(import->GetValue(u"."), ServerFolder);
    if (!file.empty()) CheckModules(file, ServerFolder, Pools, UnderWay, Problems);
  }
  UnderWay.pop_back();
}

}  // namespace

std::vector<WideString> DeclaredPools(IXMLCursor* ServerConfig) {
  TNames pools;
  // The path starts at the document root, so the cursor may stand on the document or on its root
  // element.
  if (ServerConfig)
    for (TComPtr<IXMLCursor> pool = ServerConfig->Select(u"/*/Pool/Name"); !pool->GetEOF(); pool->Next())
      pools.push_back(TrimW(pool->GetValue(u".")));
  // The default names apply when the configuration is null or holds no Pool name. A single
  // declared pool replaces all three rather than adding to them.
  if (pools.empty()) pools = {u"User", u"Async", u"TavrikAdm"};
  return pools;
}

TConfigProblems CheckServerConfiguration(IXMLCursor* Root, const WideString& FileName) {
  TConfigProblems problems;
  if (!Root) return problems;
  TComPtr<IXMLCursor> root = RootOf(Root);
  if (root->GetEOF()) return problems;
  CheckChildren(root.get(), kServerElements, u"the main configuration", FileName, problems);
  // An element that occurs several times is checked at each occurrence, and the parent's own name
  // becomes the "setting of" part of the message.
  for (const auto& [parent, known] : ServerChildElements())
    for (TComPtr<IXMLCursor> element = root->Select(parent); !element->GetEOF(); element->Next())
      CheckChildren(element.get(), known, parent, FileName, problems);
  const TNames pools = DeclaredPools(Root);
  // Serves is false for a data source, so an undeclared pool is reported here only when it is a
  // near miss of a declared one.
  for (TComPtr<IXMLCursor> source = root->Select(u"DataSource[Pools]"); !source->GetEOF(); source->Next())
    CheckPools(source.get(), u"the data source " + TrimW(source->GetValue(u"Name")), pools, false, FileName, problems);
  // The passes above go by kind of check and by element name, so their problems come out of file
  // order; sorting puts them back in line order.
  std::sort(problems.begin(), problems.end(),
            [](const TConfigProblem& a, const TConfigProblem& b) { return a.Line < b.Line; });
  return problems;
}

TConfigProblems CheckModulesFile(const WideString& FileName, const WideString& ServerFolder,
                                 const std::vector<WideString>& Pools) {
  TConfigProblems problems;
  std::vector<WideString> underWay;
  if (!FileName.empty()) CheckModules(FileName, ServerFolder, Pools, underWay, problems);
  return problems;
}

TConfigProblem MissingFileProblem(const WideString& FileName, int32_t Line, const WideString& Service,
                                  const WideString& What, const WideString& Missing) {
  return {FileName, Line,
          u"the service " + Service + u" names the " + What + u" " + ShownPath(Missing) + u", which does not exist",
          true};
}

TConfigProblems CheckServicesDocument(IXMLCursor* Services, const WideString& FileName, const WideString& BaseFolder) {
  // Problems of the scripts are collected apart and appended last, so those of the services file
  // stay together at the front.
  TConfigProblems problems, scripts;
  std::vector<WideString> checked;  // the scripts, each checked once
  if (!Services) return problems;
  TComPtr<IXMLCursor> root = RootOf(Services);
  if (!root->GetEOF()) CheckChildren(root.get(), {u"XMLService"}, u"a services file", FileName, problems);
  // Moves the caller's own cursor, which must be a selection of XMLService elements; the root was
  // selected separately so that its check does not disturb this position.
  for (Services->First(); !Services->GetEOF(); Services->Next()) {
    CheckChildren(Services, kServiceElements, u"an XMLService", FileName, problems);
    const WideString name = Services->GetValue(u"Name");
    // The files a service names; one whose name holds a variable is
    // chosen at run time.
    for (const WideString& setting : {WideString(u"XMLGram"), WideString(u"XSL"), WideString(u"PreXSL")}) {
      TComPtr<IXMLCursor> element = Services->Select(setting);
      if (element->GetEOF()) continue;
      const WideString value = element->GetValue(u".");
      if (value.find(u'{') != WideString::npos) continue;
      const WideString file = FileSetting(value, BaseFolder);
      if (file.empty()) continue;
      const bool script = setting == u"XMLGram";
      if (!win::FileExists(file)) {
        problems.push_back(
            MissingFileProblem(FileName, CursorLine(element.get()), name, script ? u"script" : u"stylesheet", file));
      } else if (script && std::find(checked.begin(), checked.end(), UpperW(file)) == checked.end()) {
        checked.push_back(UpperW(file));
        for (TConfigProblem& problem : CheckGramFile(file)) scripts.push_back(std::move(problem));
      }
    }
  }
  // Puts the caller's cursor back on the first service, since the loop left it at the end.
  Services->First();
  problems.insert(problems.end(), scripts.begin(), scripts.end());
  return problems;
}
