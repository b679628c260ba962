// The profile module (see XMLProfileWM.h).
#include "modules/XMLProfileWM.h"

#include <algorithm>

#include "app_server/XMLApp.h"
#include "app_server/XMLAppSecurity.h"
#include "foundation/Errors.h"
#include "foundation/Files.h"
#include "foundation/ServerNames.h"
#include "foundation/Trace.h"
#include "foundation/XMLCursor.h"
#include "foundation/XSLProc.h"
#include "platform/win/Paths.h"
#include "script_engine/XMLFileAccess.h"
#include "script_engine/XMLGramSupport.h"

namespace {

constexpr std::u16string_view kSource = u"TXMLProfileWM";
constexpr std::u16string_view kAuthenticationRequired = names::kAUTHENTIFICATION_REQUIRED;

WideString RootDir() { return XMLApplication ? XMLApplication->RootDir : WideString(); }

// The master profile of the application (its context's Tavrik_ProfileName).
WideString ApplicationMasterName() {
  return XMLApplication && XMLApplication->Context ? XMLApplication->Context->GetValue(names::kProfileName)
                                                   : WideString();
}

// The separator is added just when the root is not blank, so without an application "Profiles.xml"
// stays a relative name instead of pointing at the root of the drive.
WideString InRoot(const WideString& name) {
  WideString root = RootDir();
  if (!root.empty() && root.back() != u'\\' && root.back() != u'/') root += u'\\';
  return root + name;
}

WideString WithBackslash(const WideString& folder) {
  if (!folder.empty() && (folder.back() == u'\\' || folder.back() == u'/')) return folder;
  return folder + u"\\";
}

// A user id that names a file of the profile folder and nothing else.
bool IsPlainFileName(const WideString& name) {
  // Two dots are refused anywhere in the id, so "a..b" names no file either, although it could not
  // leave the folder.
  if (name.empty() || name == u"." || name == u".." || name.find(u"..") != WideString::npos) return false;
  // Both slashes and the colon are refused because Windows reads them as a path, a drive or a file
  // stream.
  return std::none_of(name.begin(), name.end(),
                      [](char16_t c) { return c < 0x20 || c == u'\\' || c == u'/' || c == u':'; });
}

// A name an element may have (the catalogue's permission values become elements).
bool IsElementName(const WideString& name) {
  if (name.empty()) return false;
  auto letter = [](char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c == u'_'; };
  if (!letter(name[0])) return false;
  return std::all_of(name.begin(), name.end(),
                     [&](char16_t c) { return letter(c) || (c >= u'0' && c <= u'9') || c == u'-' || c == u'.'; });
}

// The 7 must stay the length of names::kPrefix, since the comparison is with exactly that many
// characters; case is ignored.
bool HasFrameworkName(const WideString& name) {
  return name.size() >= 7 && SameTextW(std::u16string_view(name).substr(0, 7), names::kPrefix);
}

// The root element is the same one InitProfileFromApplicationMaster gives to an empty profile
// document of the request.
TComPtr<IXMLCursor> NewProfileDocument() {
  TComPtr<IXMLCursor> doc(new TXMLCursor());
  doc->LoadXML(u"<Tavrik_Profile/>");
  return doc;
}

// Gives the groups of the catalogue their counts of items by permission and
// the audience that sees them.
void AnnotateGroups(IXMLCursor* catalogue) {
  // For each group all items are walked again. A group "Print" named by two Public items and one
  // System item ends with Deprecated 0, Public 2, System 1 and Display "Everyone".
  for (TComPtr<IXMLCursor> group = catalogue->Select(u"Groups/Group"); !group->GetEOF(); group->Next()) {
    TComPtr<IXMLCursor> g = group->Select(u".");
    // The zeros must be there before counting: the Display choice below compares with "0", so a
    // missing value would read as a group that has items.
    for (const char16_t* name : {u"Deprecated", u"Public", u"System"}) g->SetValue(name, u"0");
    const WideString groupName = g->GetValue(u"Name");
    for (TComPtr<IXMLCursor> item = catalogue->Select(u"ProfileItem"); !item->GetEOF(); item->Next()) {
      bool member = false;
      // The walk stops at the first match, so an item that lists the same group twice is counted
      // once.
      for (TComPtr<IXMLCursor> in = item->Select(u"Groups/Group"); !in->GetEOF() && !member; in->Next())
        member = in->GetValue(u"Name") == groupName;
      if (!member) continue;
      WideString permission = TrimW(item->GetValue(u"Permissions"));
      // An item without a permission counts as System, which agrees with IsWritableItem, where a
      // blank permission is not Public.
      if (permission.empty()) permission = u"System";
      // The permission becomes the name of the counting element, so a value such as "Read only",
      // with its blank, is left out of the counts.
      if (!IsElementName(permission)) continue;
      int64_t count = 0;
      TryStrToInt64W(g->GetValue(permission), count);
      g->SetValue(permission, IntToStrW(count + 1));
    }
    // The widest audience wins: one Public item is enough for "Everyone", whatever else the group
    // holds, and a group with none of the three kinds gets "None".
    const WideString display = g->GetValue(u"Public") != u"0"       ? u"Everyone"
                               : g->GetValue(u"System") != u"0"     ? u"Administrators"
                               : g->GetValue(u"Deprecated") != u"0" ? u"Supervisors"
                                                                    : u"None";
    g->SetValue(u"Display", display);
  }
}

}  // namespace

