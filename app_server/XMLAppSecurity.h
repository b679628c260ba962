// TXMLApplicationSecurity: the application's authentication and
// authorization, and the three files they read: the security file (users
// and groups), the bypass file and the profiles files, each read again when
// it changes on disk; and the loading of user profiles.
//
// The dispatch authenticates a request once, before its first action
// (CheckAuthentication), and authorizes each action it runs
// (CheckAuthorization). Authentication is skipped for the requests the
// bypass list or the collection's OnByPass handlers let through, can be
// decided by OnAuthenticate handlers, and otherwise checks the user the
// request names against the security file: by password (automatic login)
// or by the session the login action opened. Tavrik_SecurityLevel decides
// what an unauthenticated request does: "GLOBAL" fails it (unless
// Tavrik_Design is "1"), "GUEST" gives it a lasting guest identity, any
// other level lets it run anonymously. Authorization compares the groups
// and the user of the request with those the action's service allows;
// OnAuthorize handlers can decide instead.
//
// What the checks trust:
//  - a user is authenticated by a password that verifies or by the session
//    stored on his entry (never empty, compared in constant time, not
//    expired); a user name alone never is, and a disabled account never is;
//  - the values the checks decide by (Tavrik_Authenticated, Tavrik_ByPass,
//    Tavrik_UserID, the group flags, the request's addresses) count only
//    when the server set them: a value the client supplied (its mark in the
//    context) reads as absent, and such values are cleared when the
//    authentication starts; the user's identity and group flags are set
//    only once he is authenticated;
//  - a user id listed on a service lets in only an authenticated request;
//  - the bypass list matches the connection's address, never a host name
//    from a reverse lookup; its loopback entries ("127.0.0.1", "::1",
//    "localhost") stand for the requests built inside the server, which
//    carry the internal mark (Tavrik_Internal), not for a client that
//    connects from the server's own machine (a local proxy brings every
//    client from there); actions and addresses are separate lists, so an
//    action name never matches an address entry; a bypass granted for an
//    action covers that action only, and an action it chains to that the
//    list does not name is authenticated and authorized as usual;
//  - a file that cannot be read gives an empty document (every user
//    unknown), never an open door. Without a security file name every
//    request is allowed, as before (StartSecurity traces a warning then),
//    but the actions kept for administrators (TXMLService::
//    KeptForAdministrators) that a services file did not open: nobody can
//    log in as one.
//
// Locks: SecurityLock guards SecurityDoc and SecurityGroups (every read,
// change, reload and save); ByPassLock the reading of the bypass file;
// ProfilesLock the profile defaults; ProfileCacheLock the per-user profile
// caches. A check takes what it needs under the lock in one step, so it
// sees one file or the next, never part of one. What every request reads
// (the bypass lists, the groups and whether there is a security file) is
// also published as one read-mostly value for each file, read without a
// lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "app_server/SharedSecurityStore.h"
#include "app_server/XMLApplicationState.h"
#include "app_server/XMLPasswords.h"
#include "foundation/ReadMostly.h"
#include "foundation/ServerNames.h"
#include "platform/com/StdXML.h"
#include "platform/win/Kernel.h"
#include "platform/win/Text.h"

class TXMLCollection;
class TCustomXMLComponent;
class TXMLService;

// One group of the security file: its ID and the name of its context flag
// ("1" for members).
struct TSecurityGroup {
  WideString ID;
  WideString FlagName;
};

// What the checks of every request read of the security file.
struct TSecurityGroupsView {
  bool Loaded = false;                 // SecurityDoc is there
  std::vector<TSecurityGroup> Groups;  // SecurityGroups
};

// The bypass file as read.
struct TByPassLists {
  std::set<WideString> Addresses;  // upper-cased addresses and host names
  // Upper-cased action -> the addresses it is bypassed for (none: any).
  std::map<WideString, std::vector<WideString>> Actions;
};

// The context value a check may trust: empty when the client supplied it.
WideString ServerContextValue(IXMLContext* Context, const WideString& Name);

// The error code of a login the throttle holds back (the status 429).
inline constexpr std::u16string_view kLoginThrottled = names::kLOGIN_THROTTLED;

