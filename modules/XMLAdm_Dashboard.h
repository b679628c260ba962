// The parts of the dashboard that are plain functions of their values.
#pragma once

#include <cstdint>

#include "modules/XMLAdm_dmd.h"
#include "platform/com/StdXML.h"

namespace XMLAdm {

// The dashboard data into OutputDoc, positioned on its root.
void BuildDataForDashboard(TdmdXMLAdm& Adm, IXMLCursor* OutputDoc);

// An action as the dashboard shows it: "Default" for none, "/a/b" as "A/B",
// any other as it is.
WideString DashboardPath(const WideString& Action);
// How long a collection has served its request: whole milliseconds and
// "ms" up to ten days, the time of day of the elapsed fraction beyond.
WideString ElapsedTimeText(int64_t Ticks);
// The processor numbers (from 1) of the mask's bits, joined by ",".
WideString AffinityMaskToText(int32_t Mask);

}  // namespace XMLAdm
