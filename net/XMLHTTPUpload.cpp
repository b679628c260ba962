// File uploads of TXMLHTTP: one raw stream, or a multipart/form-data body.
#include <sys/random.h>

#include <algorithm>
#include <cstdint>

#include "foundation/GZip.h"
#include "net/XMLHTTP.h"
#include "platform/win/Exceptions.h"
#include "platform/win/Format.h"
#include "platform/win/Streams.h"

using namespace inet;

namespace {

constexpr uint32_t kUploadBlock = 8192;

// line ends with CR LF; a value that would spill onto further lines is refused.
void AddHeader(TXMLHTTP& http, const AnsiString& line) {
  bool ok = line.find_first_of("\r\n") == line.size() - 2;
  if (!ok) SetLastError(ERROR_INVALID_PARAMETER);
  if (!ok || !HttpAddRequestHeaders(http.RequestHandle, line.c_str(), int32_t(line.size()), 0)) {
    uint32_t code = GetLastError();
    throw Exception(Format(u"Error %d (%s) adding post headers", {int64_t(code), GetWinInetErrorText()}));
  }
}

TStream* ItemStream(TXMLHTTP& http, int index) {
  TStream* stream = dynamic_cast<TStream*>(http.UploadFiles->GetObject(index));
  if (!stream) throw Exception(u"Stream[" + http.UploadFiles->Get(index) + u"] is nil");
  return stream;
}

// Writes all of count bytes; false when the request takes none.
bool WriteAll(HINTERNET request, const char* data, uint32_t count) {
  while (count > 0) {
    uint32_t written = 0;
    if (!InternetWriteFile(request, data, count, &written) || written == 0 || written > count) return false;
    data += written;
    count -= written;
  }
  return true;
}

void Progress(TXMLHTTP& http, int64_t done, int64_t total) {
  if (http.OnUploadProgress) http.OnUploadProgress(&http, done, total);
}

void CheckCancel(TXMLHTTP& http, const char16_t* procedure) {
  if (http.CancelUpload) throw Exception(u"TXMLHTTP.DoRequest." + WideString(procedure) + u" - Upload cancelled");
}

// One piece of a body: bytes, or a stream read from its start.
struct TPiece {
  std::string Bytes;
  TStream* Stream = nullptr;
};

// Writes the pieces block by block; progress after each block counts the
// bytes on the wire (a write returns once the block is sent). False when the
// transfer took a block only in part (it ended, or the server answered).
bool WritePieces(TXMLHTTP& http, const std::vector<TPiece>& pieces, int64_t total, const char16_t* procedure) {
  Progress(http, 0, total);
  char block[kUploadBlock];
  int64_t done = 0;
  auto write = [&](const char* data, uint32_t n) {
    CheckCancel(http, procedure);
    if (!WriteAll(http.RequestHandle, data, n)) return false;
    done += n;
    Progress(http, done, total);
    return true;
  };
  for (const TPiece& piece : pieces) {
    if (piece.Stream) {
      piece.Stream->SetPosition(0);
      for (;;) {
        const int32_t n = piece.Stream->Read(block, int32_t(sizeof block));
        if (n <= 0) break;
        if (!write(block, uint32_t(n))) return false;
      }
    } else {
      for (size_t at = 0; at < piece.Bytes.size(); at += kUploadBlock)
        if (!write(piece.Bytes.data() + at, uint32_t(std::min<size_t>(kUploadBlock, piece.Bytes.size() - at))))
          return false;
    }
  }
  return true;
}

// A 401 to a request with credentials is answered once: the next attempt
// uses the method the server asked for.
bool AnswerServerAuth(TXMLHTTP& http, int attempt) {
  if (http.UserName.empty() || attempt > 1) return false;
  char status[16];
  uint32_t length = sizeof status;
  return HttpQueryInfo(http.RequestHandle, HTTP_QUERY_STATUS_CODE, status, &length, nullptr) &&
         std::string(status, length) == "401";
}

// Sends the body of total bytes as it is written, from the pieces. An
// answer that asks for credentials (a 407 as HandleProxyAuth answers it,
// or a first 401) sends it again from the start. The result is the
// request's: false with the last error set when it failed.
bool SendBody(TXMLHTTP& http, const std::vector<TPiece>& pieces, int64_t total, const char16_t* procedure) {
  if (total > int64_t(UINT32_MAX)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  http.LogDebug(u"Uploading files");
  INTERNET_BUFFERS buffers;
  buffers.dwStructSize = 40;
  buffers.dwBufferTotal = uint32_t(total);
  for (int attempt = 1;; ++attempt) {
    if (!HttpSendRequestEx(http.RequestHandle, &buffers, 0, nullptr)) return false;
    try {
      // A cancel after the last block comes too late to stop anything:
      // the server has the whole body, and the request goes on.
      WritePieces(http, pieces, total, procedure);
      http.LogDebug(u"Files uploaded");
    } catch (...) {
      // The transfer stops with the request.
      InternetCloseHandle(http.RequestHandle);
      http.RequestHandle = nullptr;
      throw;
    }
    const bool ended = HttpEndRequest(http.RequestHandle);
    const uint32_t code = GetLastError();
    if (ended && (http.HandleProxyAuth() || AnswerServerAuth(http, attempt))) continue;
    Progress(http, total, total);
    SetLastError(code);
    return ended;
  }
}

uint32_t RandomNumber() {
  uint32_t v = 0;
  while (getrandom(&v, sizeof v, 0) != sizeof v) {}
  return v % 2147483647u;  // 0..2147483646
}

// A name or file name inside a quoted form-data parameter.
AnsiString QuotedParameter(const WideString& text) {
  AnsiString out;
  for (char c : WideToAnsi(text)) {
    if (c == '"') out += "%22";
    else if (c == '\r') out += "%0D";
    else if (c == '\n') out += "%0A";
    else out += c;
  }
  return out;
}

}  // namespace

std::string MultipartBoundaryLine() {
  AnsiString a = WideToAnsi(IntToHexW(RandomNumber(), 1));
  AnsiString b = WideToAnsi(IntToHexW(RandomNumber(), 1));
  return "---------------------------" + a + b + "\r\n";
}

bool StreamUploadFile(TXMLHTTP& http) {
  http.CancelUpload = false;
  AddHeader(http, "Content-Type: x-stream\r\n");
  AddHeader(http, "TavrikFields: " + WideToAnsi(http.FormFields->GetCommaText()) + "\r\n");

  TStream* stream = ItemStream(http, 0);
  // With GzipUpload on a POST the request says "Content-Encoding: gzip": send what it says.
  TUploadStreamOf<TMemoryStream> packed;
  if (http.GzipUpload && http.RequestVerb() == u"POST") {
    stream->SetPosition(0);
    GZipCompressStream(*stream, packed, '3');
    stream = &packed;
  }
  return SendBody(http, {TPiece{std::string(), stream}}, stream->Size(), u"StreamUploadFile");
}

bool UploadFiles(TXMLHTTP& http) {
  http.CancelUpload = false;
  const std::string line = MultipartBoundaryLine();
  AddHeader(http, "Content-Type: multipart/form-data; boundary=" + line);
  const std::string delimiter = "--" + line;
  const std::string closing = delimiter.substr(0, delimiter.size() - 2) + "--\r\n";
  const std::string fileHead = "Content-Type: application/octet-stream\r\n\r\n";
  const std::string fieldLead = "Content-Disposition: form-data; name=\"";
  const std::string fileLead = "Content-Disposition: form-data; name=\"DataFile\"; filename=\"";

  // The fields, then each file between its head and its delimiter: the
  // files' bytes are read from their streams as they are sent.
  std::vector<TPiece> pieces(1);
  pieces[0].Bytes = delimiter;
  for (int i = 0; i < http.FormFields->Count(); ++i)
    pieces[0].Bytes += fieldLead + QuotedParameter(http.FormFields->GetName(i)) + "\"\r\n\r\n" +
                       WideToAnsi(http.FormFields->GetValueFromIndex(i)) + "\r\n" + delimiter;
  std::vector<TStream*> streams;
  for (int i = 0; i < http.UploadFiles->Count(); ++i) streams.push_back(ItemStream(http, i));
  int64_t total = 0;
  for (size_t i = 0; i < streams.size(); ++i) {
    pieces.back().Bytes += fileLead + QuotedParameter(http.UploadFiles->Get(int(i))) + "\"\r\n" + fileHead;
    pieces.push_back(TPiece{std::string(), streams[i]});
    pieces.push_back(TPiece{"\r\n" + (i + 1 < streams.size() ? delimiter : closing), nullptr});
    total += streams[i]->Size();
  }
  // The announced headers say gzip only for a POST; the packed body is one piece.
  if (http.GzipUpload && http.RequestVerb() == u"POST") {
    std::string body;
    for (const TPiece& p : pieces) {
      if (!p.Stream) {
        body += p.Bytes;
        continue;
      }
      const size_t at = body.size(), length = size_t(p.Stream->Size());
      body.resize(at + length);
      p.Stream->SetPosition(0);
      if (length) p.Stream->ReadBuffer(body.data() + at, int32_t(length));
    }
    pieces = {TPiece{http.ProcessGzipUpload(body), nullptr}};
    total = 0;
  }
  for (const TPiece& p : pieces)
    if (!p.Stream) total += int64_t(p.Bytes.size());
  return SendBody(http, pieces, total, u"UploadFiles");
}