// A plain text search, not a parse of the stylesheet. With the prefix "Profile/", the text
// "Profile/Color' or Profile/Size-1" gives Color and Size; a prefix inside a longer word, as in
// "MyProfile/Color", counts too. Names is added to and not cleared, so a caller can gather over
// several texts.
void CollectProfileReferences(std::vector<WideString>& Names, const WideString& Text, const WideString& Prefix) {
  // An empty prefix is found at every position, and at a stop character the position would no
  // longer advance, so the loop would not end.
  if (Prefix.empty()) return;
  size_t at = 0;
  while ((at = Text.find(Prefix, at)) != WideString::npos) {
    const size_t start = at + Prefix.size();
    size_t end = Text.find_first_of(u" \"'),-}", start);
    if (end == WideString::npos) end = Text.size();
    const WideString name = Text.substr(start, end - start);
    // Two adjoining stops, as in "Profile/'", give an empty name, which is dropped here along with
    // repeats.
    if (!name.empty() && std::find(Names.begin(), Names.end(), name) == Names.end()) Names.push_back(name);
    at = end;
  }
}

// ---- the stored form ------------------------------------------------------------------------

TXMLProfileWM::TXMLProfileWM(TComponent* Owner) : TXMLModule(Owner) {
  // This is a first value; CheckProfileItemsFile works the path out again as soon as the
  // application's root is known.
  ProfileItemsFileName = InRoot(u"ProfileItems.xml");
  // These are the same six handlers that ReadStoredForm binds to its components, so keep the two
  // lists in step when adding an action.
  PublishMethod(names::kFormProfileAfterXMLGram, &TXMLProfileWM::Tavrik_FormProfileAfterXMLGram);
  PublishMethod(names::kUpdateProfileAfterXMLGram, &TXMLProfileWM::Tavrik_UpdateProfileAfterXMLGram);
  PublishMethod(names::kRestoreProfileAfterXMLGram, &TXMLProfileWM::Tavrik_RestoreProfileAfterXMLGram);
  PublishMethod(names::kGenerateProfilesAfterXMLGram, &TXMLProfileWM::Tavrik_GenerateProfilesAfterXMLGram);
  PublishMethod(names::kUpdateProfileValueAfterXMLGram, &TXMLProfileWM::Tavrik_UpdateProfileValueAfterXMLGram);
  PublishMethod(names::kFormProfileXMLServiceAfterXMLGram, &TXMLProfileWM::Tavrik_FormProfileXMLServiceAfterXMLGram);
}

