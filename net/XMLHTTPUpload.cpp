// File uploads of TXMLHTTP: one raw stream, or a multipart/form-data body.
#include <sys/random.h>

#include <algorithm>
#include <cstdint>

#include "foundation/GZip.h"
#include "platform/win/Streams.h"
#include "net/XMLHTTP.h"
#include "platform/win/Exceptions.h"
#include "platform/win/Format.h"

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

// After the last block: the cancel check, the end of the request (its
// result is the upload's) and the final progress.
bool EndUpload(TXMLHTTP& http, int64_t total, const char16_t* procedure) {
  http.LogDebug(u"Files uploaded");
  CheckCancel(http, procedure);
  bool result = HttpEndRequest(http.RequestHandle);
  uint32_t code = GetLastError();
  Progress(http, total, total);
  SetLastError(code);
  return result;
}

uint32_t RandomNumber() {
  uint32_t v = 0;
  while (getrandom(&v, sizeof v, 0) != sizeof v) {
  }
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
  auto cancelCheck = [&http] { CheckCancel(http, u"StreamUploadFile"); };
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
  const int64_t total = stream->Size();
  if (total > int64_t(UINT32_MAX)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }

  http.LogDebug(u"Uploading files");
  INTERNET_BUFFERS buffers;
  buffers.dwStructSize = 40;
  buffers.dwBufferTotal = uint32_t(total);
  bool sent;
  do {
    sent = HttpSendRequestEx(http.RequestHandle, &buffers, 0, nullptr);
  } while (sent && http.HandleProxyAuth());
  if (!sent) return false;

  stream->SetPosition(0);
  Progress(http, 0, total);
  char block[kUploadBlock];
  int64_t done = 0;
  for (;;) {
    int32_t n = stream->Read(block, int32_t(sizeof block));
    if (n <= 0) break;
    cancelCheck();
    if (!WriteAll(http.RequestHandle, block, uint32_t(n))) return false;
    done += n;
    Progress(http, done, total);
  }
  return EndUpload(http, total, u"StreamUploadFile");
}

bool UploadFiles(TXMLHTTP& http) {
  auto cancelCheck = [&http] { CheckCancel(http, u"UploadFiles"); };
  http.CancelUpload = false;
  const std::string line = MultipartBoundaryLine();
  AddHeader(http, "Content-Type: multipart/form-data; boundary=" + line);
  const std::string delimiter = "--" + line;
  const std::string closing = delimiter.substr(0, delimiter.size() - 2) + "--\r\n";
  const std::string fileHead = "Content-Type: application/octet-stream\r\n\r\n";

  // The parts' byte lengths first, so that the body is built in one block.
  struct TField {
    AnsiString Name, Value;
  };
  std::vector<TField> fields;
  for (int i = 0; i < http.FormFields->Count(); ++i)
    fields.push_back({QuotedParameter(http.FormFields->GetName(i)), WideToAnsi(http.FormFields->GetValueFromIndex(i))});
  std::vector<AnsiString> fileNames;
  std::vector<TStream*> streams;
  for (int i = 0; i < http.UploadFiles->Count(); ++i) {
    fileNames.push_back(QuotedParameter(http.UploadFiles->Get(i)));
    streams.push_back(ItemStream(http, i));
  }
  const std::string fieldLead = "Content-Disposition: form-data; name=\"";
  const std::string fileLead = "Content-Disposition: form-data; name=\"DataFile\"; filename=\"";
  size_t size = delimiter.size();
  for (const TField& f : fields) size += fieldLead.size() + f.Name.size() + 5 + f.Value.size() + 2 + delimiter.size();
  for (size_t i = 0; i < streams.size(); ++i)
    size += fileLead.size() + fileNames[i].size() + 3 + fileHead.size() + size_t(streams[i]->Size()) + 2 +
            (i + 1 < streams.size() ? delimiter.size() : closing.size());

  std::string body;
  body.reserve(size);
  body += delimiter;
  for (const TField& f : fields) body += fieldLead + f.Name + "\"\r\n\r\n" + f.Value + "\r\n" + delimiter;
  for (size_t i = 0; i < streams.size(); ++i) {
    body += fileLead + fileNames[i] + "\"\r\n" + fileHead;
    size_t at = body.size();
    size_t length = size_t(streams[i]->Size());
    body.resize(at + length);
    streams[i]->SetPosition(0);
    if (length) streams[i]->ReadBuffer(body.data() + at, int32_t(length));
    body += "\r\n";
    body += i + 1 < streams.size() ? delimiter : closing;
  }
  // The announced headers say gzip only for a POST.
  if (http.GzipUpload && http.RequestVerb() == u"POST") body = http.ProcessGzipUpload(body);
  if (body.size() > UINT32_MAX) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }

  const int64_t total = int64_t(body.size());
  http.LogDebug(u"Uploading files");
  INTERNET_BUFFERS buffers;
  buffers.dwStructSize = 40;
  buffers.dwBufferTotal = uint32_t(total);
  if (!HttpSendRequestEx(http.RequestHandle, &buffers, 0, nullptr)) return false;

  Progress(http, 0, total);
  int64_t done = 0;
  while (done < total) {
    cancelCheck();
    uint32_t n = uint32_t(std::min<int64_t>(kUploadBlock, total - done));
    if (!WriteAll(http.RequestHandle, body.data() + done, n)) return false;
    done += n;
    Progress(http, done, total);
  }
  return EndUpload(http, total, u"UploadFiles");
}
