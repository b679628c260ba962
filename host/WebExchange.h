// What the web host keeps of one request, from its headers to the end of
// its response (WebHost.cpp, WebRequestFill.cpp).
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/XMLRequest.h"
#include "host/WebHost.h"
#include "platform/web/HttpdRequest.h"

struct MHD_PostProcessor;
struct MHD_Connection;

namespace host {

// A request the host answers itself instead of dispatching it, or in place
// of what its dispatch made: the status (0: a failure of the host's own,
// answered 500), the reason, and whether the connection closes after the
// answer. TWebHost::Fail makes the answer; where the failure met the
// request (Step) decides its shape.
struct THostFailure {
  enum class TStep {
    Read,        // while the request was read: the reason as plain text, queued now
    BesideBody,  // in the middle of its body: written beside it, the connection shut
    Dispatch,    // the dispatch raised: the request's XML error document
    Send,        // what the dispatch made cannot go out: the plain XML error document
    Run,         // the request could not be filled or run: plain text, the reason traced
  };
  TStep Step = TStep::Read;
  int Status = 0;
  std::string Reason;  // UTF-8; of a failure of the host's own, the whole text (what a client sees is its public part)
  bool Close = false;

  // The client's request refused with Status.
  static THostFailure Refusal(int status, std::string reason, bool close = false) {
    return {TStep::Read, status, std::move(reason), close};
  }
  // A failure of the host's own at Step.
  static THostFailure Fault(TStep step, std::string reason) { return {step, 0, std::move(reason), false}; }
};

}  // namespace host

// What the client sent, collected on the server's thread.
struct TWebHost::TIncoming {
  struct TUpload {
    std::string Field, ClientName, ContentType, Path;
    int Fd = -1;
  };
  // A body that is not a form: kept whole when it is XML.
  enum class TBody { None, Xml, Soap };

  // RemoteAddr: the client's address, from a trusted proxy's
  // X-Forwarded-For when the peer is one; ForwardedHttps: such a proxy says
  // the client reached it over https.
  std::string Method, Path, Version, RemoteAddr, UploadFolder;
  std::string Query;  // the URL's text after "?", as the client sent it
  bool ForwardedHttps = false;
  THeaderList Headers, Cookies, QueryFields, FormFields;
  std::vector<TUpload> Uploads;
  TBody Body = TBody::None;
  std::string RawBody;
  uint64_t BodySize = 0;
  // The body's limit (from its kind), and that of the fields of a
  // multipart body, held in memory, with what they hold so far.
  uint64_t BodyLimit = 0, FormLimit = 0, FormSize = 0;
  bool BodyFollows = false;  // the head announced a body (a length above 0, or chunked)
  // The first reason found to answer the request without a dispatch.
  std::optional<host::THostFailure> Refusal;
  MHD_PostProcessor* Post = nullptr;
  // The request id a progress page follows the form body by (empty: none,
  // or its end was reported), and the body's announced length (0: none).
  WideString UploadID;
  uint64_t ContentLength = 0;

  // Fields of the request so far (the query's, the form's, the uploads),
  // and the most it may have.
  size_t Fields = 0, FieldLimit = 0;

  // Counts a field of the body in; false, the request refused, past the limit.
  bool CountField() {
    if (++Fields <= FieldLimit) return true;
    Refuse(host::THostFailure::Refusal(413, "The request has more than " + std::to_string(FieldLimit) + " fields"));
    return false;
  }
  void Refuse(host::THostFailure failure) {
    if (!Refusal) Refusal = std::move(failure);
  }
  void CloseUploads() {
    for (TUpload& u : Uploads)
      if (u.Fd >= 0) {
        ::close(u.Fd);
        u.Fd = -1;
      }
  }
  // The temporary files go with the request: whatever the dispatch left.
  void DeleteUploads() {
    CloseUploads();
    for (TUpload& u : Uploads)
      if (!u.Path.empty()) {
        ::unlink(u.Path.c_str());
        u.Path.clear();
      }
  }
  ~TIncoming();
};

// The framework's request of an exchange with the web objects it reads and
// answers through: made when the request has arrived, gone when its
// dispatch ends.
struct TWebHost::TWork {
  TWork(TIncoming& in, TResponseChannel& channel);
  THttpdWebRequest Web;
  THttpdWebResponse Response;
  TComPtr<TXMLRequest> Request;
  bool Answered = false;  // answered by the host itself (an unreadable SOAP envelope): no dispatch
};

// One request on its connection. Shared by the connection's handlers and
// the worker, which may outlive the connection when the client goes away.
//
// Its life is one state, changed only by Enter, which holds it to the
// moves below:
//   ReadHead  made when its request line came in, until its head is in;
//   ReadBody  the head is in, its body (if any) is read;
//   Queued    the body is in and a dispatch admitted: filled, it waits for
//             a thread (its connection suspended, unless it runs on the
//             loop's thread that read it, right after the turn);
//   Running   its dispatch runs, or ran and its head has not gone to the
//             server yet;
//   Writing   an answer is with the server: the dispatch's, or the host's
//             own for a request refused while it was read;
//   Done      the server is through with it: its answer went out, or the
//             connection went away (a dispatch may still be running).
// ReadHead -> ReadBody -> Queued -> Running -> Writing -> Done; a refusal
// goes from ReadHead or ReadBody to Writing, and a connection that goes
// away goes from any state to Done (from Queued only when it is not
// suspended; its run then leaves it Done).
struct TWebHost::TExchange {
  enum class TState { ReadHead, ReadBody, Queued, Running, Writing, Done };
  using TClock = std::chrono::steady_clock;

  TIncoming In;
  std::shared_ptr<TResponseChannel> Channel = std::make_shared<TResponseChannel>();
  MHD_Connection* Connection = nullptr;
  // Request and User are read by other threads (the shutdown's kill, the
  // access log's line) under the exchange's own lock.
  std::mutex Lock;
  TXMLRequest* Request = nullptr;  // from its arrival to the end of its dispatch
  std::unique_ptr<TWork> Work;     // the same time
  // For the access log (its target taken from the head, while it has one):
  // the status and bytes of what went out (a streamed body counted as it
  // is read), and the authenticated user (under Lock: a client that goes
  // away ends the exchange while its dispatch runs).
  std::string LogTarget;
  int Status = 0;
  uint64_t Sent = 0;
  std::shared_ptr<std::atomic<uint64_t>> Streamed;
  std::string User;
  host::TDispatchShards::TEntry Running;  // among the host's dispatches under way

  TState State() const {
    std::lock_guard own(StateLock);
    return FState;
  }
  // Moves to Next (a move its life allows), noting when.
  void Enter(TState next);
  // A dispatch was admitted for it (it entered Queued): the connection's
  // end counts it out.
  bool Admitted() const {
    std::lock_guard own(StateLock);
    return FAdmitted;
  }
  // How long since its head came in (it left ReadHead; the one clock of the
  // exchange: the access log's time and the statistics' are taken from it),
  // and since it entered Writing (the clock is read only for these moves).
  // Now: the clock's reading, when the caller has one.
  TClock::duration SinceStart(TClock::time_point now = TClock::now()) const;
  TClock::duration SinceWriting(TClock::time_point now = TClock::now()) const;

  // Gives up the framework's request and its web objects: the request can
  // no longer be killed.
  void EndWork();

 private:
  mutable std::mutex StateLock;
  TState FState = TState::ReadHead;
  bool FAdmitted = false;
  TClock::time_point FStart, FWriting;
};
