// What a request sends to its client (TRequestResponse,
// XMLRequestResponsePrivate.h). Everything handed to the web response is
// 8-bit text.
//
// Header and cookie texts never hold CR or LF: such a text would end its
// header early and let the rest pass as headers or body of its own. A
// header or cookie name is an HTTP token (no ":", blanks or separators), and
// no part of a cookie holds ";", which would add an attribute of its own.
#include <algorithm>
#include <cmath>

#include "foundation/Errors.h"
#include "foundation/Files.h"
#include "foundation/GZip.h"
#include "foundation/PublicMessage.h"
#include "foundation/Secrets.h"
#include "foundation/ServerNames.h"
#include "foundation/SettingsTable.h"
#include "foundation/StreamHolder.h"
#include "foundation/XMLRequest.h"
#include "foundation/XMLRequestResponsePrivate.h"
#include "foundation/XMLUtils.h"
#include "platform/win/Format.h"
#include "platform/win/Paths.h"

namespace {

constexpr std::u16string_view kSource = u"TXMLRequest";

// The level is tested here, but the caller has built the text by then; a costly text needs its own
// test of LogLevelDebug around it, as in CompressContent.
void Debug(const ITraceRequest* request, const WideString& text) {
  if (LogLevelDebug) TraceDebug(LogSettings, request, kSource, text);
}

// Raises when the text of a header or cookie field holds CR or LF.
void CheckHeaderText(std::u16string_view operation, std::u16string_view what, std::u16string_view text) {
  if (text.find_first_of(u"\r\n") == std::u16string_view::npos) return;
  throw Exception(u"TXMLRequest." + WideString(operation) + u" - CR or LF refused in " + WideString(what));
}

// Raises unless the name is an HTTP token (IsHttpToken).
void CheckHeaderName(std::u16string_view operation, std::u16string_view what, std::u16string_view name) {
  // ASCII is tested on the UTF-16 text before the conversion, because narrowing to 8 bits may
  // substitute characters and hide what was really given.
  bool ascii = std::all_of(name.begin(), name.end(), [](char16_t c) { return c < 0x80; });
  if (!ascii || !IsHttpToken(WideToAnsi(name)))
    throw Exception(u"TXMLRequest." + WideString(operation) + u" - " + WideString(what) + u" is not an HTTP token: " +
                    WideString(name));
}

// Raises when a part of a cookie holds ";".
void CheckCookieText(std::u16string_view what, std::u16string_view text) {
  if (text.find(u';') == std::u16string_view::npos) return;
  throw Exception(u"TXMLRequest.SetCookie - \";\" refused in " + WideString(what));
}

bool IsFolderSeparator(char16_t c) { return c == u'\\' || c == u'/' || c == u':'; }

// The name without its folder.
WideString FileNamePart(const WideString& path) {
  // "C:\out\a.pdf" gives "a.pdf"; a path that ends in a separator gives "".
  size_t i = path.size();
  while (i > 0 && !IsFolderSeparator(path[i - 1])) --i;
  return path.substr(i);
}

// The extension with its dot ("" when none).
size_t ExtensionPos(const WideString& name) {
  // The result is a position, not the text: 10 for "report.tar.gz", the last dot. Without a dot it
  // is the length, so substr(0, pos) is the whole name and substr(pos) is empty.
  size_t dot = name.rfind(u'.');
  return dot == WideString::npos ? name.size() : dot;
}

// A Windows file time (100 ns units since 1601) as a local date-time.
TDateTime FileTimeToLocalDateTime(int64_t fileTime) {
  constexpr int64_t kTicksTo1970 = 116444736000000000LL;
  int64_t sinceUnix = fileTime - kTicksTo1970;
  // Rounds down also before 1970, so that the rest is never negative. One tick before 1970 (-1)
  // gives second -1 and a rest of 9999999 ticks, where plain division would give second 0 and a
  // rest of -1.
  int64_t seconds = sinceUnix >= 0 ? sinceUnix / 10000000 : -((-sinceUnix + 9999999) / 10000000);
  // The ticks left over become a fraction of a day, the unit of TDateTime; whole seconds alone
  // would lose them.
  double fraction = double(sinceUnix - seconds * 10000000) / 1e7 / 86400.0;
  return UnixToDateTime(seconds, true) + fraction;
}

// A quoted-string parameter value: backslash and double quote escaped.
WideString QuotedParameter(const WideString& text) {
  // A name such as a"b becomes a\"b; unescaped, its quote would end the parameter early.
  WideString out;
  for (char16_t c : text) {
    if (c == u'"' || c == u'\\') out += u'\\';
    out += c;
  }
  return out;
}

}  // namespace

