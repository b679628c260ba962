// Services and queries files generated from the components of a module.
#include "modules/XMLAdm_Generate.h"

#include <unistd.h>

#include <atomic>

#include "app_server/DataComponents.h"
#include "app_server/XMLCollectionConfig.h"
#include "foundation/Errors.h"
#include "foundation/Files.h"
#include "foundation/Secrets.h"
#include "foundation/Trace.h"
#include "foundation/XMLCursor.h"
#include "modules/XMLAdm_Pages.h"
#include "modules/XMLAdm_Stats.h"
#include "platform/win/Paths.h"

namespace XMLAdm {

namespace {

const char16_t* const kDeclaration = u"<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

// Root is pasted in as markup, so it must be a valid element name; the callers pass fixed ones.
// The result stands on the root element, so callers can append to it directly.
TComPtr<IXMLCursor> NewDocument(const WideString& Root) {
  TComPtr<IXMLCursor> doc = MakeCom<TXMLCursor>();
  doc->LoadXML(WideString(kDeclaration) + u"<" + Root + u"/>");
  return doc->Select(u"/*");
}

// The first child element Name of Element, appended when there is none.
TComPtr<IXMLCursor> ChildElement(IXMLCursor* Element, const WideString& Name) {
  // A search without a match is recognised by GetEOF on the cursor, not by a null pointer.
  TComPtr<IXMLCursor> found = Element->Select(Name);
  return found->GetEOF() ? Element->AppendChild(Name, WideString()) : found;
}

// A scope not listed here, scPublic among them, is written as "Public".
WideString ScopeName(TXMLServiceScope Scope) {
  switch (Scope) {
    case scPrivate:
      return u"Private";
    case scProtected:
      return u"Protected";
    case scPublished:
      return u"Published";
    default:
      return u"Public";
  }
}

// File.ext -> File.xml; '' stays ''.
WideString WithXmlExtension(const WideString& FileName) {
  if (FileName.empty()) return {};
  // Dots and separators are searched together, so a dot in a folder name is not taken for an
  // extension: "list.gram" becomes "list.xml", while "a.b\list" finds the backslash last and
  // becomes "a.b\list.xml".
  const size_t dot = FileName.find_last_of(u".\\/");
  if (dot == WideString::npos || FileName[dot] != u'.') return FileName + u".xml";
  return FileName.substr(0, dot) + u".xml";
}

// A script file bound under Folder is written relative to it, as the
// definitions name their files.
WideString RelativeTo(const WideString& FileName, const WideString& Folder) {
  // A name no longer than the folder cannot lie under it. This also guarantees that the character
  // at Folder.size(), read below, exists.
  if (Folder.empty() || FileName.size() <= Folder.size()) return FileName;
  if (!SameTextW(FileName.substr(0, Folder.size()), Folder)) return FileName;
  const bool separated = Folder.back() == u'\\' || Folder.back() == u'/';
  if (separated) return FileName.substr(Folder.size());
  // The match must end at a separator: with folder "C:\app", "C:\app\x.js" gives "x.js", but
  // "C:\app2\x.js" is returned whole. A folder that already ends in a separator was dealt with one
  // line earlier.
  if (FileName[Folder.size()] != u'\\' && FileName[Folder.size()] != u'/') return FileName;
  return FileName.substr(Folder.size() + 1);
}

// Whether the security file has a group with that ID (or there is no
// security file): the groups the application read from it, compared as
// texts, never through a query built from the entry.
bool IsSecurityGroup(const WideString& Entry) {
  if (!XMLApplication) return true;
  TXMLApplication& app = *XMLApplication;
  // Held for both the document test and the walk through the groups, so the two belong to the same
  // reading of the security file.
  TLock lock(app.SecurityLock);
  if (!app.SecurityDoc) return true;
  for (const TSecurityGroup& group : app.SecurityGroups)
    if (group.ID == Entry) return true;
  return false;
}

// ---- the event properties of the component classes ----

struct TEventProperty {
  // The name goes into the file, while Event selects the component's handler and is the index into
  // the service's MethodBindings.
  const char16_t* Name;
  TXMLServiceEvent Event;
};

// The event properties in the order they are written.
const TEventProperty kComponentEvents[] = {
    {u"BeforeXMLService", TXMLServiceEvent::BeforeXMLService},
    {u"BeforeXMLGram", TXMLServiceEvent::BeforeXMLGram},
    {u"BeforeInstruction", TXMLServiceEvent::BeforeInstruction},
    {u"BeforeInternalInstruction", TXMLServiceEvent::BeforeInternalInstruction},
    {u"AfterInternalInstruction", TXMLServiceEvent::AfterInternalInstruction},
    {u"AfterInstruction", TXMLServiceEvent::AfterInstruction},
    {u"AfterXMLGram", TXMLServiceEvent::AfterXMLGram},
    {u"AfterXMLService", TXMLServiceEvent::AfterXMLService},
    {u"BeforeXSL", TXMLServiceEvent::BeforeXSL},
    {u"AfterXSL", TXMLServiceEvent::AfterXSL},
    {u"OnException", TXMLServiceEvent::OnException},
    {u"OnCompensate", TXMLServiceEvent::OnCompensate},
    {u"OnAbort", TXMLServiceEvent::OnAbort},
};

// The script events of a service, in the order they are written.
const TXMLServiceEvent kScriptEvents[] = {
    TXMLServiceEvent::BeforeXMLService, TXMLServiceEvent::BeforeXMLGram, TXMLServiceEvent::AfterXMLGram,
    TXMLServiceEvent::AfterXMLService,  TXMLServiceEvent::BeforeXSL,     TXMLServiceEvent::AfterXSL,
    TXMLServiceEvent::OnException,      TXMLServiceEvent::OnCompensate,  TXMLServiceEvent::OnAbort,
};

// A template because the handlers are members of the concrete class. The two XSL events end in the
// default branch; EventHandler answers or excludes them before it calls this.
template <class C>
TMethod ComponentHandler(C* Component, TXMLServiceEvent Event) {
  using E = TXMLServiceEvent;
  switch (Event) {
    case E::BeforeXMLService:
      return MethodOf(Component->BeforeXMLService);
    case E::BeforeXMLGram:
      return MethodOf(Component->BeforeXMLGram);
    case E::BeforeInstruction:
      return MethodOf(Component->BeforeInstruction);
    case E::BeforeInternalInstruction:
      return MethodOf(Component->BeforeInternalInstruction);
    case E::AfterInternalInstruction:
      return MethodOf(Component->AfterInternalInstruction);
    case E::AfterInstruction:
      return MethodOf(Component->AfterInstruction);
    case E::AfterXMLGram:
      return MethodOf(Component->AfterXMLGram);
    case E::AfterXMLService:
      return MethodOf(Component->AfterXMLService);
    case E::OnException:
      return MethodOf(Component->OnException);
    case E::OnCompensate:
      return MethodOf(Component->OnCompensate);
    case E::OnAbort:
      return MethodOf(Component->OnAbort);
    default:
      return {};
  }
}

// The handler of the component's event property; HasProperty tells whether
// the component's class publishes that property at all.
TMethod EventHandler(TCustomXMLComponent* Component, TXMLServiceEvent Event, bool& HasProperty) {
  const bool xsl = Event == TXMLServiceEvent::BeforeXSL || Event == TXMLServiceEvent::AfterXSL;
  // Stays true on all paths but the last. An empty handler together with true means that the
  // property exists but nothing is assigned, which WriteServiceEvents treats differently from a
  // property the class lacks.
  HasProperty = true;
  if (auto* c = dynamic_cast<TXMLComponent*>(Component)) {
    if (Event == TXMLServiceEvent::BeforeXSL) return MethodOf(c->BeforeXSL);
    if (Event == TXMLServiceEvent::AfterXSL) return MethodOf(c->AfterXSL);
    return ComponentHandler(c, Event);
  }
  // A WebForm is asked here only for the two XSL events and a BusinessService only for the others;
  // a combination that neither accepts falls through to HasProperty = false.
  if (auto* form = dynamic_cast<WebForm*>(Component); form && xsl)
    return Event == TXMLServiceEvent::BeforeXSL ? MethodOf(form->BeforeXSL) : MethodOf(form->AfterXSL);
  if (auto* b = dynamic_cast<BusinessService*>(Component); b && !xsl) return ComponentHandler(b, Event);
  HasProperty = false;
  return {};
}

// These bindings go into the module's element of the modules file, which may hold older ones. A
// handler that is not assigned gives an empty name, and WriteEventBinding then leaves the existing
// entry as it is.
void WriteModuleEvents(IXMLCursor* Element, TXMLModule* Module) {
  const std::pair<const char16_t*, TMethod> events[] = {
      {u"XMLModule.AfterDispatch", MethodOf(Module->OnAfterDispatch)},
      {u"XMLModule.BeforeDispatch", MethodOf(Module->OnBeforeDispatch)},
      {u"XMLModule.OnCreate", MethodOf(Module->OnCreate)},
      {u"XMLModule.OnDestroy", MethodOf(Module->OnDestroy)},
      {u"XMLModule.OnInitialize", MethodOf(Module->OnInitialize)},
  };
  for (const auto& [name, handler] : events)
    WriteEventBinding(Element, name, PublishedHandlerName(Module, handler), u"0", WideString());
  // The listener components of this build receive their events through
  // virtual operations of their class, not through event properties, so
  // they have no binding to write.
}

// Methods are written first with Script "0", then scripts with "1". Both go through
// WriteEventBinding, which finds an entry by its event name, so where the names agree the script
// replaces the method.
void WriteServiceEvents(IXMLCursor* Element, TCustomXMLComponent* Component) {
  TXMLService* service = Component->GetXMLService();
  for (const TEventProperty& property : kComponentEvents) {
    bool hasProperty = false;
    const TMethod handler = EventHandler(Component, property.Event, hasProperty);
    if (!hasProperty) continue;
    const WideString name = PublishedHandlerName(Component, handler);
    if (!name.empty()) {
      WriteEventBinding(Element, property.Name, name, u"0", WideString());
      continue;
    }
    // A method the module's definition bound by name stays bound.
    const TScriptEvent& bound = service->MethodBindings[size_t(property.Event)];
    if (!bound.MethodName.empty()) WriteEventBinding(Element, property.Name, bound.MethodName, u"0", bound.Module);
  }
  for (TXMLServiceEvent event : kScriptEvents) {
    const TScriptEvent& script = service->ScriptBindings[size_t(event)];
    // Events without a script have an empty MethodName, for which this call writes nothing.
    WriteEventBinding(Element, XMLServiceEventName(event), script.MethodName, u"1", script.Module, script.Language,
                      RelativeTo(script.FileName, service->XMLPath));
  }
}

// The service's element of the definitions the module loaded, or nil.
TComPtr<IXMLCursor> LoadedDefinition(TXMLModule* Module, const WideString& Name) {
  // A module may have loaded no definitions at all. The null result then tells BuildXMLServices
  // that there is nothing to carry over.
  TComPtr<IXMLCursor> root = Module->ServicesDoc ? Module->ServicesDoc->GetRootCursor() : nullptr;
  if (!root) return nullptr;
  for (TComPtr<IXMLCursor> e = root->Select(u"/*/XMLService"); !e->GetEOF(); e->Next())
    if (SameTextW(e->GetValue(u"Name"), Name)) return e->Select(u".");
  return nullptr;
}

// Serves for the main configuration file, which is only read. The modules file is loaded
// differently, because it is written back.
TComPtr<IXMLCursor> LoadDocument(const WideString& FileName) {
  TComPtr<IXMLCursor> doc = MakeCom<TXMLCursor>();
  doc->Load(FileName);
  return doc;
}

}  // namespace

// ---- staged files ----

TStagedFiles::~TStagedFiles() {
  // Removes the temporary files of a generation that ended early, whether a later Stage threw or a
  // rename in Commit failed. Entries marked Done have already been renamed to their target.
  for (const TEntry& entry : FEntries)
    if (!entry.Done) win::DeleteFile(entry.Temporary);
}

// Writes the document beside its target and leaves the target untouched until Commit.
void TStagedFiles::Stage(const WideString& Target, IXMLCursor* Document) {
  static std::atomic<uint64_t> counter{0};
  TEntry entry;
  entry.Target = Target;
  // Being in the target's folder, the file can simply be renamed into place. The process number
  // and the shared counter keep names apart between processes and between generations, as in
  // "Shop.Queries.xml.~412-7.tmp".
  entry.Temporary = Target + u".~" + IntToStrW(int64_t(getpid())) + u"-" + IntToStrW(int64_t(++counter)) + u".tmp";
  // What renaming would refuse is refused now, before anything is replaced.
  if (win::DirectoryExists(Target)) throw EInOutError(u"Cannot replace file " + Target);
  // Recorded before the file is saved, so that the destructor also removes a file left incomplete
  // when Save throws.
  FEntries.push_back(entry);
  // Written for people to read: what was added is indented like the rest.
  if (auto* cursor = dynamic_cast<TXMLCursor*>(Document))
    if (cursor->DOMDocument()) cursor->DOMDocument()->IndentAddedNodes();
  Document->Save(entry.Temporary);
}

// Replaces the targets in the order they were staged. When a rename fails, the files already
// replaced stay replaced, and the destructor deletes the remaining temporaries.
void TStagedFiles::Commit() {
  for (TEntry& entry : FEntries) {
    if (!win::MoveFile(entry.Temporary, entry.Target, true)) throw EInOutError(u"Cannot replace file " + entry.Target);
    entry.Done = true;
  }
}

// ---- the documents ----

TComPtr<IXMLCursor> ModuleElement(IXMLCursor* ModulesDocument, TXMLModule* Module) {
  // Finding the element may add one: a module not yet in the document gets a new entry under the
  // root with its name and path. The search accepts an XMLModule at any depth, and the first one
  // with exactly this name is used.
  const WideString name = Module->GetName();
  for (TComPtr<IXMLCursor> element = ModulesDocument->Select(u"//XMLModule"); !element->GetEOF(); element->Next())
    if (element->GetValue(u"Name") == name) return element->Select(u".");
  TComPtr<IXMLCursor> element = ModulesDocument->Select(u"/*")->AppendChild(u"XMLModule", WideString());
  element->AppendChild(u"Name", name);
  element->AppendChild(u"XMLPath", Module->GetXMLPath());
  return element;
}

WideString GetImportFileName(IXMLCursor* ModulesDocument, TXMLModule* Module, const WideString& Kind,
                             const WideString& ServerFolder) {
  // Besides returning the full path, this updates the modules document. For module "Shop" and Kind
  // "Queries" the Import gets HRef "Shop.Queries.xml" and NodePath "/Queries"; an Import that
  // already has this NodePath is reused, so repeated generations add no duplicates.
  TComPtr<IXMLCursor> element = ModuleElement(ModulesDocument, Module);
  const WideString nodePath = u"/" + Kind;
  TComPtr<IXMLCursor> import;
  for (TComPtr<IXMLCursor> i = element->Select(u"Import"); !i->GetEOF(); i->Next())
    if (i->GetValue(u"NodePath") == nodePath) {
      import = i->Select(u".");
      break;
    }
  if (!import) import = element->AppendChild(u"Import", WideString());
  const WideString shortName = Module->GetName() + u"." + Kind + u".xml";
  WideString fileName = PathCombine(ServerFolder, shortName);
  // The module's name becomes part of the path, so a name with "..\" in it could lead elsewhere.
  // Throwing here stops the generation before Commit, so no target is replaced.
  if (!win::InsideFolder(fileName, ServerFolder))
    throw Exception(u"The " + Kind + u" file of module " + Module->GetName() + u" would leave the server folder");
  import->SetValue(u"HRef", shortName);
  import->SetValue(u"NodePath", nodePath);
  return fileName;
}

void WriteEventBinding(IXMLCursor* Element, const WideString& EventName, const WideString& MethodName,
                       const WideString& Script, const WideString& Module, const WideString& Language,
                       const WideString& FileName) {
  // Must precede ChildElement, which would otherwise add an empty Events element to a component
  // without bindings.
  if (MethodName.empty()) return;
  TComPtr<IXMLCursor> events = ChildElement(Element, u"Events");
  TComPtr<IXMLCursor> event;
  for (TComPtr<IXMLCursor> e = events->Select(u"Event"); !e->GetEOF(); e->Next())
    if (e->GetValue(u"Name") == EventName) {
      // Selecting "." gives a separate cursor on this element, which remains usable after the
      // loop's own cursor is gone.
      event = e->Select(u".");
      break;
    }
  if (!event) {
    event = events->AppendChild(u"Event", WideString());
    event->AppendChild(u"Name", EventName);
  }
  event->SetValue(u"MethodName", MethodName);
  event->SetValue(u"Script", Script);
  // A module left from an earlier binding is cleared when the new one has none, but no empty
  // Module element is added where there was none before.
  if (!Module.empty()) event->SetValue(u"Module", Module);
  else if (!event->GetValue(u"Module").empty()) event->SetValue(u"Module", WideString());
  if (!Language.empty()) event->SetValue(u"Language", Language);
  if (!FileName.empty()) event->SetValue(u"FileName", FileName);
}

WideString PublishedHandlerName(TComponent* Component, const TMethod& Handler) {
  if (!Handler.Code) return {};
  // Handlers of a component are methods of its owner, the module; a module without an owner is
  // searched itself.
  TComponent* owner = Component->GetOwner() ? Component->GetOwner() : Component;
  const TPublishedMethod* found = owner->PublishedMethods().Find(Handler.Code->Name);
  // Finding the name is not enough: the entry must be the very method assigned. Another method
  // with the same name, or no entry at all, gives an empty text.
  return found == Handler.Code ? found->Name : WideString();
}

TComPtr<IXMLCursor> BuildXMLServices(TXMLModule* Module, bool Events) {
  TComPtr<IXMLCursor> root = NewDocument(u"XMLServices");
  for (int i = 0; i < Module->GetComponentCount(); ++i) {
    // Other kinds of component are passed over, and the services are written in the order of the
    // module's components.
    auto* component = dynamic_cast<TCustomXMLComponent*>(Module->GetComponent(i));
    if (!component) continue;
    TXMLService* service = component->GetXMLService();
    TComPtr<IXMLCursor> element = root->AppendChild(u"XMLService", WideString());
    element->AppendChild(u"Name", service->GetName());
    element->AppendChild(u"XSL", service->XSL);
    // Derived from the gram's name, but only for a service with a stylesheet: gram "list.gram"
    // gives "list.xml", and without XSL the element stays empty.
    element->AppendChild(u"XML", service->XSL.empty() ? WideString() : WithXmlExtension(service->XMLGram));
    element->AppendChild(u"NextAction", service->NextAction);
    element->AppendChild(u"ExceptionAction", service->ExceptionAction);
    element->AppendChild(u"DataSource", service->DataSource);
    element->AppendChild(u"Scope", ScopeName(component->GetScope()));
    element->AppendChild(u"XMLGram", service->XMLGram);
    TComPtr<IXMLCursor> params = element->AppendChild(u"InputParams", WideString());
    for (int p = 0; p < service->InputParams.Count(); ++p)
      if (!service->InputParams.Get(p).empty())
        params->AppendChild(u"Param", WideString())->AppendChild(u"Name", service->InputParams.Get(p));
    // What the module's loaded definition holds for the service beyond its
    // properties (the description's schema and answer parameters) stays.
    if (TComPtr<IXMLCursor> loaded = LoadedDefinition(Module, service->GetName()))
      for (const char16_t* kept : {u"XSD", u"OutputParams"}) element->AppendXMLCursor(loaded->Select(kept).get());
    // An action kept for administrators that was opened to everyone stays
    // open: an empty Security element says so.
    if (service->SecurityList.Count() > 0 || service->OpenedToEveryone()) {
      TComPtr<IXMLCursor> security = element->AppendChild(u"Security", WideString());
      for (int s = 0; s < service->SecurityList.Count(); ++s) {
        const WideString entry = service->SecurityList.Get(s);
        // An entry that is no known group is written as a user, so the two kinds, held in one list
        // in memory, are separate elements in the file.
        security->AppendChild(IsSecurityGroup(entry) ? u"Group" : u"User", entry);
      }
    }
    if (Events) WriteServiceEvents(element.get(), component);
  }
  return root;
}

TComPtr<IXMLCursor> BuildQueries(TXMLModule* Module) {
  TComPtr<IXMLCursor> root = NewDocument(u"Queries");
  for (int i = 0; i < Module->GetComponentCount(); ++i) {
    auto* component = dynamic_cast<TDacQueryComponent*>(Module->GetComponent(i));
    if (!component) continue;
    TDacQuery* query = component->Query();
    TComPtr<IXMLCursor> element = root->AppendChild(u"Query", WideString());
    element->AppendChild(u"Name", component->GetName());
    // A query not connected to a database gets an empty DataSource element.
    element->AppendChild(u"DataSource", query->Database() ? query->Database()->Name() : WideString());
    TComPtr<IXMLCursor> params = element->AppendChild(u"Params", WideString());
    // The query's own parameters are preferred, since they carry type and value. Only when it has
    // none are the declared types written instead, as name and type without a Value element.
    const int32_t count = query->ParamCount();
    if (count > 0) {
      for (int32_t p = 0; p < count; ++p) {
        TComPtr<IXMLCursor> param = params->AppendChild(u"Param", WideString());
        const WideString name = query->GetParamName(p);
        param->AppendChild(u"Name", name);
        param->AppendChild(u"Type", query->GetParamNoType(p));
        // The value is whatever the last request bound: a secret never
        // goes into a configuration file.
        const WideString value = query->GetParamNoAsString(p);
        // The Value element is written for a hidden name too, but empty, so the parameter itself
        // remains visible in the file.
        param->AppendChild(u"Value", IsSecretName(name, CurrentHiddenNames()) ? WideString() : value);
      }
    } else {
      // Each line holds a pair in the form Name=Type, so "ID=Integer" gives Name "ID" and Type
      // "Integer".
      TWideStrings& types = query->ParamTypes();
      for (int p = 0; p < types.Count(); ++p) {
        TComPtr<IXMLCursor> param = params->AppendChild(u"Param", WideString());
        param->AppendChild(u"Name", types.GetName(p));
        param->AppendChild(u"Type", types.GetValueFromIndex(p));
      }
    }
    WideString statement;
    TWideStrings& sql = query->SQL();
    // Every line ends in a line break, the last one included, so the statement keeps its layout in
    // the file.
    for (int l = 0; l < sql.Count(); ++l) statement += sql.Get(l) + u"\r\n";
    // As a CDATA section the SQL can hold "<" and "&" without escaping.
    element->SetCDataValue(u"Statement", statement);
  }
  return root;
}

// ---- a generation ----

TGeneration::TGeneration() {
  // Follows the configuration from the server folder to the main file, and from its Import for
  // "/XMLModules" to the modules file. A relative HRef is resolved against the server folder. The
  // modules document then stays in memory and collects the changes of all modules until Commit.
  TXMLApplication& app = Application();
  FServerFolder = app.GetServerFolder();
  const WideString mainFile = FindMainConfigurationFile(FServerFolder, app.ModuleFileName);
  TComPtr<IXMLCursor> main = LoadDocument(mainFile);
  const WideString href = TrimW(main->Select(u"/*")->GetValue(u"Import[NodePath='/XMLModules']/HRef"));
  if (href.empty()) throw Exception(u"The main configuration file " + mainFile + u" names no modules file");
  FModulesFile = ExpandPath(href, FServerFolder);
  // A file written by hand: its comments and layout stay as they are.
  TComPtr<TXMLCursor> modules = MakeCom<TXMLCursor>();
  modules->LoadKeepingLayout(FModulesFile);
  // LoadKeepingLayout is called on the concrete cursor class, so the document is loaded through a
  // local pointer and then kept as the interface.
  FModules = modules;
}

void TGeneration::WriteXMLServicesFile(TXMLModule* Module, bool Events) {
  // Comes first because it also ensures the module's element and Import exist. The module's own
  // events then go into the modules document, whereas those of its services go into the services
  // file.
  const WideString fileName = GetImportFileName(FModules.get(), Module, u"XMLServices", FServerFolder);
  if (Events) WriteModuleEvents(ModuleElement(FModules.get(), Module).get(), Module);
  FFiles.Stage(fileName, BuildXMLServices(Module, Events).get());
}

void TGeneration::WriteQueriesFile(TXMLModule* Module) {
  // Changes the modules document in memory and writes a temporary file; no target is replaced
  // before Commit.
  const WideString fileName = GetImportFileName(FModules.get(), Module, u"Queries", FServerFolder);
  FFiles.Stage(fileName, BuildQueries(Module).get());
}

void TGeneration::Commit() {
  // Staged last, and therefore renamed last: the modules file takes its new references only once
  // the files they name are in place.
  FFiles.Stage(FModulesFile, FModules.get());
  FFiles.Commit();
}

// ---- the actions ----

namespace {

// The modules are those of the pool's first collection; the pool's lock
// is held while they are read, so no operation frees that collection
// meanwhile.
TXMLModule* FindRequestModule(TXMLCollection* Collection, const WideString& Name) {
  TXMLModule* module = Collection ? Collection->FindModule(Name) : nullptr;
  if (module) return module;
  // Tells a component that exists but is no module from a name that is not found at all. A pool
  // without a collection ends in the second message.
  if (Collection && Collection->LookupComponent(Name)) throw Exception(u"Module " + Name + u" is not an XMLModule");
  throw Exception(u"Cannot find XMLModule " + Name);
}

// Services can include the queries as well when GenerateQueries is "1"; Queries leaves the
// services files alone.
enum class TWhat { Services, Queries };

// One module (Name not empty) or every module of the collection.
void Generate(TdmdXMLAdm& Adm, const WideString& Name, TWhat What) {
  const bool events = RequestValue(Adm, u"GenerateEvents") == u"1";
  const bool queries = What == TWhat::Queries || RequestValue(Adm, u"GenerateQueries") == u"1";
  // Declared before the module pointers and the generation, so it outlives both and holds the pool
  // until the files are committed.
  TPoolCollections collections(RequestPool(Adm));
  std::vector<TXMLModule*> modules;
  if (!Name.empty()) {
    modules.push_back(FindRequestModule(collections.First(), Name));
  } else if (TXMLCollection* collection = collections.First()) {
    for (int32_t i = 0; i < collection->GetModuleCount(); ++i)
      if (TXMLModule* module = collection->GetModuleNo(i)) modules.push_back(module);
  }
  // Created after the modules are resolved, so an unknown name throws before any configuration
  // file is read.
  TGeneration generation;
  for (TXMLModule* module : modules) {
    if (What == TWhat::Services) generation.WriteXMLServicesFile(module, events);
    if (queries) generation.WriteQueriesFile(module);
  }
  // Reached only when the files of all modules have been staged; an exception before this leaves
  // every target as it was.
  generation.Commit();
}

}  // namespace

void Tavrik_GenerateXMLServicesBeforeXMLGram(TdmdXMLAdm& Adm, IXMLGram*, IXMLCursor*, IXMLCursor*, bool&) {
  const WideString name = RequestValue(Adm, u"XMLModuleName");
  if (name.empty()) throw Exception(u"Blank XMLModuleName param");
  Generate(Adm, name, TWhat::Services);
  // Set only after a successful generation; the steps that follow find the module's name in the
  // request under XMLModule.
  SetRequestValue(Adm, u"XMLModule", name);
}

void Tavrik_GenerateAllXMLServicesBeforeXMLGram(TdmdXMLAdm& Adm, IXMLGram*, IXMLCursor*, IXMLCursor*, bool&) {
  // The empty name selects every module of the pool's first collection.
  Generate(Adm, WideString(), TWhat::Services);
}

void Tavrik_GenerateQueriesBeforeXMLGram(TdmdXMLAdm& Adm, IXMLGram*, IXMLCursor*, IXMLCursor*, bool&) {
  const WideString name = RequestValue(Adm, u"XMLModuleName");
  // A blank name ends this action quietly with nothing generated, where the services action
  // throws.
  if (name.empty()) return;
  Generate(Adm, name, TWhat::Queries);
  SetRequestValue(Adm, u"XMLModule", name);
}

void Tavrik_GenerateAllQueriesBeforeXMLGram(TdmdXMLAdm& Adm, IXMLGram*, IXMLCursor*, IXMLCursor*, bool&) {
  Generate(Adm, WideString(), TWhat::Queries);
}

}  // namespace XMLAdm