// Builds the public actions from a table in code. A null entry leaves that property of the
// component unset; updating and restoring name the form action as their next one, so the changed
// profile is shown afterwards.
bool TXMLProfileWM::ReadStoredForm() {
  using THandler = void (TXMLProfileWM::*)(TObject*, IXMLGram*, IXMLCursor*, IXMLCursor*);
  struct TRow {
    const char16_t* Name;
    const char16_t* XSL;
    const char16_t* XMLGram;
    const char16_t* NextAction;
    THandler Handler;
  };
  static const TRow kActions[] = {
      {names::kFormProfile, names::kFormProfileXsl, names::kFormProfileXmlgram, nullptr,
       &TXMLProfileWM::Tavrik_FormProfileAfterXMLGram},
      {names::kUpdateProfile, nullptr, nullptr, names::kFormProfile, &TXMLProfileWM::Tavrik_UpdateProfileAfterXMLGram},
      {names::kRestoreProfile, nullptr, nullptr, names::kFormProfile,
       &TXMLProfileWM::Tavrik_RestoreProfileAfterXMLGram},
      {names::kGenerateProfiles, nullptr, nullptr, nullptr, &TXMLProfileWM::Tavrik_GenerateProfilesAfterXMLGram},
      {names::kUpdateProfileValue, nullptr, nullptr, nullptr, &TXMLProfileWM::Tavrik_UpdateProfileValueAfterXMLGram},
      {names::kFormProfileXMLService, names::kFormProfileXMLServiceXsl, names::kFormProfileXMLServiceXmlgram, nullptr,
       &TXMLProfileWM::Tavrik_FormProfileXMLServiceAfterXMLGram},
  };
  for (const TRow& row : kActions) {
    auto* component = new TXMLComponent(this);
    component->SetName(row.Name);
    component->SetScope(scPublic);
    if (row.XSL) component->SetXSL(row.XSL);
    if (row.XMLGram) component->SetXMLGram(row.XMLGram);
    if (row.NextAction) component->SetNextAction(row.NextAction);
    // The closure holds a bare pointer to the module, so a component must not run its handler
    // after the module is destroyed.
    component->AfterXMLGram = [this, handler = row.Handler](TObject* s, IXMLGram* g, IXMLCursor* i, IXMLCursor* o) {
      (this->*handler)(s, g, i, o);
    };
  }
  return true;
}

// ---- helpers --------------------------------------------------------------------------------

TComPtr<IXMLRequest2> TXMLProfileWM::Request() {
  TComPtr<IXMLRequest> request = GetXMLRequest();
  if (!request) throw Exception(u"TXMLProfileWM - no current request");
  return request.As<IXMLRequest2>();
}

// Reads through ServerContextValue, not GetValue, since the id chooses which file is opened. A
// blank result is not an error yet: GetProfileFileName turns it into the authentication error.
WideString TXMLProfileWM::AuthenticatedUserID() {
  TComPtr<IXMLContext> context = Request()->GetContext();
  if (ServerContextValue(context.get(), names::kAuthenticated) != u"1") return WideString();
  WideString id = ServerContextValue(context.get(), names::kUserID);
  // USER_PSN stands in when the request is authenticated but its user id is blank.
  if (id.empty()) id = ServerContextValue(context.get(), u"USER_PSN");
  return id;
}

// With CheckFileAge off and a catalogue loaded, age stays equal to ProfileItemsAge and the file is
// not looked at again. With it on, each call compares the file's age and reloads on a difference,
// older or newer.
void TXMLProfileWM::CheckProfileItemsFile() {
  // A file name set from outside lasts just while the root is blank; otherwise it is replaced on
  // each call.
  if (ProfileItemsFileName.empty() || !RootDir().empty()) ProfileItemsFileName = InRoot(u"ProfileItems.xml");
  int64_t age = ProfileItemsAge;
  if (CheckFileAge || ProfileItemsAge == 0) {
    age = GetFileAge(ProfileItemsFileName);
    if (age < 0)
      Request()->RaiseError(u"ERR_FILE_NOT_FOUND",
                            u"TXMLProfileWM.CheckProfileItemsFile - File not found: ProfileItems.xml");
  }
  // The second test matters for the first call, when no catalogue is held whatever the age says.
  if (age == ProfileItemsAge && ProfileItemsFile) return;
  // The new catalogue is loaded and annotated in a local and stored last, with its age after it.
  // If loading fails, the earlier catalogue and age stay, and the next call tries again.
  TComPtr<IXMLCursor> catalogue(new TXMLCursor());
  catalogue->Load(ProfileItemsFileName);
  AnnotateGroups(catalogue.get());
  ProfileItemsFile = catalogue;
  ProfileItemsAge = age;
}

