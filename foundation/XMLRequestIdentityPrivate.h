// TRequestIdentity: who a request is for — the client's address, the
// session and profile documents the security and session layers keep on
// it, and the supervisor check of the administration's requests.
//
// Lifetime: a part of its request (TXMLRequest), made and freed with it.
// Threads: the request's own thread.
#pragma once

#include "foundation/XMLContext.h"
#include "platform/com/StdXML.h"
#include "platform/win/Text.h"

class TRequestIdentity {
 public:
  TRequestIdentity();  // with an empty profile document

  const WideString& RemoteHost() const { return FRemoteHost; }
  void SetRemoteHost(const WideString& Value) { FRemoteHost = Value; }
  const TComPtr<IXMLCursor>& SessionDoc() const { return FSessionDoc; }
  void SetSessionDoc(IXMLCursor* Value) { FSessionDoc = Value; }
  const TComPtr<IXMLCursor>& ProfileDoc() const { return FProfileDoc; }
  void SetProfileDoc(IXMLCursor* Value) { FProfileDoc = Value; }

  // Whether the supervisor pair the request itself came with (Own: the
  // context's own values, so that a name the client left out does not fall
  // back to the global parameters it is compared with) is the configured
  // one (GlobalParams), which must not be empty. The comparison takes the
  // same time wherever the texts differ.
  static bool IsSupervisor(TXMLHashMap& Own, IXMLContext* GlobalParams);

  // Takes the address and the documents of Source.
  void CopyFrom(const TRequestIdentity& Source);

 private:
  WideString FRemoteHost;
  TComPtr<IXMLCursor> FSessionDoc;
  TComPtr<IXMLCursor> FProfileDoc;
};
