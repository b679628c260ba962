// Waiting, with a bound, for what another thread or process does.
#pragma once

#include <chrono>
#include <functional>

namespace testsupport {

// Asks Condition every Interval until it holds or Timeout has passed (it is
// asked once more then); answers whether it held. A condition that acts as
// well (sends, writes, fetches a page) keeps its pace with an Interval of
// its own.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
               std::chrono::milliseconds interval = std::chrono::milliseconds(2));

}  // namespace testsupport
