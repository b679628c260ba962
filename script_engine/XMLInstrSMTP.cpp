/*
 * Builds a mail from the child texts of an instruction element and sends it, either within the run
 * or on a mail thread of its own. Without threading, PrepareFromDOMElement creates one client that
 * every DoProcess clears, fills through LoadMail and sends. With threading, each run fills a new
 * client and SendThreaded hands it to the thread, together with a TSMTPResult that queues the
 * script's follow-up actions. The helpers for expanding child texts and for reading recipient
 * lists stand apart from the class, and the messenger instruction uses them too.
 */
#include "script_engine/XMLInstrSMTP.h"

#include "foundation/Errors.h"
#include "foundation/Files.h"
#include "foundation/ServerNames.h"
#include "foundation/SettingsTable.h"
#include "foundation/XMLRequest.h"
#include "platform/win/Paths.h"
#include "script_engine/XMLClientMarks.h"
#include "script_engine/XMLGramSupport.h"

using namespace gram;

namespace {

// The retry count travels with the mail under this header: LoadMail writes it and
// TSMTPResult::Failed reads it back from the thread's client.
const WideString kMaxRetries = u"X-MaxRetries";

// Surrounding blanks are ignored; text that is no number, or one outside 32 bits, gives the
// fallback.
int32_t NumberOr(const WideString& text, int32_t fallback) {
  int64_t n = 0;
  if (!TryStrToInt64W(TrimW(text), n) || n < INT32_MIN || n > INT32_MAX) return fallback;
  return int32_t(n);
}

// The file an action of this server prepared for the mail (Tavrik_MailAttachment,
// with Tavrik_MailAttachmentName and Tavrik_MailAttachmentType) goes with it:
// only a file of the Temp folder beside the program, named by the server. It
// is read once and deleted.
void AttachPreparedFile(TXMLSMTP& smtp, IXMLContext* Context) {
  if (!Context) return;
  bool client = false;
  const WideString file = MarkedValue(Context, names::kMailAttachment, client);
  if (file.empty()) return;
  // Both refusals come before the file is read or deleted, so a path that fails them is left
  // untouched.
  if (client) throw Exception(u"TSMTP - A mail attachment is prepared by the server, never named by the client");
  if (!win::InsideFolder(file, PathCombine(GetModulePath(), u"Temp", true)))
    throw Exception(u"TSMTP - A mail attachment comes from the Temp folder only");
  TMailAttachment attachment;
  try {
    ReadAnsiStringFromFile(attachment.Data, file);
  } catch (...) {
    // The file is removed when reading fails as well, so it does not stay behind in the folder.
    FileDelete(file, false);
    throw;
  }
  FileDelete(file, false);
  // Cleared so that a later mail in the same context does not look for a file that is already
  // gone.
  Context->SetValue(names::kMailAttachment, WideString());
  attachment.FileName = Context->GetValue(names::kMailAttachmentName);
  // The part after the last slash or backslash. Without one, find_last_of returns npos, and adding
  // 1 wraps it to 0, which keeps the whole text.
  if (attachment.FileName.empty()) attachment.FileName = file.substr(file.find_last_of(u"\\/") + 1);
  attachment.ContentType = HeaderText(Context->GetValue(names::kMailAttachmentType));
  smtp.Attachments.push_back(std::move(attachment));
}

}  // namespace

// Empty when there is no application or it has no init parameters, so callers cannot tell that
// from an empty setting.
WideString AppInitParam(const WideString& name) {
  IXMLGramApplication* app = XMLGramApplication();
  TComPtr<IXMLContext> params = app ? app->GetInitParams() : nullptr;
  return params ? params->GetValue(name) : WideString();
}

WideString ExpandedChildText(const TXMLInstruction& instruction, IXMLCursor* Element, const WideString& Name) {
  // A null element counts as an empty text. Without a collection to expand against, the text is
  // returned as written.
  WideString text = Element ? Element->GetValue(Name) : WideString();
  if (text.empty()) return text;
  TComPtr<IXMLCollection2> collection = instruction.XMLGram() ? instruction.XMLGram()->GetXMLCollection() : nullptr;
  return collection ? collection->ExpandVariables(text) : text;
}

