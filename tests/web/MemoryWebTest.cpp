/*
 * Exercises the in-memory request and response pair: header lookup, raw writes and the rules for
 * sending. A response is built over a request and collects headers, text and a stream until its
 * first send or redirect; after that it counts as sent, and further sends or redirects have no
 * effect.
 */
#include <gtest/gtest.h>

#include "platform/web/MemoryWeb.h"

namespace {

TEST(WebObjects, CustomHeadersByNameWithoutCase) {
  TMemoryWebRequest request;
  TMemoryWebResponse response(&request);
  response.SetCustomHeader("Content-Disposition", "inline");
  response.SetCustomHeader("X-A", "1");
  response.SetCustomHeader("content-disposition", "attachment");
  EXPECT_EQ(response.GetCustomHeader("CONTENT-DISPOSITION"), "attachment");
  ASSERT_EQ(response.CustomHeaders().size(), 2u);
  EXPECT_EQ(response.CustomHeaders()[0].first, "Content-Disposition");  // first spelling kept
  response.SetCustomHeader("x-a", "");                                  // an empty value removes it
  EXPECT_EQ(response.CustomHeaders().size(), 1u);
  // Removing a header that was never set must not add an empty entry.
  response.SetCustomHeader("X-None", "");
  EXPECT_EQ(response.CustomHeaders().size(), 1u);
}

TEST(WebObjects, RequestFieldsAndRawWrites) {
  TMemoryWebRequest request("POST");
  request.SetField("Accept-Encoding", "gzip");
  EXPECT_EQ(request.GetMethod(), "POST");
  EXPECT_EQ(request.GetFieldByName("accept-encoding"), "gzip");
  EXPECT_EQ(request.GetFieldByName("Host"), "");
  // The result counts the bytes of this call, while Written gathers the bytes of successive calls.
  EXPECT_EQ(request.WriteClient("abc"), 3);
  request.WriteClient("d");
  EXPECT_EQ(request.Written, "abcd");
}

TEST(WebObjects, SentOnceStreamBeforeText) {
  TMemoryWebRequest request;
  TMemoryWebResponse response(&request);
  EXPECT_EQ(response.HTTPRequest(), &request);
  response.Content = "text";
  response.SetContentStream(std::make_unique<TMemoryStream>(std::string("stream")));
  EXPECT_FALSE(response.Sent());
  response.SendResponse();
  response.SendResponse();
  response.SendRedirect("http://elsewhere/");
  EXPECT_TRUE(response.Sent());
  EXPECT_EQ(response.SendCount, 1);
  // With both set, the stream becomes the body and Content is left out.
  EXPECT_EQ(response.SentBody, "stream");
  EXPECT_EQ(response.RedirectedTo, "");

  // The redirect needs a fresh response, because the first one is already sent.
  TMemoryWebResponse redirected(&request);
  redirected.SendRedirect("http://x/");
  EXPECT_EQ(redirected.RedirectedTo, "http://x/");
  EXPECT_EQ(redirected.StatusCode, 302);
}

}  // namespace
