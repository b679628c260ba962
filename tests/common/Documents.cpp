/*
 * Parses text with a non-fatal check, so the caller gets a document back even after a failure.
 */
#include "tests/common/Documents.h"

#include <gtest/gtest.h>

namespace testsupport {

xml::DocumentPtr ParseDocument(std::u16string_view text) {
  xml::DocumentPtr document = xml::Document::Create();
  xml::ParseError error;
  EXPECT_TRUE(document->LoadXML(text, error)) << WideToUtf8(error.Reason);
  return document;
}

}  // namespace testsupport
