// The XML cursor and request context as the data access components use them.
#pragma once

#include "platform/com/StdXML.h"

using IXMLCursorPtr = TComPtr<IXMLCursor>;
using IXMLContextPtr = TComPtr<IXMLContext>;
