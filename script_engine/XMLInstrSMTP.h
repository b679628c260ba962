// TSMTP: the SMTP instruction. One mail per run through the SMTP client,
// either at once on the request's thread (one client per instruction, kept
// with the prepared gram) or in the background on a mail thread that
// retries as the mail's "X-MaxRetries" header says and then runs the
// OnSuccess or OnFailure action asynchronously.
//
// The mail properties are child elements of the instruction, expanded
// against the request context at each run; the server settings are the
// application's SMTP_* initialization parameters. Values that end up as
// header text have their line breaks turned into spaces.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "net/XMLSMTP.h"
#include "platform/win/Object.h"
#include "script_engine/XMLInstruction.h"

// ---- recipient lists (shared with the Messenger instruction) ------------------------------
// The lines of a list property: split at line breaks, each trimmed; blank
// lines are left out.
std::vector<WideString> MailListLines(const WideString& text);
// One list line: an address, or a display name, a space and the address
// in angle brackets ("Ann Lee <ann@example.com>").
struct TMailListEntry {
  WideString Address;
  WideString Name;
};
TMailListEntry ParseMailListLine(const WideString& line);
// CR and LF replaced by spaces: text that goes into a mail header.
WideString HeaderText(const WideString& text);

// The application's initialization parameter (blank without an application).
WideString AppInitParam(const WideString& name);
// The text of Element's child element Name, its "{$name}" references
// expanded against the request context through the instruction's gram.
WideString ExpandedChildText(const TXMLInstruction& instruction, IXMLCursor* Element, const WideString& Name);

// The application's SMTP_* settings loaded into a client (no application:
// nothing is set).
void LoadSMTPSettings(TXMLSMTP& smtp);

// The outcome handler of one background mail: the follow-up actions and the
// copy of the sending request they run on.
class TSMTPResult : public TObject {
 public:
  WideString OnFailure;
  WideString OnSuccess;
  TComPtr<IXMLRequest> Request;

  // The mail thread's events.
  void Succeeded(TXMLSMTPThread* thread);
  void Failed(TXMLSMTPThread* thread, const Exception& e);

 private:
  void Queue(const WideString& action);
};

class TSMTP : public TXMLInstruction {
 public:
  static constexpr std::u16string_view ClassName = u"TSMTP";
  TSMTP() : TXMLInstruction(ClassName) {}
  ~TSMTP() override;

  void PrepareFromDOMElement(IXMLCursor* Element) override;

  // The synchronous client (none in threaded mode); its Headers keep the
  // X-Error values of the last failed send.
  TXMLSMTP* Client() const { return FSMTP.get(); }
  bool DirectMail() const { return FDirectMail; }
  bool Threaded() const { return FThreaded; }

 protected:
  void DoProcess(IXMLContext* Context, IXMLCursor* Input, IXMLCursor* Output) override;

 private:
  // Fills the client's mail data from the element.
  void LoadMail(TXMLSMTP& smtp, IXMLContext* Context);
  WideString Property(const WideString& name) const;
  WideString Expanded(const WideString& name) const;
  void SendThreaded(std::unique_ptr<TXMLSMTP> smtp);

  std::unique_ptr<TXMLSMTP> FSMTP;
  bool FDirectMail = false;
  TComPtr<IXMLCursor> FElement;
  bool FThreaded = false;
};