// ---- content, type and headers --------------------------------------------------------

void TRequestResponse::SetContent(const WideString& Text) {
  // Only the asynchronous flag stops the call. Without a web response the text is still kept for
  // GetContent.
  if (FAsync) return;
  FContent = Text;
  // The content lives in one form at a time: setting the text drops any UTF-8 bytes, or GetContent
  // would decode the old bytes over it.
  FContentInUtf8 = false;
  FContentUtf8.clear();
  if (FWebResponse) FWebResponse->Content = WideToAnsi(Text);
}

void TRequestResponse::SetContentUtf8(std::string Text) {
  if (FAsync) return;
  FContent.clear();
  FContentUtf8 = std::move(Text);
  // The flag, not the emptiness of a string, tells which form is current, so an empty UTF-8
  // content also replaces an earlier text.
  FContentInUtf8 = true;
  if (FWebResponse) FWebResponse->Content = Utf8ToAnsi(FContentUtf8);
}

WideString TRequestResponse::GetContent() {
  if (FContentInUtf8) {
    // Converts once and keeps the result, so later calls return the stored text. The flag falls
    // only after the conversion, which leaves the bytes in use should it raise.
    FContent = Utf8ToWide(FContentUtf8);
    FContentInUtf8 = false;
    // The swap with a temporary gives the memory back; clear() could keep the capacity of a large
    // content.
    std::string().swap(FContentUtf8);
  }
  return FContent;
}

void TRequestResponse::SetContentStream(IUnknown* Stream) {
  if (!ClientResponse()) return;  // the holder keeps (and frees) what it holds
  if (!Stream) {
    FContentStream.reset();
    return;
  }
  TComPtr<IStreamHolder> holder;
  // Raised before FContentStream is touched, so an object of the wrong kind leaves the earlier
  // stream in place.
  if (!Supports(Stream, holder)) throw Exception(u"TXMLRequest.SetContentStream - the object is not a stream");
  FContentStream = holder->TakeStream();
}

void TRequestResponse::SetContentStream(std::unique_ptr<TStream> Stream) {
  // With no client the stream passed in is freed as the parameter goes out of scope, and the one
  // already held stays.
  if (ClientResponse()) FContentStream = std::move(Stream);
}

void TRequestResponse::SetContentType(const WideString& Text) {
  TWebResponse* r = ClientResponse();
  if (!r) return;
  // The check comes after the test for a client, so a bad text raises nothing where there is
  // nobody to send it to.
  CheckHeaderText(u"SetContentType", u"the content type", Text);
  r->ContentType = WideToAnsi(Text);
}

void TRequestResponse::SetCustomHeader(const WideString& Name, const WideString& Value) {
  TWebResponse* r = ClientResponse();
  if (!r) return;
  // CR and LF are ruled out first because the later checks put the name into their own messages.
  CheckHeaderText(u"SetCustomHeader", u"a header name", Name);
  CheckHeaderName(u"SetCustomHeader", u"the header name", Name);
  CheckHeaderText(u"SetCustomHeader", u"the header " + Name, Value);
  r->SetCustomHeader(WideToAnsi(Name), WideToAnsi(Value));
}

void TRequestResponse::SetResponseDate(double Value) {
  if (TWebResponse* r = ClientResponse()) r->Date = Value;
}

void TRequestResponse::SetResponseExpires(double Value) {
  if (TWebResponse* r = ClientResponse()) r->Expires = Value;
}

void TRequestResponse::SetResponseLastModified(double Value) {
  if (TWebResponse* r = ClientResponse()) r->LastModified = Value;
}

WideString TRequestResponse::GetReasonString() const {
  return FWebResponse ? AnsiToWide(FWebResponse->ReasonString) : WideString();
}

void TRequestResponse::SetReasonString(const WideString& Value) {
  if (!FWebResponse) return;
  CheckHeaderText(u"SetReasonString", u"the reason", Value);
  FWebResponse->ReasonString = WideToAnsi(Value);
}

// 0 stands for "no web response". Unlike the header setters, the status and reason methods do not
// look at the asynchronous flag.
int32_t TRequestResponse::GetStatusCode() const { return FWebResponse ? FWebResponse->StatusCode : 0; }

