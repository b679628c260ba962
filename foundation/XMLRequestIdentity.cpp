/*
 * Compares the supervisor pair of a request with the configured pair, and hands the identity of
 * one request on to another.
 */
#include "foundation/Secrets.h"
#include "foundation/ServerNames.h"
#include "foundation/XMLCursor.h"
#include "foundation/XMLRequestIdentityPrivate.h"

TRequestIdentity::TRequestIdentity() : FProfileDoc(MakeCom<TXMLCursor>()) {}

bool TRequestIdentity::IsSupervisor(TXMLHashMap& Own, IXMLContext* GlobalParams) {
  static const WideString kEmail = names::kSupervisorEmail;
  static const WideString kPassword = names::kSupervisorPassword;
  WideString email = Own.GetValue(kEmail);
  WideString password = Own.GetValue(kPassword);
  WideString configuredEmail, configuredPassword;
  if (GlobalParams) {
    configuredEmail = GlobalParams->GetValue(kEmail);
    configuredPassword = GlobalParams->GetValue(kPassword);
  }
  // Both comparisons run before either result is used, so a wrong email is not answered sooner
  // than a wrong password.
  bool emailOk = ConstantTimeEquals(email, configuredEmail);
  bool passwordOk = ConstantTimeEquals(password, configuredPassword);
  // Without global parameters both configured texts stay empty and would equal a blank pair; this
  // test refuses that case.
  bool configured = !configuredEmail.empty() && !configuredPassword.empty();
  return configured && emailOk && passwordOk;
}

void TRequestIdentity::CopyFrom(const TRequestIdentity& Source) {
  FRemoteHost = Source.FRemoteHost;
  // Only the pointers are copied: both identities then share the same documents.
  FSessionDoc = Source.FSessionDoc;
  FProfileDoc = Source.FProfileDoc;
}
