// A libcurl request for the host's tests: status, headers and body.
#pragma once

#include <curl/curl.h>

#include <functional>
#include <string>
#include <vector>

namespace hosttest {

struct Reply {
  long status = 0;
  std::string headers, body;
  CURLcode code = CURLE_OK;
  bool Has(const std::string& header) const { return headers.find(header) != std::string::npos; }
};

inline size_t CollectInto(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One request to Url; Setup adds options (a body, headers, cookies).
inline Reply Fetch(const std::string& url, const std::function<void(CURL*)>& setup = nullptr) {
  Reply reply;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &CollectInto);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &CollectInto);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  if (setup) setup(curl);
  reply.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_easy_cleanup(curl);
  return reply;
}

// The same with a body and its request headers ("Content-Type: ...").
inline Reply Post(const std::string& url, const std::string& body, const std::vector<std::string>& headerLines,
                  const std::function<void(CURL*)>& more = nullptr) {
  curl_slist* headers = nullptr;
  for (const std::string& line : headerLines) headers = curl_slist_append(headers, line.c_str());
  Reply reply = Fetch(url, [&](CURL* c) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, long(body.size()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    if (more) more(c);
  });
  curl_slist_free_all(headers);
  return reply;
}

// Form text for a urlencoded body.
inline std::string Escaped(const std::string& text) {
  char* escaped = curl_easy_escape(nullptr, text.data(), int(text.size()));
  std::string out = escaped ? escaped : "";
  curl_free(escaped);
  return out;
}

}  // namespace hosttest
