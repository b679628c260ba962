// Documents of the XML layer made from text in a test.
#pragma once

#include <string_view>

#include "platform/xml/Dom.h"

namespace testsupport {

// The document of the text; a parse error fails the test (the document is
// then empty).
xml::DocumentPtr ParseDocument(std::u16string_view text);

}  // namespace testsupport