// ---- recipient lists --------------------------------------------------------------------------

std::vector<WideString> MailListLines(const WideString& text) {
  std::vector<WideString> lines;
  size_t start = 0;
  // Runs up to and including the text's size, so the last line needs no line break after it; the
  // step past the end then stops the loop.
  while (start <= text.size()) {
    size_t end = text.find_first_of(u"\r\n", start);
    if (end == WideString::npos) end = text.size();
    WideString line = TrimW(std::u16string_view(text).substr(start, end - start));
    // Blank lines are dropped, so a trailing break adds no entry: "a", two breaks and " b " give
    // "a" and "b".
    if (!line.empty()) lines.push_back(std::move(line));
    if (end < text.size() && text[end] == u'\r' && end + 1 < text.size() && text[end + 1] == u'\n') ++end;
    start = end + 1;
  }
  return lines;
}

// A line without "<" is an address as a whole and has no name. In "Sales <x>" the bracket is at 6,
// so the name is the first five characters, "Sales", and the address is "x".
TMailListEntry ParseMailListLine(const WideString& line) {
  TMailListEntry entry;
  const size_t open = line.find(u'<');
  if (open == WideString::npos) {
    entry.Address = line;
    return entry;
  }
  const size_t close = line.find(u'>', open + 1);
  // Without a closing bracket the address runs to the end of the line.
  entry.Address = line.substr(open + 1, close == WideString::npos ? WideString::npos : close - open - 1);
  // The zero case needs its own branch, because 0 - 1 would wrap to the largest size and take the
  // whole line as the name.
  entry.Name = line.substr(0, open == 0 ? 0 : open - 1);
  return entry;
}

// Keeps a value on a single header line: each carriage return or line feed becomes a space, so the
// length does not change.
WideString HeaderText(const WideString& text) {
  WideString out = text;
  for (auto& c : out)
    if (c == u'\r' || c == u'\n') c = u' ';
  return out;
}

void LoadSMTPSettings(TXMLSMTP& smtp) {
  const TServerSettings& settings = CurrentSettings();
  smtp.Host = settings.SMTPHost;
  // The optional settings are copied only when present; otherwise the client keeps the value it
  // already has.
  if (settings.SMTPPort) smtp.Port = IntToStrW(*settings.SMTPPort);
  smtp.HeloName = settings.SMTPHeloName;
  smtp.UserName = settings.SMTPUserName;
  smtp.Password = settings.SMTPPassword;
  const WideString direct = UpperW(settings.SMTPDirectMail);
  // TSMTP replaces this right after the call with the choice made by its own element.
  smtp.DirectMail = direct == u"1" || direct == u"TRUE";
  smtp.DNS = settings.SMTPDNS;
  if (settings.SMTPReceiveTimeOutMs) smtp.Timeout = int32_t(*settings.SMTPReceiveTimeOutMs);
  if (settings.SMTPMailTimeOutMs) smtp.MailTimeOut = int32_t(*settings.SMTPMailTimeOutMs);
  if (settings.SMTPRcptTimeOutMs) smtp.RcptTimeOut = int32_t(*settings.SMTPRcptTimeOutMs);
}

// ---- TSMTPResult ------------------------------------------------------------------------------

void TSMTPResult::Queue(const WideString& action) {
  TComPtr<IXMLRequest2> request = Request2(Request.get());
  try {
    IXMLGramApplication* app = XMLGramApplication();
    // Raised inside the try block so that a missing application ends up in the trace like any
    // other failure to queue.
    if (!app) throw Exception(u"No Async thread");
    app->ExecuteAsync(request.get(), action);
  } catch (const Exception& e) {
    // The mail thread swallows what its handlers raise: leave a trace.
    TraceAt(2, Request.get(), u"TSMTP", [&] { return u"ExecuteAsync " + action + u" - Exception: " + e.Message(); });
  }
}

void TSMTPResult::Succeeded(TXMLSMTPThread* /*thread*/) {
  if (!OnSuccess.empty()) Queue(OnSuccess);
}

