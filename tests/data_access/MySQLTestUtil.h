// Helpers of the MySQL driver tests.
#pragma once

#include "platform/win/Text.h"
#include "tests/common/Exceptions.h"

using testsupport::MessageOf;