WideString TXMLProfileWM::GetProfileFileName(const WideString& UserID) {
  TComPtr<IXMLRequest2> request = Request();
  if (TrimW(UserID).empty() || !IsPlainFileName(UserID))
    request->RaiseError(WideString(kAuthenticationRequired), u"TXMLProfileWM.GetProfileFileName");
  const WideString folder = XMLApplication ? XMLApplication->ProfileFolder(request->GetContext().get()) : WideString();
  // Needed before WithBackslash, which would turn an empty folder into "\" and so into the root of
  // the drive.
  if (TrimW(folder).empty())
    request->RaiseError(u"ERR_FILE_NOT_FOUND", u"TXMLProfileWM.GetProfileFileName - Tavrik_ProfileDir is blank");
  WideString file = WithBackslash(folder) + UserID + u".xml";
  // Tests the composed path itself, so what the name check lets through must still lie within the
  // folder.
  if (!win::InsideFolder(file, folder))
    request->RaiseError(WideString(kAuthenticationRequired), u"TXMLProfileWM.GetProfileFileName");
  return file;
}

// Profiles.xml is read on each call, so a changed master takes effect without a restart. The name
// is compared exactly, with case, and the first match is taken.
void TXMLProfileWM::InitProfileFromMaster(IXMLCursor* Doc, const WideString& ProfileName) {
  TComPtr<IXMLRequest2> request = Request();
  TComPtr<IXMLCursor> masters(new TXMLCursor());
  masters->Load(InRoot(u"Profiles.xml"));
  TComPtr<IXMLCursor> master;
  for (TComPtr<IXMLCursor> p = masters->Select(names::kProfile); !p->GetEOF(); p->Next()) {
    if (ProfileName.empty() || p->GetValue(names::kProfileName) == ProfileName) {
      // A cursor of its own keeps the found profile usable after the loop's cursor is gone.
      master = p->Select(u".");
      break;
    }
  }
  // The lines below use master without a test and so depend on RaiseError throwing.
  if (!master) request->RaiseError(names::kPROFILE_NOT_FOUND, u"TXMLProfileWM.InitProfileFromMaster - " + ProfileName);
  for (TComPtr<IXMLCursor> item = master->Select(u"*"); !item->GetEOF(); item->Next()) {
    // Text between the elements is no item and has no name a value could be set under.
    if (item->GetName() == u"#text") continue;
    SetProfileValue(Doc, item->GetName(), item->GetValue(u"."));
  }
}

void TXMLProfileWM::SetProfileValue(IXMLCursor* Doc, const WideString& Name, const WideString& Value) {
  TComPtr<IXMLRequest2> request = Request();
  // The context takes the value under the bare item name, so the rest of this request already
  // works with the new setting.
  request->GetContext()->SetValue(Name, Value);
  // The request's profile document can be Doc itself, as after InitProfileFromApplicationMaster,
  // and is then written once, below. An empty one is passed over, which is why that method gives
  // it a root first.
  if (TComPtr<IXMLCursor> profile = request->GetProfileDoc();
      profile && profile.get() != Doc && !gram::IsEmptyDocument(profile.get()))
    profile->SetValue(Name, Value);
  if (Doc) Doc->SetValue(Name, Value);
}

