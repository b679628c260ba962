// TXMLUtilsWM: the utility module. Small public actions used by pages and
// scripts: month calendars as XML, the next value of an ID generator, the
// hash of a text with an optional challenge, sending a file of the data
// folder, saving uploaded files and a progress page that follows a running
// upload, the client's user agent, resetting the session document,
// recording and replaying request sessions, and marking the application
// and a module for re-initialisation.
//
// Each action is an action component of the stored form whose handler is
// the published method named by the action and the event
// ("Tavrik_CalendarBeforeXMLGram"). Refusals go through the request
// (IXMLRequest::RaiseError): the log gets the text, the error code the code.
// The actions that change the server (re-initialisation and the recorded
// sessions) are kept for administrators (TXMLService::KeepForAdministrators)
// unless a services file names others.
//
// The data folder is the init parameter Tavrik_DefaultDataDir, taken
// against the application's root folder when it is relative. Every file a
// request names is confined to it (InsideFolder): sent files, the upload
// folder and each uploaded file's target, the recorded sessions.
//
// Upload progress. The host tells the module about a request body as it
// arrives (UploadBegins, UploadReceived): the request id the upload's
// URL carries (Tavrik_RequestID) is registered with the application's
// upload registry, and every later piece books the bytes received so far
// in the module's table of upload figures (the last 1024 uploads) and
// wakes the page whose progress object is attached. The page
// (Tavrik_UploadProgress) moves its Progress instruction itself, on its
// own thread, so its collection and its connection are only ever used by
// the request that owns them; it shows the figures at once when it
// attaches, so a page that comes late still shows the upload's state.
// Both sides reach the figures and the attached object under one lock,
// and the page detaches its object under that lock before freeing it.
//
// Recorded sessions. A recording belongs to the session that started it
// (the logged-in user's Tavrik_Session, else the guest's ID): the
// application keeps that link, and the cookie Tavrik_ReplaySessionID only
// names the recording. The host hands each request to RecordSessionRequest
// before the dispatch; while Tavrik_AllowReplaySession is on and the
// request's cookie names the recording its own session started, the request is
// saved whole ("N.xml", a private file) in the session folder and the line
// "ACTION=N.xml" is added to its "Session.log". Tavrik_ReplaySession runs
// those requests again, in order, as local requests; only a supervisor may.
//
// Supervisor. Tavrik_SetNeedToInitialize (unless Tavrik_Design is on) and
// Tavrik_ReplaySession need the context value Tavrik_Supervisor "1" set on
// the server's side: by the profile, the global parameters or the server
// itself; a value that came from the client does not count.
//
// An action name that two modules of one collection declare cannot be
// registered (the collection refuses the second module), so this module
// and the administration module, which also declares
// Tavrik_SetNeedToInitialize, live in different pools.
#pragma once

#include <cstdint>

#include "app_server/XMLComponent.h"
#include "app_server/XMLModule.h"

class TXMLUtilsWM : public TXMLModule {
 public:
  explicit TXMLUtilsWM(TComponent* Owner);
  WideString ClassName() const override { return u"TXMLUtilsWM"; }

  // ---- published handlers ----
  void Tavrik_CalendarBeforeXMLGram(TObject* Sender, IXMLGram* XMLGram, IXMLCursor* InputDoc, IXMLCursor* OutputDoc,
                                    bool& Skip);
  void Tavrik_PopupCalendarBeforeXMLGram(TObject* Sender, IXMLGram* XMLGram, IXMLCursor* InputDoc,
                                         IXMLCursor* OutputDoc, bool& Skip);
  void Tavrik_HashStringBeforeXMLGram(TObject* Sender, IXMLGram* XMLGram, IXMLCursor* InputDoc, IXMLCursor* OutputDoc,
                                      bool& Skip);
  void Tavrik_GetNewIDBeforeXMLService(TObject* Sender, IXMLService* XMLService, bool& Handled);
  void Tavrik_SendFileBeforeXMLService(TObject* Sender, IXMLService* XMLService, bool& Handled);
  void Tavrik_UploadProgressBeforeXMLGram(TObject* Sender, IXMLGram* XMLGram, IXMLCursor* InputDoc,
                                          IXMLCursor* OutputDoc, bool& Skip);
  void Tavrik_UploadFileBeforeXMLService(IXMLService* Sender, TBeforeXMLServiceEventArgs* e);
  void Tavrik_GetUserAgentBeforeXMLService(IXMLService* Sender, TBeforeXMLServiceEventArgs* e);
  void Tavrik_StartReplaySessionBeforeXMLService(IXMLService* Sender, TBeforeXMLServiceEventArgs* e);
  void Tavrik_StopReplaySessionBeforeXMLService(IXMLService* Sender, TBeforeXMLServiceEventArgs* e);
  void Tavrik_ReplaySessionBeforeXMLGram(IXMLGram* Sender, TBeforeXMLGramEventArgs* e);
  void Tavrik_ResetSessionBeforeXMLGram(IXMLGram* Sender, TBeforeXMLGramEventArgs* e);
  void Tavrik_SetNeedToInitializeBeforeXMLGram(TObject* Sender, IXMLGram* XMLGram, IXMLCursor* InputDoc,
                                               IXMLCursor* OutputDoc, bool& Skip);

  // Follows the upload of RequestID on this request's page until it ends
  // (or the page's time limit passes); false when no upload of that id
  // registered within Tavrik_UploadWait.
  bool WaitForUploadProgress(const WideString& RequestID, IXMLInstruction* Progress);
  // Runs one recorded request again: loaded from its file, with its own
  // recording switched off, dispatched as a local request with Action.
  void ReplayRequest(const WideString& Action, const WideString& FileName);

 protected:
  bool ReadStoredForm() override;
};

// ---- the host's side of uploads and recorded sessions ----

// A body of a request whose URL names RequestID (a plain token of at most
// 64 characters; others are ignored) starts: the id is registered, so a
// progress page can attach to it.
void UploadBegins(const WideString& RequestID);
// Received of Total bytes of the body are in (Finished: all of it, or the
// client went away): the attached page, if any, is told.
void UploadReceived(const WideString& RequestID, int64_t Received, int64_t Total, bool Finished);

// Saves the request into its recorded session (see above) when it belongs
// to one; nothing otherwise. Failures are traced, never raised.
void RecordSessionRequest(IXMLRequest2* Request, const WideString& Action);
