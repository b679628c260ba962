/*
 * Keeps request fields and output in memory: the first SendResponse or SendRedirect records what
 * would go out and sets FSent, and later sends are ignored.
 */
#include "platform/web/MemoryWeb.h"

AnsiString TMemoryWebRequest::GetFieldByName(const AnsiString& name) const {
  for (const auto& [n, v] : FFields)
    if (SameHeaderName(n, name)) return v;
  return {};
}

void TMemoryWebRequest::SetField(const AnsiString& name, const AnsiString& value) {
  // Replaces an existing value in place, since GetFieldByName stops at the first match and would
  // never reach a second entry.
  for (auto& [n, v] : FFields)
    if (SameHeaderName(n, name)) {
      v = value;
      return;
    }
  FFields.emplace_back(name, value);
}

int32_t TMemoryWebRequest::WriteClient(const AnsiString& bytes) {
  Written += bytes;
  return int32_t(bytes.size());
}

void TMemoryWebResponse::SendResponse() {
  if (FSent) return;
  if (TStream* stream = ContentStream()) {
    stream->SetPosition(0);
    SentBody.assign(size_t(stream->Size()), '\0');
    if (!SentBody.empty()) stream->ReadBuffer(SentBody.data(), int32_t(SentBody.size()));
  } else {
    SentBody = Content;
  }
  FSent = true;
  ++SendCount;
}

void TMemoryWebResponse::SendRedirect(const AnsiString& uri) {
  if (FSent) return;
  RedirectedTo = uri;
  StatusCode = 302;
  FSent = true;
  ++SendCount;
}