void TRequestResponse::SetStatusCode(int32_t Value) {
  if (FWebResponse) FWebResponse->StatusCode = Value;
}

// ---- cookies, redirect, raw writes -------------------------------------------------------

void TRequestResponse::SetCookie(const WideString& Name, const WideString& Value, const WideString& Domain,
                                 const WideString& Path, double Expires) {
  TWebResponse* r = ClientResponse();
  if (!r) return;
  // All checks run before the cookie is built, so a refused part leaves the cookie list as it was.
  // The name comes first, as the messages of the following checks contain it.
  CheckHeaderText(u"SetCookie", u"a cookie name", Name);
  CheckHeaderText(u"SetCookie", u"the cookie " + Name, Value);
  CheckHeaderText(u"SetCookie", u"the domain of the cookie " + Name, Domain);
  CheckHeaderText(u"SetCookie", u"the path of the cookie " + Name, Path);
  CheckHeaderName(u"SetCookie", u"the cookie name", Name);
  CheckCookieText(u"the cookie " + Name, Value);
  CheckCookieText(u"the domain of the cookie " + Name, Domain);
  CheckCookieText(u"the path of the cookie " + Name, Path);
  TWebCookie cookie;
  cookie.Name = WideToAnsi(Name);
  cookie.Value = WideToAnsi(Value);
  cookie.Domain = WideToAnsi(Domain);
  cookie.Path = WideToAnsi(Path);
  // An Expires of 0 means that none was given: the cookie keeps the default it was constructed
  // with.
  if (Expires != 0) cookie.Expires = Expires;
  // Cookies are appended without a search for the name, so setting one name twice puts two entries
  // in the list.
  r->Cookies.push_back(std::move(cookie));
}

// The framework's own lasting cookies (the Tavrik_ names: a guest's
// identity, a recording) are for the server only, and sent only with
// requests of its own site; an application's cookies stay as scripts
// expect them.
void TRequestResponse::SetPersistentCookie(const WideString& Name, const WideString& Value) {
  // Date-times count days, so the cookie lasts 1000 days from now.
  SetCookie(Name, Value, WideString(), FInput.GlobalValue(names::kCookiesPath), Now() + 1000);
  // SetCookie returns nothing, so the cookie it added is found as the last of the list; with no
  // client there is none and the attributes are skipped. The first seven characters of the name,
  // the length of "Tavrik_", are compared with the prefix.
  if (TWebResponse* r = ClientResponse(); r && !r->Cookies.empty() && r->Cookies.back().Name == WideToAnsi(Name) &&
                                          SameTextW(std::u16string_view(Name).substr(0, 7), names::kPrefix)) {
    r->Cookies.back().HttpOnly = true;
    r->Cookies.back().SameSite = "Strict";
  }
}

void TRequestResponse::Redirect(const WideString& URL) {
  TWebResponse* r = ClientResponse();
  if (!r) return;
  CheckHeaderText(u"Redirect", u"the URL", URL);
  r->SendRedirect(WideToAnsi(URL));
}

void TRequestResponse::WriteToClient(const WideString& Text) {
  TWebResponse* r = ClientResponse();
  // The text goes straight to the HTTP request: neither the stored content nor the content stream
  // is read or changed.
  if (r && r->HTTPRequest()) r->HTTPRequest()->WriteClient(WideToAnsi(Text));
}

// ---- files ----------------------------------------------------------------------------

void TRequestResponse::SendFile(const WideString& FileName, bool Preload) {
  // Tested at the call for both ways of sending, and also for an asynchronous request, so a
  // missing file is reported to the caller at once and not first when the response is sent.
  if (FileName.empty() || !win::FileExists(FileName)) throw Exception(WideString(kNoFileToSend));
  // A preloaded file is held in memory and may change or vanish afterwards. Otherwise only the
  // name is kept until SendResponse opens the file, and a later call replaces it.
  if (Preload) StreamFile(FileName, true);
  else FFileToSend = FileName;
}