// Answers a login try the throttle holds back: the status 429 with a
// Retry-After header of the wait in whole seconds (at least 1).
void AnswerLoginThrottled(IXMLRequest2* Request, TLoginThrottle::TClock::duration Wait);

// Marks a request handed in as built inside the server (Internal) or as
// one from a client; IsInternalRequest reads the mark (never a client's).
void MarkInternalRequest(IXMLContext* Context, bool Internal);
bool IsInternalRequest(IXMLRequest2* Request);

// The checks the dispatch calls before the first action and for each
// action: the application's own (TXMLApplicationSecurity) unless replaced.
struct TXMLSecurityChecks {
  std::function<void(TXMLCollection* Collection, IXMLRequest2* Request)> CheckAuthentication;
  std::function<void(TXMLCollection* Collection, TCustomXMLComponent* Component, const WideString& ActionName,
                     IXMLRequest2* Request)>
      CheckAuthorization;
};

class TXMLApplicationSecurity : public TXMLApplicationState {
 public:
  TXMLApplicationSecurity();
  ~TXMLApplicationSecurity() override;

  // ---- start-up ----
  // File names; empty switches the file off. StartSecurity fills the empty
  // ones from the init parameters Tavrik_SecurityFile, Tavrik_ByPassFile,
  // Tavrik_ProfilesFile and Tavrik_ProfileDefaultsFile (relative names
  // under RootDir), and traces a warning when there is no security file.
  // It runs once; the first check runs it when the host did not.
  WideString SecurityFile;
  WideString ByPassFile;
  WideString ProfilesFile;
  WideString ProfileDefaultsFile;
  void StartSecurity();

  // Failed logins of every password check (the automatic login here, the
  // security module's login and password change). StartSecurity takes its
  // limits from the init parameters Tavrik_LoginFreeFailures,
  // Tavrik_LoginFirstDelay and Tavrik_LoginMaxDelay (seconds) when they
  // are given.
  TLoginThrottle LoginThrottle;
  // The sessions and the throttle's counts in a database that several hosts
  // share: StartSecurity opens it when the init parameter
  // Tavrik_SessionDataSource names a data source of the configuration
  // (nullptr: the sessions stay in the security file, the counts in
  // memory). A user may hold several sessions then, one per device.
  std::shared_ptr<TSharedSecurityStore> SharedStore;
  // The folder of the users' profile files: the init parameter
  // Tavrik_ProfileDir expanded against the request's context (the login's
  // profile loading and the profile module both take it from here); a
  // value a client sent is not taken (the init parameters' expansion
  // then); empty when the parameter is.
  WideString ProfileFolder(IXMLContext* Context);
  // Whether the request may see the full error report: its user is logged
  // in and is the supervisor or a member of the group ADM, or the init
  // parameter Tavrik_Development is "1" (a server in development).
  bool MayShowFullErrorReport(IXMLRequest2* Request);

  // ---- the security file ----
  TCriticalSection SecurityLock;
  TComPtr<IXMLCursor> SecurityDoc;  // nil while there is no security file
  std::atomic<int64_t> SecurityAge{0};
  std::vector<TSecurityGroup> SecurityGroups;   // in file order
  TReadMostly<TSecurityGroupsView> GroupsView;  // SecurityGroups as the file was last read
  // Reads the file again when its age changed (CheckFileAge on) or it was
  // never read.
  void CheckSecurityFile();
  // Changes the security file so that another process writing it at the
  // same moment loses nothing: under SecurityLock and an flock on the lock
  // file beside it (SecurityFile + ".lock"), the file is read again, Change
  // applied to what it holds, and, when Change answers true, written (a
  // private temporary file renamed over it) and made SecurityDoc. Without a
  // security file, Change gets SecurityDoc (nil when there is none) and
  // nothing is written; a missing or empty file gives it nil, and is not
  // written. A file that cannot be locked, read or written is traced with
  // its cause and fails Request (when given) with kServiceUnavailableCode:
  // 503, naming no file; Change's own failures go on unchanged.
  void ChangeSecurityFile(const std::function<bool(IXMLCursor*)>& Change, IXMLRequest2* Request = nullptr);

  // ---- the bypass file ----
  TCriticalSection ByPassLock;
  std::atomic<int64_t> ByPassAge{0};
  TReadMostly<TByPassLists> ByPassLists;
  void CheckByPassFile();

