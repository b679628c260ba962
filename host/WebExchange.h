// What the web host keeps of one request, from its headers to the end of
// its response (WebHost.cpp, WebRequestFill.cpp).
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/XMLRequest.h"
#include "host/WebHost.h"
#include "platform/web/HttpdRequest.h"

struct MHD_PostProcessor;
struct MHD_Connection;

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
  int RefusedStatus = 0;     // not 0: answer with this status, no dispatch
  std::string RefusedText;
  bool CloseAfter = false;  // the refusal closes the connection
  MHD_PostProcessor* Post = nullptr;
  // The request id a progress page follows the form body by (empty: none),
  // the body's announced length (0: none), and whether its end was reported.
  WideString UploadID;
  uint64_t ContentLength = 0;
  bool UploadReported = false;

  // Fields of the request so far (the query's, the form's, the uploads),
  // and the most it may have.
  size_t Fields = 0, FieldLimit = 0;

  // Counts a field of the body in; false, the request refused, past the limit.
  bool CountField() {
    if (++Fields <= FieldLimit) return true;
    Refuse(413, "The request has more than " + std::to_string(FieldLimit) + " fields");
    return false;
  }
  void Refuse(int status, std::string text) {
    if (RefusedStatus) return;
    RefusedStatus = status;
    RefusedText = std::move(text);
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
struct TWebHost::TExchange {
  TIncoming In;
  bool Begun = false;  // its head is in (BeginExchange ran)
  std::shared_ptr<TResponseChannel> Channel = std::make_shared<TResponseChannel>();
  MHD_Connection* Connection = nullptr;
  bool Dispatched = false;  // the body is read (a dispatch started, or the refusal went out)
  bool Queued = false;      // the response is handed to the server
  // Request and User are read by other threads (the shutdown's kill, the
  // access log's line) under the exchange's own lock.
  std::mutex Lock;
  TXMLRequest* Request = nullptr;  // from its arrival to the end of its dispatch
  std::unique_ptr<TWork> Work;     // the same time
  int64_t ArrivedAt = 0;           // ticks: the head came in
  int64_t QueuedAt = 0;            // ticks: the response was handed to the server (0: not yet)
  // For the access log (its target taken from the head, while it has one):
  // the arrival, the status and bytes of what went out (a streamed body
  // counted as it is read), and the authenticated user (under Lock: a
  // client that goes away ends the exchange while its dispatch runs).
  std::string LogTarget;
  std::chrono::system_clock::time_point ArrivedTime;
  std::chrono::steady_clock::time_point ArrivedClock;
  int Status = 0;
  uint64_t Sent = 0;
  std::shared_ptr<std::atomic<uint64_t>> Streamed;
  std::string User;
};
