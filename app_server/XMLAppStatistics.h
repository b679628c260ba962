// TXMLApplicationStatistics: the application's own statistics records,
// shown on the statistics page (Tavrik_Stats) beside those of its pools
// and collections, and this host's row of the shared store's figures.
//
// Lifetime: a part of the application object. Threads: any; each record
// books and reads atomically (foundation/Stats.h).
#pragma once

#include "app_server/SharedSecurityStore.h"
#include "foundation/Stats.h"

class TXMLApplicationStatistics {
 public:
  TStats Stats;            // each request dispatched
  TStats ReadClientStats;  // from a request's arrival until its body was read
  TStats StreamStats;      // from a response queued to its last byte sent
  TStats InitializeStats;  // the start-up (creation and initialisation events)

  // This host's row of the shared store's statistics: its name, start,
  // requests and their ticks (from Stats).
  TSharedSecurityStore::THostFigures HostFigures();
};