void TRequestResponse::StreamFile(const WideString& FileName, bool InMemory) {
  try {
    WideString sizeText;
    TDateTime fileDate = 0;
    // Date, size and stream are obtained in one step, so that a failure of any of them is handled
    // in one place: the handler below drops the stream and raises again with ERR_LOADING_FILE
    // added.
    auto open = [&] {
      auto file = std::make_unique<TFileStream>(FileName, TFileStream::fmOpenRead);
      fileDate = FileTimeToLocalDateTime(win::FileAge(FileName));
      sizeText = IntToStrW(file->Size());
      if (InMemory) {
        auto memory = std::make_unique<TMemoryStream>();
        memory->CopyFrom(*file, 0);
        // Copying leaves the position at the end; a reader starting there would get nothing.
        memory->SetPosition(0);
        FContentStream = std::move(memory);
      } else {
        FContentStream = std::move(file);
      }
    };
    AddFailureContext(open, [&] {
      FContentStream.reset();
      ReRaiseCurrentWithContext(u"ERR_LOADING_FILE");
    });
    WideString name = FInput.Context().GetValue(names::kOutputFileName);
    if (name.empty()) name = FileNamePart(FileName);
    WideString agent = FInput.Context().GetValue(names::kUserAgent);
    // PosW gives 0 when the text is not found, so the name is converted for a known agent without
    // "MSIE" in it; with no agent given it stays as it is.
    if (!agent.empty() && PosW(u"MSIE", agent) == 0) name = Latin1ToUTF8(WideToAnsi(name));
    WideString contentType = FInput.Context().GetValue(names::kOutputContentType);
    size_t dot = ExtensionPos(name);
    // The type follows the extension the name had before any renaming: "mail.eml" sent as
    // "mail.mht" is still message/rfc822. A type set in the context wins over both defaults.
    if (UpperW(name.substr(dot)) == u".EML") {
      if (FInput.GlobalValue(names::kEMLtoMHT) == u"1" || FInput.Context().GetValue(names::kEMLtoMHT) == u"1")
        name = name.substr(0, dot) + u".mht";
      if (contentType.empty()) contentType = u"message/rfc822";
    } else if (contentType.empty()) {
      contentType = u"application/octet-stream";
    }
    WideString disposition = FInput.Context().GetValue(names::kOutputContentDisposition);
    // A disposition from the context is used as it stands. Otherwise a.pdf of 12 bytes gives:
    // inline; filename="a.pdf"; size=12; and only application/force-download turns inline into
    // attachment.
    if (disposition.empty())
      disposition = WideString(contentType == u"application/force-download" ? u"attachment" : u"inline") +
                    u"; filename=\"" + QuotedParameter(name) + u"\"; size=" + sizeText + u";";
    SetResponseDate(fileDate);
    SetContentType(contentType);
    SetResponseExpires(0);
    SetResponseLastModified(Now());
    SetCustomHeader(u"Content-Disposition", disposition);
  } catch (const Exception& e) {
    // The client gets its answer here, and the exception still goes on to the caller. Without a
    // client only the second happens.
    if (TWebResponse* r = ClientResponse()) {
      r->Content = WideToAnsi(u"Error while streaming file " + FileName + u"\r\n" + u"Error message: " + e.Message());
      r->SendResponse();
    }
    throw;
  }
}

// ---- sending ------------------------------------------------------------------------------

bool TRequestResponse::GZipAccepted() {
  static const TContextKey kGZipKey = TContextKey::Known(names::kGZIP);
  static const TContextKey kAcceptEncodingKey = TContextKey::Known(u"Request.AcceptEncoding");
  // The global setting must be on; the context can only switch compression off, and a missing
  // value there does not. The header is upper-cased first, so "gzip, deflate" is matched at
  // position 1.
  return SettingsOfParams(FInput.GlobalParams().get()).GZIP && FInput.Context().Get(kGZipKey) != u"0" &&
         PosW(u"GZIP", UpperW(FInput.Context().Get(kAcceptEncodingKey))) > 0;
}