// A failed attempt with retries left only updates the context values. With "2" left nothing is
// queued, with "0" the failure action is.
void TSMTPResult::Failed(TXMLSMTPThread* thread, const Exception& e) {
  if (OnFailure.empty() || !Request) return;
  const WideString left = thread && thread->SMTP ? thread->SMTP->Headers.GetValue(kMaxRetries) : WideString();
  TComPtr<IXMLContext> context = Request->GetContext();
  // Both values are set before the action is queued, so that it can read them from the request's
  // context.
  context->SetValue(u"SMTPException", e.Message());
  context->SetValue(u"MaxRetries", left);
  // A count that is no number ends the thread's attempts as 0 does.
  if (NumberOr(left, 0) == 0) Queue(OnFailure);
}

// ---- TSMTP ------------------------------------------------------------------------------------

TSMTP::~TSMTP() {
  try {
    FSMTP.reset();
  } catch (const Exception& e) {
    // A destructor must not raise: the context line goes to the trace.
    TraceAt(1, nullptr, u"TSMTP", [&] { return u"TSMTP.Destroy - Name=" + FName + u"\r\n" + e.Message(); });
  } catch (...) {
    TraceSwallowed(u"TSMTP", u"Destroy");
  }
}

// The child's text as written, without expanding variables; Expanded is the counterpart for values
// that may contain them.
WideString TSMTP::Property(const WideString& name) const { return FElement ? FElement->GetValue(name) : WideString(); }

WideString TSMTP::Expanded(const WideString& name) const { return ExpandedChildText(*this, FElement.get(), name); }

void TSMTP::PrepareFromDOMElement(IXMLCursor* Element) {
  AddFailureContext(
      [&] {
        TXMLInstruction::PrepareFromDOMElement(Element);
        // The cursor is kept because the child texts are read and expanded again on each run, not
        // stored here.
        FElement = Element->Select(u".");
        const WideString direct = GetElementValue(Element, u"DirectMail");
        const TServerSettings& settings = CurrentSettings();
        // A DirectMail text in the element wins, and the server setting applies only when it is
        // empty. Without a DNS setting, direct mail is switched off in either case.
        FDirectMail = direct.empty() ? settings.SMTPDirectMail == u"1" : direct == u"1";
        if (settings.SMTPDNS.empty()) FDirectMail = false;
        FThreaded = GetElementValue(Element, u"Threaded") == u"1";
        // Dropped first, so that preparing again as threaded does not leave an old client behind.
        // Threaded runs create their own clients.
        FSMTP.reset();
        if (!FThreaded) {
          FSMTP = std::make_unique<TXMLSMTP>();
          LoadSMTPSettings(*FSMTP);
          FSMTP->DirectMail = FDirectMail;
        }
      },
      [&] { LogError(CurrentRequest().get(), u"TSMTP.PrepareFromDOMElement - Name=" + FName); });
}

void TSMTP::LoadMail(TXMLSMTP& smtp, IXMLContext* Context) {
  smtp.ContentType = HeaderText(Expanded(u"ContentType"));
  WideString from = Expanded(u"FromAddress");
  // Without a sender in the script, the mail goes out under the user name held in the context; the
  // display name below falls back in the same way.
  if (from.empty() && Context) from = Context->GetValue(names::kUserName);
  smtp.FromAddress = from;
  WideString fromName = Expanded(u"FromName");
  if (fromName.empty() && Context) fromName = Context->GetValue(names::kUserFullName);
  smtp.FromName = HeaderText(fromName);

  // Shared by To and Cc: the prefix picks the child texts and the member pointer the client's
  // list. The single address is added first, then each line of the list.
  auto recipients = [&](const WideString& prefix, void (TXMLSMTP::*add)(const WideString&, const WideString&)) {
    const WideString address = Expanded(prefix + u"Address");
    if (!address.empty()) (smtp.*add)(address, HeaderText(Expanded(prefix + u"Name")));
    for (const WideString& line : MailListLines(Expanded(prefix + u"List"))) {
      const TMailListEntry entry = ParseMailListLine(line);
      // An entry such as "Sales <>" has a name but no address and is skipped.
      if (!TrimW(entry.Address).empty()) (smtp.*add)(entry.Address, HeaderText(entry.Name));
    }
  };
  recipients(u"To", &TXMLSMTP::AddTo);
  recipients(u"Cc", &TXMLSMTP::AddCc);

  smtp.Subject = HeaderText(Expanded(u"Subject"));
  // Puts a line break before table rows, which spreads long table markup over several lines:
  // "<table><tr>" is split between the two tags.
  smtp.Body = WideToAnsi(StringReplaceW(Expanded(u"Body"), u"><tr", u">\r\n<tr", true, true));
  AttachPreparedFile(smtp, Context);
  smtp.Headers.SetValue(kMaxRetries, Expanded(u"MaxRetries"));
  // ExtraHeaders lists names only. Each value comes from the context entry of the same name, and a
  // header without a value is left out.
  for (const WideString& name : MailListLines(Property(u"ExtraHeaders"))) {
    const WideString value = Context ? Context->GetValue(name) : WideString();
    if (!value.empty()) smtp.Headers.SetValue(name, HeaderText(value));
  }
}

