// The name of this host among the hosts that serve one application: the
// machine's name unless the host is told another (WebHost/HostName). Once
// the host is one of several (it has a HostName, or its sessions live in a
// database), the name goes into the names of the files it writes (error
// records, statistics snapshots, temporary files), each trace line and the
// access log, so that the files and lines of several hosts tell who wrote
// them; the statistics pages always show it.
#pragma once

#include "platform/win/Text.h"

// The host's name (never empty).
WideString HostName();
// Sets it; an empty name gives back the machine's name. A name is kept to
// letters, digits, "-", "_" and "." (anything else becomes "_", at most 64
// of them), so that it fits in a file name. Shown: the name is marked in
// file names, trace lines and the access log.
void SetHostName(const WideString& Name, bool Shown);
// "." + the name when it is shown, else empty: what a file name carries
// before its extension.
WideString HostNameSuffix();