// The two paths differ in effect: loading changes nothing but the returned document, while
// building also puts the master's values into the request. Neither saves; that is left to the
// caller.
TComPtr<IXMLCursor> TXMLProfileWM::LoadOrBuildProfile(const WideString& File) {
  if (win::FileExists(File)) {
    TComPtr<IXMLCursor> doc(new TXMLCursor());
    doc->Load(File);
    return doc;
  }
  TComPtr<IXMLCursor> doc = NewProfileDocument();
  InitProfileFromApplicationMaster(doc.get());
  return doc;
}

void TXMLProfileWM::InitProfileFromApplicationMaster(IXMLCursor* Doc) {
  TComPtr<IXMLRequest2> request = Request();
  TComPtr<IXMLCursor> profile = request->GetProfileDoc();
  // Must come before the copying, since SetProfileValue skips an empty document and the request
  // would miss the master's values.
  if (profile && gram::IsEmptyDocument(profile.get())) profile->LoadXML(u"<Tavrik_Profile/>");
  if (!profile) request->SetProfileDoc(Doc);
  InitProfileFromMaster(Doc, ApplicationMasterName());
}

void TXMLProfileWM::SaveProfile(IXMLCursor* Doc, const WideString& File) {
  const size_t slash = File.find_last_of(u"\\/");
  // The folder is made at the first save. For "D:\p\joe.xml" the part up to and with the last
  // separator, "D:\p\", is passed on.
  if (slash != WideString::npos) win::ForceDirectories(File.substr(0, slash + 1));
  gram::WriteFileReplacing(File, [&](const WideString& temporary) { Doc->Save(temporary); });
}

bool TXMLProfileWM::IsWritableItem(const WideString& Name) {
  // Must stand before the prefix test, which would refuse the language as a framework name.
  if (Name == names::kLanguage) return true;
  // An accepted name becomes an element of the profile document, so it has to be a valid element
  // name as well.
  if (HasFrameworkName(Name) || !IsElementName(Name)) return false;
  CheckProfileItemsFile();
  // The first item with exactly this name decides, and later duplicates are not looked at. Case
  // counts in the name but not in the word Public.
  for (TComPtr<IXMLCursor> item = ProfileItemsFile->Select(u"ProfileItem"); !item->GetEOF(); item->Next())
    if (item->GetValue(u"Name") == Name) return SameTextW(TrimW(item->GetValue(u"Permissions")), u"Public");
  return false;
}

// ---- handlers -------------------------------------------------------------------------------

void TXMLProfileWM::Tavrik_FormProfileAfterXMLGram(TObject*, IXMLGram*, IXMLCursor*, IXMLCursor* OutputDoc) {
  // The catalogue goes into the output before the user is looked up, because the form needs both
  // the possible items and the user's values.
  CheckProfileItemsFile();
  if (OutputDoc) OutputDoc->AppendXMLCursor(ProfileItemsFile.get());
  const WideString file = GetProfileFileName(AuthenticatedUserID());
  TComPtr<IXMLRequest2> request = Request();
  // A first visit creates the file from the application's master profile. Building it also fills
  // the request's profile document, so the loading in the other branch is not needed here.
  if (!win::FileExists(file)) {
    TComPtr<IXMLCursor> doc = LoadOrBuildProfile(file);
    SaveProfile(doc.get(), file);
  } else if (TComPtr<IXMLCursor> profile = request->GetProfileDoc(); !profile || gram::IsEmptyDocument(profile.get())) {
    // The form shows the user's values.
    TComPtr<IXMLCursor> doc(new TXMLCursor());
    doc->Load(file);
    request->SetProfileDoc(doc.get());
  }
  // Leaves the path of the user's file in the context for the later steps of the request.
  request->GetContext()->SetValue(u"ProfileFile", file);
}

