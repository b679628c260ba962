// The web request and web response that the HTTP host (host/WebHost.h) fills.
//
// What the client sent is copied into THttpdWebRequest before dispatch
// starts, so the objects never touch the server library from the
// dispatching thread. What the framework sends goes into a TResponseChannel:
// the status and headers once, then the body in pieces, which the
// connection's thread hands to the client as they come. The response's
// headers go out at the first SendResponse, SendRedirect or WriteClient;
// the body stays open until the dispatch has ended, so bytes written after
// SendResponse (progress pages) still reach the client.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/web/WebObjects.h"
#include "platform/win/Exceptions.h"

using THeaderList = std::vector<std::pair<std::string, std::string>>;

// True when the text holds a CR or an LF.
bool HasLineBreak(std::string_view text);

// The fields of a URL's query (the text after "?") as libmicrohttpd reads
// them: split at "&", a name and a value at the first "=" ("" when there is
// none), "+" as a space and "%XX" decoded (any other "%" kept as it is); an
// empty piece is a field without name, except after the last "&". False,
// with Fields holding the first MaxFields, when the query has more fields.
// The time is linear in the query's length.
bool ParseQueryString(std::string_view query, size_t maxFields, THeaderList& fields);

// The date-time (local time) as an HTTP date, "Sun, 06 Nov 1994 08:49:37 GMT".
std::string HttpDate(TDateTime t);

// The hand-over between the dispatching thread (writer) and the server's
// connection (reader). Thread-safe.
//
// The reader never blocks, since one server thread serves many connections:
// when what it needs is not there yet it parks (it calls the suspend
// function it passes, under the channel's lock), and the writer's next
// change (a head, bytes, the end) calls the resume function once, under the
// lock too. So a resume always follows its suspend.
class TResponseChannel {
 public:
  // Writer: the status and headers; later calls are ignored.
  void SetHead(int32_t status, THeaderList headers);
  // Writer: body bytes, or a stream read to its end (owned from now on).
  // False once the client is gone. Bytes moved in are kept as they are (no
  // copy), and a whole body of one piece reaches the server in the same
  // buffer.
  bool Append(std::string bytes);
  bool Append(std::unique_ptr<TStream> stream);
  // Writer: what follows ends the response; a parked reader is woken only
  // by Finish, so the response goes out whole.
  void Hold();
  // Writer: the body is complete (sets a head of 500 when none was set).
  void Finish();
  bool HeadSet() const;

  // Reader: what resumes a parked reader.
  void SetResume(std::function<void()> resume);
  // Reader: true when the head is set; else parks and answers false.
  bool HeadReadyOrPark(const std::function<void()>& suspend);
  // Reader: the head (once HeadReadyOrPark said it is there).
  std::pair<int32_t, THeaderList> Head() const;
  // Reader: the same, the headers moved out (for the one response made of them).
  std::pair<int32_t, THeaderList> TakeHead();
  // Reader: when the body is complete and holds bytes only, moves them into
  // Body and answers true (the whole response can go out at once). A body
  // appended in one piece arrives as the very buffer the writer appended.
  bool TakeWholeBody(std::string& body);
  // Reader: when the body is complete, its length in bytes.
  bool CompleteLength(uint64_t& length);
  // Reader: copies body bytes and answers how many (> 0); -1 at the end of
  // the body or once closed; 0 when there are none yet: then it has parked.
  int64_t ReadOrPark(char* buffer, size_t max, const std::function<void()>& suspend);
  // Reader: the client is gone; later appends are refused.
  void Close();
  bool Closed() const;
  // What Close calls (under the channel's lock, so clearing it waits for a
  // call under way); none clears it.
  void SetOnClose(std::function<void()> onClose);

 private:
  struct TPiece {
    std::string bytes;
    size_t offset = 0;
    std::unique_ptr<TStream> stream;
  };
  void WakeLocked();
  void Park(const std::function<void()>& suspend);
  mutable std::mutex FMutex;
  bool FHeadSet = false;
  bool FFinished = false;
  bool FClosed = false;
  bool FParked = false;
  bool FHeld = false;
  int32_t FStatus = 500;
  THeaderList FHeaders;
  std::deque<TPiece> FPieces;
  std::function<void()> FResume;
  std::function<void()> FOnClose;
};

class THttpdWebRequest : public TWebRequest {
 public:
  THttpdWebRequest(AnsiString method, THeaderList headers, std::shared_ptr<TResponseChannel> channel)
      : FMethod(std::move(method)), FHeaders(std::move(headers)), FChannel(std::move(channel)) {}

  AnsiString GetMethod() const override { return FMethod; }
  AnsiString GetFieldByName(const AnsiString& name) const override;
  // Commits the response's headers as they are when nothing went out yet
  // (see THttpdWebResponse::CommitHead), then streams the bytes.
  int32_t WriteClient(const AnsiString& bytes) override;

  const THeaderList& Headers() const { return FHeaders; }
  TResponseChannel& Channel() const { return *FChannel; }
  // The response that answers this request (set by the response).
  void SetResponse(class THttpdWebResponse* response) { FResponse = response; }

 private:
  AnsiString FMethod;
  THeaderList FHeaders;
  std::shared_ptr<TResponseChannel> FChannel;
  class THttpdWebResponse* FResponse = nullptr;
};

class THttpdWebResponse : public TWebResponse {
 public:
  explicit THttpdWebResponse(THttpdWebRequest* request);
  ~THttpdWebResponse() override;

  // Sends the head (unless a raw write already sent it) and the body: the
  // content stream when set, else the text. The text's buffer itself goes
  // to the client (Content is empty afterwards), so a body built into
  // Content (or moved into it) is never copied on its way out. Raises
  // EWebResponseError, and sends nothing, when a header or cookie value
  // holds CR or LF.
  void SendResponse() override;
  void SendRedirect(const AnsiString& uri) override;
  bool Sent() const override { return FSent; }

  // Sends the status and headers as they are now (once).
  void CommitHead();
  // What the host adds to the response just before its head goes out (the
  // head of a logged-in user's page, say); none: nothing.
  std::function<void(THttpdWebResponse&)> BeforeHead;

 private:
  THeaderList BuildHeaders() const;
  THttpdWebRequest* FRequest;
  bool FSent = false;
};

DECLARE_EXCEPTION(EWebResponseError, Exception)
