// TXMLSecurityWM: the login, logout and password actions, and the inner
// redirect that brings a user back to the page he came from.
//
// Logins are checked against the security file (XML), an LDAP directory
// (libldap) or, on Windows only, an NT domain (refused here). A login opens a
// session: a new session id stored on the user's entry and sent as the
// cookie Tavrik_Session, with Tavrik_UserID and Tavrik_UserName beside it.
//
// What the module holds to:
//  - a password is never stored, logged or sent in a cookie; an empty
//    password never logs in, and never binds to a directory (an LDAP bind
//    without password is an anonymous one);
//  - an unknown user and a wrong password give the same answer,
//    ERR_LOGIN_FAILED, and a disabled account says so only to whoever gave
//    its right password;
//  - an account without a password gets its first one only from the
//    supervisor (the supervisor pair of the request); a disabled account
//    cannot change its password, and a new password is never empty;
//  - the cookies are HttpOnly and SameSite=Strict, and Secure over TLS;
//  - the inner redirect goes only to a page of this server;
//  - on a directory login the user's directory-mapped groups are made to
//    match his directory groups (groups given in the security file by hand
//    stay);
//  - every change of the security document happens under SecurityLock and
//    an flock beside the file, on the file as read again then (another
//    host's writes stay), and is saved at once, through a temporary file
//    renamed over the old one;
//  - with a shared store (Tavrik_SessionDataSource) the sessions are kept
//    there, one per device, and the security file is written only for
//    passwords and directory users;
//  - a login also authenticates the rest of its request, so the page the
//    redirect runs in-process sees the user;
//  - a logout ends the session stored on the user's entry as well.
#pragma once

#include <functional>
#include <vector>

#include "app_server/XMLComponent.h"
#include "app_server/XMLModule.h"
#include "app_server/XMLPasswords.h"

class TXMLSecurityWM : public TXMLModule {
 public:
  explicit TXMLSecurityWM(TComponent* Owner);
  WideString ClassName() const override { return u"TXMLSecurityWM"; }

  // ---- published handlers ----
  void Tavrik_FormLoginBeforeXMLGram(TObject* Sender, IXMLGram* XMLGram, IXMLCursor* InputDoc, IXMLCursor* OutputDoc,
                                     bool& Skip);
  void Tavrik_LoginAfterXMLGram(TObject* Sender, IXMLGram* XMLGram, IXMLCursor* InputDoc, IXMLCursor* OutputDoc);
  void Tavrik_LoginException(TObject* Sender, IXMLService* XMLService, const WideString& ExceptionClass,
                             const WideString& ExceptionMessage, bool& Handled);
  void Tavrik_LogoutAfterXMLGram(TObject* Sender, IXMLGram* XMLGram, IXMLCursor* InputDoc, IXMLCursor* OutputDoc);
  void Tavrik_CheckChangePwdAfterXMLGram(TObject* Sender, IXMLGram* XMLGram, IXMLCursor* InputDoc,
                                         IXMLCursor* OutputDoc);
  void Tavrik_ChangePwdAfterXMLGram(TObject* Sender, IXMLGram* XMLGram, IXMLCursor* InputDoc, IXMLCursor* OutputDoc);
  void Tavrik_ChangePwdException(TObject* Sender, IXMLService* XMLService, const WideString& ExceptionClass,
                                 const WideString& ExceptionMessage, bool& Handled);
  void Tavrik_InnerRedirectBeforeXMLService(TObject* Sender, IXMLService* XMLService, bool& Handled);

  // ---- the module's operations ----
  // Now plus Tavrik_LoginTimeOut minutes (720 when missing or not a whole number).
  double GetSessionExpiration();
  // Tavrik_LoginTimeOut (720 when missing or not a whole number above 0).
  int64_t SessionTimeOutMinutes();
  void SetSessionCookie();
  void ClearSessionCookie();
  // The security document, read again first when its file changed.
  TComPtr<IXMLCursor> GetSecurityDocument();
  // Each answers whether the user is logged in; refusals raise.
  bool LoginXML(const WideString& UserName, const WideString& Password);
  bool LoginLDAP(const WideString& UserName, const WideString& Password);
  bool LoginWinNT(const WideString& UserName, const WideString& Password);
  void UpdateLanguageProfile();
  // The sum of the LDAP_ switches set to "1".
  int32_t GetADSFlags();

 protected:
  bool ReadStoredForm() override;

 private:
  // Opens a session on the entry whose Name_ is Key (under SecurityLock,
  // the document saved); with ChangePassword the context's Password is
  // stored first.
  void OpenSession(const WideString& Key, bool ChangePassword);
  // The directory user's entry, created when missing, with a new session
  // and the groups his directory names (DirectoryGroups, upper-cased).
  void OpenDirectorySession(const WideString& UserName, const std::vector<WideString>& DirectoryGroups);
  // The rest of the request runs as the user just logged in.
  void AuthenticateRequest();
  // Verifies Password against Stored for the user named Key (upper-cased)
  // through the application's throttle; a try it holds back is HoldBack's.
  TPasswordCheck VerifyLogin(const WideString& Key, const WideString& Password, const WideString& Stored,
                             const std::function<void(const WideString&)>& Refuse);
  // A login try the throttle holds back for Wait: answers 429 with
  // Retry-After and refuses it (Refuse) with ERR_LOGIN_THROTTLED.
  void HoldBack(TLoginThrottle::TClock::duration Wait, const std::function<void(const WideString&)>& Refuse);
  // The client's address as the server knows it (never a client's value).
  WideString ClientAddress();
  // A cookie of the module: HttpOnly, SameSite=Strict, Secure over TLS;
  // Expires 0 with MaxAge below 0 is a session cookie.
  void SendCookie(const WideString& Name, const WideString& Value, double Expires, int32_t MaxAge = -1);
  TComPtr<IXMLRequest2> Request();
  TComPtr<IXMLContext> Context();
  [[noreturn]] void Fail(const WideString& Code, const WideString& Text);
};