void TXMLProfileWM::Tavrik_UpdateProfileAfterXMLGram(TObject*, IXMLGram*, IXMLCursor*, IXMLCursor* OutputDoc) {
  CheckProfileItemsFile();
  if (OutputDoc) OutputDoc->AppendXMLCursor(ProfileItemsFile.get());
  TComPtr<IXMLRequest2> request = Request();
  TComPtr<IXMLContext> context = request->GetContext();
  const WideString file = GetProfileFileName(AuthenticatedUserID());
  // Every item is checked before any is written.
  constexpr std::u16string_view kPrefix = u"Profile.";
  std::vector<std::pair<WideString, WideString>> items;
  // Collecting ends before LoadOrBuildProfile runs, as building a new profile sets context values
  // and would change the list being walked by index.
  for (int32_t i = 0; i < context->GetCount(); ++i) {
    const WideString name = context->GetName(i);
    // "Profile.Color" passes and gives the item Color, while "Profile." alone is too short and is
    // skipped without an error.
    if (name.size() <= kPrefix.size() || !SameTextW(std::u16string_view(name).substr(0, kPrefix.size()), kPrefix))
      continue;
    const WideString item = name.substr(kPrefix.size());
    // The prefix is tested apart because IsWritableItem lets the language through; here the
    // language is taken from its own context value further down.
    if (HasFrameworkName(item) || !IsWritableItem(item))
      request->RaiseError(u"ERR_PROFILE_ITEM_REFUSED",
                          u"TXMLProfileWM.Tavrik_UpdateProfileAfterXMLGram - not a public profile item: " + item);
    items.emplace_back(item, context->GetValue(name));
  }
  // Without a file the master's values come first and the user's items are laid over them, so the
  // new file is complete.
  TComPtr<IXMLCursor> doc = LoadOrBuildProfile(file);
  for (const auto& [item, value] : items) SetProfileValue(doc.get(), item, value);
  const WideString language = context->GetValue(names::kLanguage);
  // SetProfileValue is not used because the value was just read from the context; what remains is
  // the document and the request's own profile.
  doc->SetValue(names::kLanguage, language);
  if (TComPtr<IXMLCursor> profile = request->GetProfileDoc();
      profile && profile.get() != doc.get() && !gram::IsEmptyDocument(profile.get()))
    profile->SetValue(names::kLanguage, language);
  SaveProfile(doc.get(), file);
}

void TXMLProfileWM::Tavrik_RestoreProfileAfterXMLGram(TObject*, IXMLGram*, IXMLCursor*, IXMLCursor*) {
  TComPtr<IXMLRequest2> request = Request();
  const WideString file = GetProfileFileName(AuthenticatedUserID());
  TComPtr<IXMLCursor> doc;
  // An existing file is the starting point, so restoring overwrites the items the master has and
  // keeps those it does not name.
  if (win::FileExists(file)) {
    doc = TComPtr<IXMLCursor>(new TXMLCursor());
    doc->Load(file);
  } else {
    doc = NewProfileDocument();
  }
  // Only the server names the master profile (the client cannot set Tavrik_ProfileName).
  const WideString name = ServerContextValue(request->GetContext().get(), names::kProfileName);
  // A master named for this request goes before the application's own.
  if (!TrimW(name).empty()) {
    InitProfileFromMaster(doc.get(), name);
  } else {
    InitProfileFromApplicationMaster(doc.get());
  }
  SaveProfile(doc.get(), file);
}

// Changes a single item. Unlike the full update, it does not create a file: a user who has none
// yet is left without one, and neither the context nor a document is touched.
void TXMLProfileWM::Tavrik_UpdateProfileValueAfterXMLGram(TObject*, IXMLGram*, IXMLCursor*, IXMLCursor*) {
  TComPtr<IXMLRequest2> request = Request();
  TComPtr<IXMLContext> context = request->GetContext();
  // In this action ProfileName holds the name of the item to change, not that of a master profile.
  const WideString name = context->GetValue(u"ProfileName");
  if (TrimW(name).empty()) return;
  if (!IsWritableItem(name))
    request->RaiseError(u"ERR_PROFILE_ITEM_REFUSED",
                        u"TXMLProfileWM.Tavrik_UpdateProfileValueAfterXMLGram - not a public profile item: " + name);
  const WideString file = GetProfileFileName(AuthenticatedUserID());
  if (!win::FileExists(file)) return;
  TComPtr<IXMLCursor> doc(new TXMLCursor());
  doc->Load(file);
  SetProfileValue(doc.get(), name, context->GetValue(u"ProfileValue"));
  SaveProfile(doc.get(), file);
}

