// The error records of a log folder, bounded in total size.
#pragma once

#include <cstdint>
#include <string>

namespace errorrecords {

// The bound when the application sets none: 64 MB.
constexpr uint64_t kDefaultMaxBytes = 64ull << 20;

// Called after the record file (a path of the OS) was written under folder:
// counts it, and removes the oldest records of the folder until all of them
// together take at most maxBytes (the newest record always stays). The
// records of a folder are those this process wrote there and, found on the
// first call, the ".log" files of its day folders ("yyyymmdd"), oldest
// first by their last write. Safe from any thread; never raises.
void Written(const std::string& folder, const std::string& file, uint64_t maxBytes);

}  // namespace errorrecords
