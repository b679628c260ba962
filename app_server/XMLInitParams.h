// The initialization parameters the application server reads itself: the
// reserved switches with the prefix Tavrik_, each with what an absent (or
// blank) value means. A value "1" switches a feature on unless the table
// says otherwise; the defaults below are the texts that behave as the
// absent value does.
#pragma once

#include <array>
#include <string_view>

#include "foundation/ServerNames.h"
#include "platform/com/StdXML.h"
#include "platform/win/Text.h"

struct TInitParamInfo {
  std::u16string_view Name;
  std::u16string_view Default;  // what an absent or blank value reads as
  std::u16string_view Effect;
};

inline constexpr std::array<TInitParamInfo, 14> kInitParams = {{
    {names::kUseActiveScript, u"",
     u"\"0\": no shared script objects for a dispatch and script methods refused; \"1\": every collection gets "
     u"a dispatch thread"},
    {names::kThreadsAffinity, u"0", u"\"1\": collections pin their dispatching thread to a processor mask"},
    {names::kPoolRedirect, u"0",
     u"\"1\": an action the collection lacks but another pool owns ends the dispatch for redirection"},
    {names::kForceCommit, u"1", u"\"0\": the data sources are not committed after a request"},
    {names::kDynamicDatabases, u"0",
     u"\"1\": request values Tavrik_ + database name choose the data source of a database"},
    {names::kLogRequest, u"0", u"\"1\": request log lines are written and handled exceptions traced"},
    {names::kLogRequestParams, u"0", u"\"1\": the request log line lists the request parameters"},
    {names::kSaveEventLog, u"1", u"\"0\": no error record file"},
    {names::kSaveEventLogNT, u"0", u"\"1\": errors also go to the system log"},
    {names::kInstanceName, u"", u"the system-log source name"},
    {names::kLogDir, u"", u"folder of error record files, relative to the root folder"},
    {names::kContactEMail, u"", u"contact address shown in the exception document"},
    {names::kProfileDir, u"", u"folder of the per-user profile files"},
    {names::kSecurityFile, u"", u"security file name"},
}};

// The table entry of Name (case-insensitive), or nullptr.
const TInitParamInfo* FindInitParam(std::u16string_view Name);

// The value of Name in Params; blank or absent: the table's default (blank
// for a name the table does not list).
WideString InitParamValue(IXMLContext* Params, const WideString& Name);
// InitParamValue is "1".
bool InitParamOn(IXMLContext* Params, const WideString& Name);
