// TMessenger: the Messenger instruction. Sends an instant message to one
// or more users without waiting for delivery: each recipient is first
// tried through the host's XMPP server (the tag of the context item
// "XMPPServer"), the others get the message through the process-wide
// messenger client, in a conversation that is opened, queued or (with
// IM_QuitSession "0" and a single recipient) reused.
//
// Without IM_UserName or IM_Password nothing is sent, through XMPP either.
#pragma once

#include <string_view>
#include <vector>

#include "script_engine/XMLInstruction.h"

class TXMLXMPPServer;

class TMessenger : public TXMLInstruction {
 public:
  static constexpr std::u16string_view ClassName = u"TMessenger";
  TMessenger() : TXMLInstruction(ClassName) {}

  void PrepareFromDOMElement(IXMLCursor* Element) override;

 protected:
  void DoProcess(IXMLContext* Context, IXMLCursor* Input, IXMLCursor* Output) override;

 private:
  struct TMessage {
    TXMLXMPPServer* XMPPServer = nullptr;
    WideString FromAddress, FromInConversation, FromReceiveMessage, Body, BodyHTML, QuitSession;
  };
  // One conversation with To and the List lines.
  void Conversation(const TMessage& message, WideString To, std::vector<WideString> List);
  bool SendXMPP(const TMessage& message, const WideString& address);
  WideString Expanded(const WideString& name) const;

  TComPtr<IXMLCursor> FElement;
};