void TXMLProfileWM::Tavrik_GenerateProfilesAfterXMLGram(TObject*, IXMLGram*, IXMLCursor*, IXMLCursor*) {
  TComPtr<IXMLRequest2> request = Request();
  // Comes first, so that a caller who is no supervisor is stopped before the security file is
  // consulted or a profile is written.
  request->CheckSupervisor();
  if (!XMLApplication) return;
  std::vector<WideString> ids;
  XMLApplication->CheckSecurityFile();
  {
    // The ids are copied under the lock and the files are written after it is released, so other
    // users of the security document do not wait for the disk.
    TLock lock(XMLApplication->SecurityLock);
    if (IXMLCursor* security = XMLApplication->SecurityDoc.get())
      for (TComPtr<IXMLCursor> user = security->Select(u"Users/User"); !user->GetEOF(); user->Next())
        ids.push_back(TrimW(user->GetValue(u"ID")));
  }
  // The language of the supervisor's request goes into each profile handled below, including those
  // that already exist.
  const WideString language = request->GetContext()->GetValue(names::kLanguage);
  const WideString master = ApplicationMasterName();
  for (const WideString& id : ids) {
    if (id.empty()) {
      gram::TraceAt(2, request.get(), kSource,
                    [] { return WideString(names::kGenerateProfiles) + u" - a user without ID is left out"; });
      continue;
    }
    // An id that is not a plain file name raises an error and ends the run; the profiles saved
    // before it remain.
    const WideString file = GetProfileFileName(id);
    TComPtr<IXMLCursor> doc;
    // An existing profile keeps its values; of these, just the language is replaced.
    if (win::FileExists(file)) {
      doc = TComPtr<IXMLCursor>(new TXMLCursor());
      doc->Load(file);
    } else {
      doc = NewProfileDocument();
      // Another user's values never reach this request's context.
      TComPtr<IXMLCursor> masters(new TXMLCursor());
      masters->Load(InRoot(u"Profiles.xml"));
      bool found = false;
      // Follows the choice of InitProfileFromMaster, a blank name taking the first profile, but
      // writes to doc directly, since SetProfileValue would also set the context.
      for (TComPtr<IXMLCursor> p = masters->Select(names::kProfile); !p->GetEOF() && !found; p->Next()) {
        if (!master.empty() && p->GetValue(names::kProfileName) != master) continue;
        found = true;
        for (TComPtr<IXMLCursor> item = p->Select(u"*"); !item->GetEOF(); item->Next())
          if (item->GetName() != u"#text") doc->SetValue(item->GetName(), item->GetValue(u"."));
      }
      if (!found) request->RaiseError(names::kPROFILE_NOT_FOUND, u"TXMLProfileWM.Tavrik_GenerateProfiles - " + master);
    }
    doc->SetValue(names::kLanguage, language);
    SaveProfile(doc.get(), file);
  }
}