  // ---- the profiles files ----
  TCriticalSection ProfilesLock;
  std::atomic<int64_t> ProfilesAge{0};
  TComPtr<IXMLContext2> DefaultProfile;  // replaced whole, never changed
  TComPtr<IXMLCursor> DefaultProfileDoc;
  void CheckProfilesFile();

  // ---- user profiles ----
  // The loaded profile of one user, with the age of its file.
  struct TProfileCacheEntry {
    int64_t Age = 0;
    WideString File;               // the profile file it was read from
    TComPtr<IXMLContext2> Map;     // item name -> value; never changed once cached
    TComPtr<IXMLCursor> Document;  // as loaded; requests get copies
  };
  TCriticalSection ProfileCacheLock;
  std::map<WideString, TProfileCacheEntry> ProfileCache;  // by upper-cased user id
  // Attaches the profile of the request's user (the map as the context's
  // Profile parent, a copy of the document as the request's profile
  // document); nothing when Tavrik_ProfileDir is blank.
  void LoadProfile(IXMLRequest2* Request);

  // ---- the checks ----
  void CheckAuthentication(TXMLCollection* Collection, IXMLRequest2* Request);
  void CheckAuthorization(TXMLCollection* Collection, TCustomXMLComponent* Component, const WideString& ActionName,
                          IXMLRequest2* Request);
  // Also written to Tavrik_ByPass.
  bool IsByPass(TXMLCollection* Collection, IXMLRequest2* Request);

  // The group flag names of the security file (the configured names while
  // none is loaded).
  std::vector<WideString> GetSecurityGroupNames() override;
  // Name (in any case) is one of those flags.
  bool IsSecurityGroupFlag(const WideString& Name);

 private:
  // CheckAuthentication after the bypass: OnAuthenticate, the level, CheckUser.
  void Authenticate(TXMLCollection* Collection, IXMLRequest2* Request);
  void CheckUser(IXMLRequest2* Request, bool Required);
  void CheckXMLServiceSecurity(IXMLRequest2* Request, TXMLService* Service);
  bool DoAuthenticate(TXMLCollection* Collection, IXMLRequest2* Request, bool Handled);
  bool DoAuthorize(TXMLCollection* Collection, IXMLRequest2* Request, const WideString& Action, bool Handled);
  bool DoByPass(TXMLCollection* Collection, IXMLRequest2* Request, bool ByPass);
  // The bypass entry of Action admits the request's addresses (Test, when
  // given, tells how: 3 any address, 4 one of the entry's).
  bool ActionByPassed(const WideString& Action, const std::vector<WideString>& Addresses, int* Test = nullptr);
  // Whether ID is the ID of a user of the security file.
  bool IsRegisteredUserID(const WideString& ID);
  // Group flags and framework values the client supplied are cleared.
  void ClearClientSecurityValues(IXMLContext* Context);
  // Stores Password salted for the user named Key (upper-cased name) when
  // his entry still holds Clear, and saves the file.
  void UpgradeStoredPassword(const WideString& Key, const WideString& Clear, const WideString& Password,
                             IXMLRequest2* Request);
  WideString FileSetting(const WideString& Param);
  // The throttle's limits from the init parameters that are given.
  void ConfigureLoginThrottle();
  void EnsureStarted();

 protected:
  // The data sources of the configuration (the application's).
  virtual IXMLCursor* SecurityDataSources() { return nullptr; }

 private:
  // SecurityDoc, SecurityGroups and their view from Document, read at Age.
  void AdoptSecurityDocument(const TComPtr<IXMLCursor>& Document, int64_t Age);
  // Writes Document to SecurityFile through a private temporary file.
  void WriteSecurityDocument(IXMLCursor* Document);
  // Inside a failure handler: traces the cause of Operation's failure and
  // fails Request (when given) with kServiceUnavailableCode, naming no file.
  [[noreturn]] void FailSecurityFileSave(IXMLRequest2* Request, const WideString& Operation);

  TCriticalSection FStartLock;
  std::atomic<bool> FStarted{false};
  std::atomic<bool> FSecurityLoaded{false};
  int64_t FSecurityFailedAge = INT64_MIN;  // the age of the last file that could not be read
  std::atomic<bool> FByPassLoaded{false};
  std::atomic<bool> FProfilesLoaded{false};
};