void TRequestResponse::CompressContent(TStream& source, TWebResponse& response) {
  static const WideString kStep = u"TXMLRequest.SendResponse.ProcessContentEncoding - ";
  Debug(FTrace, kStep + WideString(u"GZIP Enabled and Suppoted by browser => Content returned with GZIP "
                                   u"content-encoding"));
  // The level is passed as a digit character, 6 as '6', which works for 0 to 9 only.
  const char levelChar = char('0' + SettingsOfParams(FInput.GlobalParams().get()).GZIPCompression);
  // The source may have been read or written before, so compression has to start from its
  // beginning.
  source.SetPosition(0);
  auto compressed = std::make_unique<TMemoryStream>();
  Debug(FTrace, kStep + WideString(u"Before GZipCompressStream"));
  int64_t start = GetTicks();
  {
    // The inner block ends the timer right after the compression, which keeps the trace lines out
    // of the statistics.
    TStatsTimer timer(GZipStats);
    GZipCompressStream(source, *compressed, levelChar);
  }
  int64_t elapsed = ElapsedTicks(start);
  Debug(FTrace, kStep + WideString(u"After GZipCompressStream"));
  compressed->SetPosition(0);
  int64_t originalSize = source.Size();
  // Both sizes are read before the stream is moved into the response, after which the local
  // pointer is empty.
  int64_t compressedSize = compressed->Size();
  // The response is touched only from here on: a compression that raises leaves its content and
  // encoding unchanged.
  response.Content.clear();
  response.SetContentStream(std::move(compressed));
  if (LogLevelDebug) {
    // An empty source has no rate: it counts as 0.
    int64_t rate =
        originalSize > 0 ? int64_t(std::trunc(100.0 - double(compressedSize) / double(originalSize) * 100.0)) : 0;
    double ms = TicksPerSecond > 0 ? double(elapsed) * 1000.0 / double(TicksPerSecond) : 0;
    Debug(FTrace, kStep + u"GZIP - Original Size: " + IntToStrW(originalSize) + u" Compressed Size: " +
                      IntToStrW(compressedSize) + u" Rate: " + IntToStrW(rate) + u" % in " +
                      FloatToStrF(ms, TFloatFormat::ffFixed, 15, 3) + u"ms");
  }
  response.ContentEncoding = "gzip";
}

void TRequestResponse::SendResponse() {
  TWebResponse* r = ClientResponse();
  // A request told to skip leaves before anything is consumed, so the file and the stream stay in
  // place for a later call.
  if (!r || FInput.Context().GetValue(names::kSkipSendResponse) == u"1") return;
  if (!FFileToSend.empty()) {
    // The name is taken off before streaming, so neither a failure nor a second call streams the
    // file again. StreamFile puts the file into FContentStream, which the next step picks up; for
    // HEAD it is not opened at all.
    WideString file = std::move(FFileToSend);
    FFileToSend.clear();
    if (!FIsHead) StreamFile(file, false);
  }
  if (FContentStream) {
    // A local owner takes the stream, so the request gives it up in every case; for HEAD, or once
    // compressed, it is freed at the end of this block.
    std::unique_ptr<TStream> stream = std::move(FContentStream);
    if (!FIsHead) {
      if (GZipAccepted()) {
        CompressContent(*stream, *r);
      } else {
        stream->SetPosition(0);
        r->SetContentStream(std::move(stream));
      }
    }
  } else if (!FIsHead && !r->Content.empty() && GZipAccepted()) {
    TMemoryStream text(r->Content);
    CompressContent(text, *r);
  }
  // Comes last so that it also removes a text that SetContent had put straight into the web
  // response.
  if (FIsHead) {
    Debug(FTrace, u"SendResponse - HEAD request -> removing Content");
    r->Content.clear();
    r->SetContentStream(nullptr);
  }
  // A response that has already gone out is not sent a second time.
  if (!r->Sent()) {
    Debug(FTrace, u"SendResponse - Sending response to client");
    r->SendResponse();
    Debug(FTrace, u"SendResponse - Response sent and received by client");
  }
}

// ---- the error response ------------------------------------------------------------------

void SendErrorResponse(IXMLRequest2* request, const WideString& message) {
  if (!request) return;
  WideString code = request->GetErrorCodeDirect();
  if (code.empty()) code = u"Server";
  // Despite the name nothing is sent here: the error document only becomes the content, and
  // SendResponse has still to be called.
  request->SetContentType(u"text/xml");
  request->SetContent(FormatErrorDocument(code, message));
}

void SendErrorResponse(IXMLRequest2* request, const Exception& e) {
  if (!request) return;
  TWideStrings* log = request->GetLogErrors();
  // The first logged error is preferred, since the exception arriving here may be a later one. A
  // missing or empty log falls back to the exception's own message.
  const WideString message = log && log->GetCount() > 0 ? log->Get(0) : e.Message();
  // The message goes through PublicErrorMessage here; the overload taking a text makes no such
  // call itself.
  SendErrorResponse(request, PublicErrorMessage(message, CurrentHiddenNames()));
}