// Works out which profile items a service depends on by searching its stylesheet files for profile
// references, then looks each name up in the catalogue. The output gets the items that have a
// group of the wanted kind, and those groups.
void TXMLProfileWM::Tavrik_FormProfileXMLServiceAfterXMLGram(TObject*, IXMLGram*, IXMLCursor*, IXMLCursor* OutputDoc) {
  TComPtr<IXMLRequest2> request = Request();
  TComPtr<IXMLContext> context = request->GetContext();
  WideString kind = context->GetValue(u"GroupKind");
  if (kind.empty()) kind = u"Tool";
  const WideString serviceName = context->GetValue(u"XMLService");
  TComponent* component = nullptr;
  // A missing collection, or one without the second interface, leaves component null and ends in
  // the same error as an unknown name.
  if (IXMLCollection* collection = GetXMLCollection())
    if (TComPtr<IXMLCollection2> collection2 = TComPtr<IXMLCollection>(collection).As<IXMLCollection2>())
      component = collection2->LookupComponent(serviceName);
  if (!component) request->RaiseError(u"COMPONENT_NOT_FOUND", u"Cannot find component[" + serviceName + u"]");
  // The service and the XML path used below belong to TCustomXMLComponent, so another sort of
  // component is refused.
  auto* action = dynamic_cast<TCustomXMLComponent*>(component);
  if (!action)
    request->RaiseError(u"COMPONENT_NOT_XMLCOMPONENT", u"Component[" + serviceName + u"] is not a XMLComponent");

  std::vector<WideString> names;
  TComPtr<IXSLProc> proc = action->GetXMLService()->GetUserXSLProc(context.get());
  // A processor that cannot list its files gives no names, and both output lists then stay empty.
  if (TComPtr<IXSLProcFiles> files = proc.As<IXSLProcFiles>()) {
    TWideStrings* list = files->GetFiles();
    for (int32_t i = 0; list && i < list->Count(); ++i) {
      WideString path = list->Get(i);
      // A leading slash or a colon in second place, as in "C:\x.xsl", marks a full path;
      // "sub\x.xsl" is taken from the action's XML path.
      const bool absolute =
          !path.empty() && (path[0] == u'\\' || path[0] == u'/' || (path.size() > 1 && path[1] == u':'));
      if (!absolute) path = WithBackslash(action->GetXMLPath()) + path;
      WideString text;
      ReadStringFromFile(text, path);
      // The same list is handed in for each file, so a name used in several stylesheets is kept
      // once.
      CollectProfileReferences(names, text, WideString(names::kProfile) + u"/");
    }
  }
  const WideString catalogueFile = InRoot(u"ProfileItems.xml");
  if (!win::FileExists(catalogueFile)) request->RaiseError(u"FILE_NOT_FOUND", u"FileName not found: " + catalogueFile);
  // A copy read for this call, without the counts and Display values that the shared
  // ProfileItemsFile carries.
  TComPtr<IXMLCursor> catalogue(new TXMLCursor());
  catalogue->Load(catalogueFile);

  // Stands after the checks, so an unknown service or a missing catalogue is reported even when
  // there is no output to fill.
  if (!OutputDoc) return;
  TComPtr<IXMLCursor> serviceItems = OutputDoc->AppendChild(u"XMLServiceItems", WideString());
  std::vector<WideString> groups;
  for (const WideString& name : names) {
    try {
      TComPtr<IXMLCursor> found;
      for (TComPtr<IXMLCursor> item = catalogue->Select(u"ProfileItem"); !item->GetEOF() && !found; item->Next())
        if (item->GetValue(u"Name") == name) found = item->Select(u".");
      if (!found) {
        gram::TraceAt(2, request.get(), ClassName(), [&] {
          return WideString(names::kFormProfileXMLService) + u" - Cannot find ProfileItem Name[" + name + u"]";
        });
        continue;
      }
      TComPtr<IXMLCursor> group;
      // The first group of the wanted kind is taken. For an item in Main of kind Menu and Print of
      // kind Tool, the kind Tool gives Print.
      for (TComPtr<IXMLCursor> g = found->Select(u"Groups/Group"); !g->GetEOF() && !group; g->Next())
        if (g->GetValue(u"Kind") == kind) group = g->Select(u".");
      if (!group) {
        gram::TraceAt(2, request.get(), ClassName(), [&] {
          return WideString(names::kFormProfileXMLService) + u" - Cannot find Group Kind[" + kind +
                 u"] for ProfileItem Name[" + name + u"]";
        });
        continue;
      }
      const WideString groupName = group->GetValue(u"Name");
      // Many items can share a group; it is listed once, in the order first met.
      if (std::find(groups.begin(), groups.end(), groupName) == groups.end()) groups.push_back(groupName);
      serviceItems->AppendChild(u"XMLServiceItem", name);
    } catch (const Exception&) {
      // One name that cannot be handled leaves the others.
    }
  }
  // Added even when no group was found, so the output has both lists in either case.
  TComPtr<IXMLCursor> groupList = OutputDoc->AppendChild(u"Groups", WideString());
  for (const WideString& name : groups) groupList->AppendChild(u"Group", name);
}