void TSMTP::SendThreaded(std::unique_ptr<TXMLSMTP> smtp) {
  const WideString onSuccess = Property(u"OnSuccess");
  const WideString onFailure = Property(u"OnFailure");
  std::unique_ptr<TSMTPResult> result;
  // With neither action given, no handler is made and the thread runs without callbacks.
  if (!onSuccess.empty() || !onFailure.empty()) {
    result = std::make_unique<TSMTPResult>();
    result->OnSuccess = onSuccess;
    result->OnFailure = onFailure;
    // The thread reports after this call has returned, when the current request may be over, so
    // the handler holds a request object of its own.
    TComPtr<TXMLRequest> copy = MakeCom<TXMLRequest>(nullptr, nullptr);
    if (TComPtr<IXMLRequest2> current = Request2(CurrentRequest().get())) copy->Assign(current.get());
    result->Request = TComPtr<IXMLRequest>(copy.get());
  }
  auto* thread = new TXMLSMTPThread();
  try {
    const WideString gramName = XMLGram() ? XMLGram()->GetName() : WideString();
    // Only the first recipient is named in the thread's description.
    const WideString receiver = smtp->ToList.Count() > 0 ? smtp->ToList[0] : WideString();
    thread->Infos = gramName + u"." + FName + u" Sender[" + smtp->FromName + u"] Receiver[" + receiver + u"]";
  } catch (...) {
    // Nothing else owns the thread before it starts, so a failure while building the text has to
    // delete it here.
    delete thread;
    throw;
  }
  // The description above still reads the client, so ownership moves only after it is built.
  thread->SMTP.Own(std::move(smtp));
  if (result) {
    // The thread's Data takes ownership and the callbacks keep just the plain pointer, so the
    // handler must stay in Data for as long as they can be called.
    TSMTPResult* handler = result.release();
    thread->Data.Own(handler);
    thread->OnSuccess = [handler](TXMLSMTPThread* t) { handler->Succeeded(t); };
    thread->OnError = [handler](TXMLSMTPThread* t, const Exception& e) { handler->Failed(t, e); };
  }
  // Started last, because the thread may finish or fail at once and needs its client and callbacks
  // in place.
  thread->Start();
}

void TSMTP::DoProcess(IXMLContext* Context, IXMLCursor* Input, IXMLCursor* Output) {
  if (FThreaded) {
    auto smtp = std::make_unique<TXMLSMTP>();
    LoadSMTPSettings(*smtp);
    // Expanded here, unlike in PrepareFromDOMElement, so a variable can choose direct mail anew
    // for each run.
    const WideString direct = Expanded(u"DirectMail");
    smtp->DirectMail = direct.empty() ? CurrentSettings().SMTPDirectMail == u"1" : direct == u"1";
    LoadMail(*smtp, Context);
    SendThreaded(std::move(smtp));
  } else {
    if (!FSMTP) throw Exception(u"TSMTP.DoProcess - Name=" + FName + u" not prepared");
    // This client is kept from run to run, so it is cleared before the next mail is loaded.
    FSMTP->Clear();
    LoadMail(*FSMTP, Context);
    if (Property(u"KeepConnection") == u"1") FSMTP->Connect();
    FSMTP->Send();
  }
  // Reached once the mail is sent or handed to its thread. In the threaded case the result is not
  // known yet, and an exception above skips this call.
  TXMLInstruction::DoProcess(Context, Input, Output);
}
