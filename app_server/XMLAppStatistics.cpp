/*
 * Fills this host's row from the dispatch record; count and ticks are loaded separately, so they
 * may straddle a booking.
 */
#include "app_server/XMLAppStatistics.h"

#include "foundation/HostName.h"
#include "platform/win/DateTime.h"

TSharedSecurityStore::THostFigures TXMLApplicationStatistics::HostFigures() {
  TSharedSecurityStore::THostFigures figures;
  figures.HostName = HostName();
  figures.Started = DateTimeToStr(StartDateTime);
  figures.Requests = Stats.Count.load();
  figures.TotalTicks = Stats.Total.load();
  return figures;
}
