// The statistics snapshots' folders.
#pragma once

#include "platform/win/Text.h"

namespace XMLAdm {

// A snapshot folder's name: the moment it was taken, "yyyymmdd.hhnnss.zzz",
// then "." and the host's name when the host is one of several.
bool IsSnapshotName(const WideString& Name);
// The folder the snapshots lie in (empty when none is configured).
WideString SnapshotRoot();

}  // namespace XMLAdm
