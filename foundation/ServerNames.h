// The server's own names: the context items, parameters, published methods,
// error codes and file names that start with "Tavrik_", each spelled once.
// The sources use these constants, never the text (scripts/check-names holds
// them to it); a new name is added to its group. A message that starts with a
// name is built from its constant: WideString(names::kUploadFile) + u" - ...".
//
// Constants are arrays, so they stand wherever the literal stood: a
// const char16_t*, a WideString, a std::u16string_view, a comparison.
#pragma once

namespace names {

// Error codes a request raises or answers (IXMLRequest::RaiseError, the error page).
inline constexpr char16_t kACCESS_DENIED[] = u"Tavrik_ACCESS_DENIED";
inline constexpr char16_t kADM_AUTHENTIFICATION_REQUIRED[] = u"Tavrik_ADM_AUTHENTIFICATION_REQUIRED";
inline constexpr char16_t kAUTHENTICATION_REQUIRED[] = u"Tavrik_AUTHENTICATION_REQUIRED";
inline constexpr char16_t kAUTHENTIFICATION_REQUIRED[] = u"Tavrik_AUTHENTIFICATION_REQUIRED";
inline constexpr char16_t kCOMPONENT_NOT_FOUND[] = u"Tavrik_COMPONENT_NOT_FOUND";
inline constexpr char16_t kINVALID_PAGEURL[] = u"Tavrik_INVALID_PAGEURL";
inline constexpr char16_t kLOGIN_THROTTLED[] = u"Tavrik_LOGIN_THROTTLED";
inline constexpr char16_t kMETHOD_NOT_ALLOWED[] = u"Tavrik_METHOD_NOT_ALLOWED";
inline constexpr char16_t kMISSING_ACTION[] = u"Tavrik_MISSING_ACTION";
inline constexpr char16_t kMISSING_PAGEURL[] = u"Tavrik_MISSING_PAGEURL";
inline constexpr char16_t kMISSING_RECIPIENT[] = u"Tavrik_MISSING_RECIPIENT";
inline constexpr char16_t kPROFILE_NOT_FOUND[] = u"Tavrik_PROFILE_NOT_FOUND";
inline constexpr char16_t kRECIPIENT_NOT_ALLOWED[] = u"Tavrik_RECIPIENT_NOT_ALLOWED";
inline constexpr char16_t kRESERVED_NAME[] = u"Tavrik_RESERVED_NAME";
inline constexpr char16_t kSERVICE_UNAVAILABLE[] = u"Tavrik_SERVICE_UNAVAILABLE";
inline constexpr char16_t kUNKNOWN_USER[] = u"Tavrik_UNKNOWN_USER";

// The fields and parameters of the K instruction's tables.
inline constexpr char16_t kK2_DATE[] = u"Tavrik_K2_DATE";
inline constexpr char16_t kK2_ENDING[] = u"Tavrik_K2_ENDING";
inline constexpr char16_t kK2_ID[] = u"Tavrik_K2_ID";
inline constexpr char16_t kK2_SCOPE[] = u"Tavrik_K2_SCOPE";
inline constexpr char16_t kK2_SORT[] = u"Tavrik_K2_SORT";
inline constexpr char16_t kK2_STARTING[] = u"Tavrik_K2_STARTING";
inline constexpr char16_t kK2_VERSION[] = u"Tavrik_K2_VERSION";
inline constexpr char16_t kK2KND_ID[] = u"Tavrik_K2KND_ID";
inline constexpr char16_t kK_ID[] = u"Tavrik_K_ID";
inline constexpr char16_t kK_ID1[] = u"Tavrik_K_ID1";
inline constexpr char16_t kK_ID2[] = u"Tavrik_K_ID2";

// Pages, templates and files of the administration and the built-in services (file names).
inline constexpr char16_t kAdmMenuXmlgram[] = u"Tavrik_AdmMenu.xmlgram";
inline constexpr char16_t kAdmMenuXsl[] = u"Tavrik_AdmMenu.xsl";
inline constexpr char16_t kAdmPortalXmlgram[] = u"Tavrik_AdmPortal.xmlgram";
inline constexpr char16_t kAdmPortalXsl[] = u"Tavrik_AdmPortal.xsl";
inline constexpr char16_t kAdmResizeBarXsl[] = u"Tavrik_AdmResizeBar.xsl";
inline constexpr char16_t kCompareStatsXMLModuleXsl[] = u"Tavrik_CompareStatsXMLModule.xsl";
inline constexpr char16_t kCompareStatsXMLServiceXsl[] = u"Tavrik_CompareStatsXMLService.xsl";
inline constexpr char16_t kCompareStatsXsl[] = u"Tavrik_CompareStats.xsl";
inline constexpr char16_t kDashboardXmlgram[] = u"Tavrik_Dashboard.xmlgram";
inline constexpr char16_t kDashboardXsl[] = u"Tavrik_Dashboard.xsl";
inline constexpr char16_t kDesign_TableSampleXmlgram[] = u"Tavrik_Design_TableSample.xmlgram";
inline constexpr char16_t kDumpRequestXmlgram[] = u"Tavrik_DumpRequest.xmlgram";
inline constexpr char16_t kDumpRequestXsl[] = u"Tavrik_DumpRequest.xsl";
inline constexpr char16_t kEmailPageXmlgram[] = u"Tavrik_EmailPage.xmlgram";
inline constexpr char16_t kFormChangePwdXmlgram[] = u"Tavrik_FormChangePwd.xmlgram";
inline constexpr char16_t kFormChangePwdXsl[] = u"Tavrik_FormChangePwd.xsl";
inline constexpr char16_t kFormEmailPageXmlgram[] = u"Tavrik_FormEmailPage.xmlgram";
inline constexpr char16_t kFormEmailPageXsl[] = u"Tavrik_FormEmailPage.xsl";
inline constexpr char16_t kFormIMPageXmlgram[] = u"Tavrik_FormIMPage.xmlgram";
inline constexpr char16_t kFormIMPageXsl[] = u"Tavrik_FormIMPage.xsl";
inline constexpr char16_t kFormLoginXmlgram[] = u"Tavrik_FormLogin.xmlgram";
inline constexpr char16_t kFormLoginXsl[] = u"Tavrik_FormLogin.xsl";
inline constexpr char16_t kFormProfileXmlgram[] = u"Tavrik_FormProfile.xmlgram";
inline constexpr char16_t kFormProfileXMLServiceXmlgram[] = u"Tavrik_FormProfileXMLService.xmlgram";
inline constexpr char16_t kFormProfileXMLServiceXsl[] = u"Tavrik_FormProfileXMLService.xsl";
inline constexpr char16_t kFormProfileXsl[] = u"Tavrik_FormProfile.xsl";
inline constexpr char16_t kIMPageXmlgram[] = u"Tavrik_IMPage.xmlgram";
inline constexpr char16_t kListPerformanceCounterXsl[] = u"Tavrik_ListPerformanceCounter.xsl";
inline constexpr char16_t kListRequestsXsl[] = u"Tavrik_ListRequests.xsl";
inline constexpr char16_t kListThreadsXsl[] = u"Tavrik_ListThreads.xsl";
inline constexpr char16_t kPoolStatsXsl[] = u"Tavrik_PoolStats.xsl";
inline constexpr char16_t kPopupCalendarXsl[] = u"Tavrik_PopupCalendar.xsl";
inline constexpr char16_t kProgressFooterHtml[] = u"Tavrik_Progress.Footer.html";
inline constexpr char16_t kProgressHeaderHtml[] = u"Tavrik_Progress.Header.html";
inline constexpr char16_t kReplaySessionXmlgram[] = u"Tavrik_ReplaySession.xmlgram";
inline constexpr char16_t kStatsQueriesXsl[] = u"Tavrik_StatsQueries.xsl";
inline constexpr char16_t kStatsQueryXsl[] = u"Tavrik_StatsQuery.xsl";
inline constexpr char16_t kStatsXml[] = u"Tavrik_Stats.xml";
inline constexpr char16_t kStatsXMLModuleXsl[] = u"Tavrik_StatsXMLModule.xsl";
inline constexpr char16_t kStatsXMLServiceXsl[] = u"Tavrik_StatsXMLService.xsl";
inline constexpr char16_t kStatsXsl[] = u"Tavrik_Stats.xsl";
inline constexpr char16_t kUploadProgressXmlgram[] = u"Tavrik_UploadProgress.xmlgram";

// Progress of a long request and of uploads.
inline constexpr char16_t kKillUpload[] = u"Tavrik_KillUpload";
inline constexpr char16_t kProgressBodyClass[] = u"Tavrik_ProgressBodyClass";
inline constexpr char16_t kProgressCurrent[] = u"Tavrik_Progress.Current";
inline constexpr char16_t kProgressMax[] = u"Tavrik_Progress.Max";
inline constexpr char16_t kProgressStart[] = u"Tavrik_Progress.Start";
inline constexpr char16_t kUploadedFileName[] = u"Tavrik_UploadedFileName";
inline constexpr char16_t kUploadFile[] = u"Tavrik_UploadFile";
inline constexpr char16_t kUploadFileBeforeXMLService[] = u"Tavrik_UploadFileBeforeXMLService";
inline constexpr char16_t kUploadKilled[] = u"Tavrik_UploadKilled";
inline constexpr char16_t kUploadProgress[] = u"Tavrik_UploadProgress";
inline constexpr char16_t kUploadProgressBeforeXMLGram[] = u"Tavrik_UploadProgressBeforeXMLGram";
inline constexpr char16_t kUploadProgressTimeout[] = u"Tavrik_UploadProgressTimeout";
inline constexpr char16_t kUploadWait[] = u"Tavrik_UploadWait";

// Design: the database browser's services.
inline constexpr char16_t kDesign[] = u"Tavrik_Design";
inline constexpr char16_t kDesign_BatchSQL[] = u"Tavrik_Design_BatchSQL";
inline constexpr char16_t kDesign_BatchSQLBeforeXMLGram[] = u"Tavrik_Design_BatchSQLBeforeXMLGram";
inline constexpr char16_t kDesign_ListDatabases[] = u"Tavrik_Design_ListDatabases";
inline constexpr char16_t kDesign_ListDatabasesBeforeXMLGram[] = u"Tavrik_Design_ListDatabasesBeforeXMLGram";
inline constexpr char16_t kDesign_ListFields[] = u"Tavrik_Design_ListFields";
inline constexpr char16_t kDesign_ListFieldsAfterXMLGram[] = u"Tavrik_Design_ListFieldsAfterXMLGram";
inline constexpr char16_t kDesign_ListParams[] = u"Tavrik_Design_ListParams";
inline constexpr char16_t kDesign_ListParamsBeforeXMLGram[] = u"Tavrik_Design_ListParamsBeforeXMLGram";
inline constexpr char16_t kDesign_ListTables[] = u"Tavrik_Design_ListTables";
inline constexpr char16_t kDesign_ListTablesAfterXMLGram[] = u"Tavrik_Design_ListTablesAfterXMLGram";
inline constexpr char16_t kDesign_TableSample[] = u"Tavrik_Design_TableSample";
inline constexpr char16_t kDesign_TableSampleBeforeXMLGram[] = u"Tavrik_Design_TableSampleBeforeXMLGram";
inline constexpr char16_t kDesigner[] = u"Tavrik_Designer";
inline constexpr char16_t kDynamicDatabases[] = u"Tavrik_DynamicDatabases";
inline constexpr char16_t kPivot[] = u"Tavrik_Pivot";
inline constexpr char16_t kPivotXML[] = u"Tavrik_PivotXML";

// Statistics, traces, debugging and the exception page.
inline constexpr char16_t kCompareStats[] = u"Tavrik_CompareStats";
inline constexpr char16_t kCompareStatsXMLModule[] = u"Tavrik_CompareStatsXMLModule";
inline constexpr char16_t kCompareStatsXMLService[] = u"Tavrik_CompareStatsXMLService";
inline constexpr char16_t kDebug[] = u"Tavrik_Debug";
inline constexpr char16_t kDebugDir[] = u"Tavrik_DebugDir";
inline constexpr char16_t kDebugDoc[] = u"Tavrik_DebugDoc";
inline constexpr char16_t kDebugFileName[] = u"Tavrik_DebugFileName";
inline constexpr char16_t kDebugMaxStackID[] = u"Tavrik_DebugMaxStackID";
inline constexpr char16_t kDebugStackID[] = u"Tavrik_DebugStackID";
inline constexpr char16_t kDebugStepID[] = u"Tavrik_DebugStepID";
inline constexpr char16_t kDeleteStats[] = u"Tavrik_DeleteStats";
inline constexpr char16_t kDevelopment[] = u"Tavrik_Development";
inline constexpr char16_t kDumpRequest[] = u"Tavrik_DumpRequest";
inline constexpr char16_t kException[] = u"Tavrik_Exception";
inline constexpr char16_t kExceptionField[] = u"Tavrik_ExceptionField";
inline constexpr char16_t kExceptionLogFileName[] = u"Tavrik_ExceptionLogFileName";
inline constexpr char16_t kExceptionMessage[] = u"Tavrik_ExceptionMessage";
inline constexpr char16_t kExceptionXML[] = u"Tavrik_ExceptionXML";
inline constexpr char16_t kFake[] = u"Tavrik_Fake";
inline constexpr char16_t kFakes[] = u"Tavrik_Fakes";
inline constexpr char16_t kInfo[] = u"Tavrik_Info";
inline constexpr char16_t kListPerformanceCounter[] = u"Tavrik_ListPerformanceCounter";
inline constexpr char16_t kListRequests[] = u"Tavrik_ListRequests";
inline constexpr char16_t kListThreads[] = u"Tavrik_ListThreads";
inline constexpr char16_t kLogDir[] = u"Tavrik_LogDir";
inline constexpr char16_t kLogin[] = u"Tavrik_Login";
inline constexpr char16_t kLoginAfterXMLGram[] = u"Tavrik_LoginAfterXMLGram";
inline constexpr char16_t kLoginException[] = u"Tavrik_LoginException";
inline constexpr char16_t kLoginFirstDelay[] = u"Tavrik_LoginFirstDelay";
inline constexpr char16_t kLoginFreeFailures[] = u"Tavrik_LoginFreeFailures";
inline constexpr char16_t kLoginMaxDelay[] = u"Tavrik_LoginMaxDelay";
inline constexpr char16_t kLoginTimeOut[] = u"Tavrik_LoginTimeOut";
inline constexpr char16_t kLogout[] = u"Tavrik_Logout";
inline constexpr char16_t kLogoutAfterXMLGram[] = u"Tavrik_LogoutAfterXMLGram";
inline constexpr char16_t kLogRequest[] = u"Tavrik_LogRequest";
inline constexpr char16_t kLogRequestParams[] = u"Tavrik_LogRequestParams";
inline constexpr char16_t kMaxLogDirSize[] = u"Tavrik_MaxLogDirSize";
inline constexpr char16_t kOperation[] = u"Tavrik_Operation";
inline constexpr char16_t kProfiler[] = u"Tavrik_Profiler";
inline constexpr char16_t kProfilerDir[] = u"Tavrik_ProfilerDir";
inline constexpr char16_t kRaiseException[] = u"Tavrik_RaiseException";
inline constexpr char16_t kSaveEventLog[] = u"Tavrik_SaveEventLog";
inline constexpr char16_t kSaveEventLogNT[] = u"Tavrik_SaveEventLogNT";
inline constexpr char16_t kSaveStats[] = u"Tavrik_SaveStats";
inline constexpr char16_t kStats[] = u"Tavrik_Stats";
inline constexpr char16_t kStatsDir[] = u"Tavrik_StatsDir";
inline constexpr char16_t kStatsQueries[] = u"Tavrik_StatsQueries";
inline constexpr char16_t kStatsQuery[] = u"Tavrik_StatsQuery";
inline constexpr char16_t kStatsXMLComponentProcessMultiLine[] = u"Tavrik_StatsXMLComponent.ProcessMultiLine";
inline constexpr char16_t kStatsXMLModule[] = u"Tavrik_StatsXMLModule";
inline constexpr char16_t kStatsXMLService[] = u"Tavrik_StatsXMLService";
inline constexpr char16_t kThreadsAffinity[] = u"Tavrik_ThreadsAffinity";
inline constexpr char16_t kThreadsEvents[] = u"Tavrik_ThreadsEvents";
inline constexpr char16_t kTrapJavascriptError[] = u"Tavrik_TrapJavascriptError";
inline constexpr char16_t kWarning[] = u"Tavrik_Warning";

// Generators, the request queue and pools.
inline constexpr char16_t kAsync[] = u"Tavrik_Async";
inline constexpr char16_t kEnqueueFile[] = u"Tavrik_EnqueueFile";
inline constexpr char16_t kGenerateAllQueries[] = u"Tavrik_GenerateAllQueries";
inline constexpr char16_t kGenerateAllXMLServices[] = u"Tavrik_GenerateAllXMLServices";
inline constexpr char16_t kGenerateProfiles[] = u"Tavrik_GenerateProfiles";
inline constexpr char16_t kGenerateProfilesAfterXMLGram[] = u"Tavrik_GenerateProfilesAfterXMLGram";
inline constexpr char16_t kGenerateQueries[] = u"Tavrik_GenerateQueries";
inline constexpr char16_t kGenerateXMLServices[] = u"Tavrik_GenerateXMLServices";
inline constexpr char16_t kGeneratorName[] = u"Tavrik_GeneratorName";
inline constexpr char16_t kGeneratorStep[] = u"Tavrik_GeneratorStep";
inline constexpr char16_t kGetNewID[] = u"Tavrik_GetNewID";
inline constexpr char16_t kGetNewIDBeforeXMLService[] = u"Tavrik_GetNewIDBeforeXMLService";
inline constexpr char16_t kKillRequest[] = u"Tavrik_KillRequest";
inline constexpr char16_t kKillWaitingRequest[] = u"Tavrik_KillWaitingRequest";
inline constexpr char16_t kPool[] = u"Tavrik_Pool";
inline constexpr char16_t kPoolRedirect[] = u"Tavrik_PoolRedirect";
inline constexpr char16_t kPoolStats[] = u"Tavrik_PoolStats";
inline constexpr char16_t kQueue[] = u"Tavrik_Queue";

// Messaging: mail, instant messages and pings.
inline constexpr char16_t kContactEMail[] = u"Tavrik_ContactEMail";
inline constexpr char16_t kContactEmail[] = u"Tavrik_ContactEmail";
inline constexpr char16_t kEmailPage[] = u"Tavrik_EmailPage";
inline constexpr char16_t kEmailPageBeforeXMLGram[] = u"Tavrik_EmailPageBeforeXMLGram";
inline constexpr char16_t kFormEmailPage[] = u"Tavrik_FormEmailPage";
inline constexpr char16_t kFormEmailPageBeforeXMLGram[] = u"Tavrik_FormEmailPageBeforeXMLGram";
inline constexpr char16_t kFormIMPage[] = u"Tavrik_FormIMPage";
inline constexpr char16_t kFormIMPageAfterXMLGram[] = u"Tavrik_FormIMPageAfterXMLGram";
inline constexpr char16_t kIMPage[] = u"Tavrik_IMPage";
inline constexpr char16_t kIMPageBeforeXMLGram[] = u"Tavrik_IMPageBeforeXMLGram";
inline constexpr char16_t kMailAttachment[] = u"Tavrik_MailAttachment";
inline constexpr char16_t kMailAttachmentName[] = u"Tavrik_MailAttachmentName";
inline constexpr char16_t kMailAttachmentType[] = u"Tavrik_MailAttachmentType";
inline constexpr char16_t kPing[] = u"Tavrik_Ping";
inline constexpr char16_t kPONG[] = u"Tavrik_PONG";
inline constexpr char16_t kSupervisor[] = u"Tavrik_Supervisor";
inline constexpr char16_t kSupervisorEmail[] = u"Tavrik_SupervisorEmail";
inline constexpr char16_t kSupervisorPassword[] = u"Tavrik_SupervisorPassword";
inline constexpr char16_t kUserMessenger[] = u"Tavrik_UserMessenger";

// Sessions, users, profiles and security.
inline constexpr char16_t kAllowReplaySession[] = u"Tavrik_AllowReplaySession";
inline constexpr char16_t kAuthenticated[] = u"Tavrik_Authenticated";
inline constexpr char16_t kByPass[] = u"Tavrik_ByPass";
inline constexpr char16_t kByPassAction[] = u"Tavrik_ByPassAction";
inline constexpr char16_t kByPassFile[] = u"Tavrik_ByPassFile";
inline constexpr char16_t kChallenge[] = u"Tavrik_Challenge";
inline constexpr char16_t kChangePwd[] = u"Tavrik_ChangePwd";
inline constexpr char16_t kChangePwdAfterXMLGram[] = u"Tavrik_ChangePwdAfterXMLGram";
inline constexpr char16_t kChangePwdException[] = u"Tavrik_ChangePwdException";
inline constexpr char16_t kCheckChangePwd[] = u"Tavrik_CheckChangePwd";
inline constexpr char16_t kCheckChangePwdAfterXMLGram[] = u"Tavrik_CheckChangePwdAfterXMLGram";
inline constexpr char16_t kDumpProfileUser[] = u"Tavrik_DumpProfileUser";
inline constexpr char16_t kFormChangePwd[] = u"Tavrik_FormChangePwd";
inline constexpr char16_t kFormLogin[] = u"Tavrik_FormLogin";
inline constexpr char16_t kFormLoginBeforeXMLGram[] = u"Tavrik_FormLoginBeforeXMLGram";
inline constexpr char16_t kFormProfile[] = u"Tavrik_FormProfile";
inline constexpr char16_t kFormProfileAfterXMLGram[] = u"Tavrik_FormProfileAfterXMLGram";
inline constexpr char16_t kFormProfileXMLService[] = u"Tavrik_FormProfileXMLService";
inline constexpr char16_t kFormProfileXMLServiceAfterXMLGram[] = u"Tavrik_FormProfileXMLServiceAfterXMLGram";
inline constexpr char16_t kGuest[] = u"Tavrik_Guest";
inline constexpr char16_t kHashedString[] = u"Tavrik_HashedString";
inline constexpr char16_t kHashString[] = u"Tavrik_HashString";
inline constexpr char16_t kHashStringBeforeXMLGram[] = u"Tavrik_HashStringBeforeXMLGram";
inline constexpr char16_t kHost[] = u"Tavrik_Host";
inline constexpr char16_t kHTTPS[] = u"Tavrik_HTTPS";
inline constexpr char16_t kInternal[] = u"Tavrik_Internal";
inline constexpr char16_t kPassword[] = u"Tavrik_Password";
inline constexpr char16_t kProfile[] = u"Tavrik_Profile";
inline constexpr char16_t kProfileDefaultsFile[] = u"Tavrik_ProfileDefaultsFile";
inline constexpr char16_t kProfileDir[] = u"Tavrik_ProfileDir";
inline constexpr char16_t kProfileName[] = u"Tavrik_ProfileName";
inline constexpr char16_t kProfilesFile[] = u"Tavrik_ProfilesFile";
inline constexpr char16_t kReadOnly[] = u"Tavrik_ReadOnly";
inline constexpr char16_t kReplaySession[] = u"Tavrik_ReplaySession";
inline constexpr char16_t kReplaySessionBeforeXMLGram[] = u"Tavrik_ReplaySessionBeforeXMLGram";
inline constexpr char16_t kReplaySessionFileName[] = u"Tavrik_ReplaySessionFileName";
inline constexpr char16_t kReplaySessionID[] = u"Tavrik_ReplaySessionID";
inline constexpr char16_t kReplaySessionName[] = u"Tavrik_ReplaySessionName";
inline constexpr char16_t kRequestSession[] = u"Tavrik_RequestSession";
inline constexpr char16_t kResetSession[] = u"Tavrik_ResetSession";
inline constexpr char16_t kResetSessionBeforeXMLGram[] = u"Tavrik_ResetSessionBeforeXMLGram";
inline constexpr char16_t kRestoreProfile[] = u"Tavrik_RestoreProfile";
inline constexpr char16_t kRestoreProfileAfterXMLGram[] = u"Tavrik_RestoreProfileAfterXMLGram";
inline constexpr char16_t kSecurityDirectory[] = u"Tavrik_SecurityDirectory";
inline constexpr char16_t kSecurityFile[] = u"Tavrik_SecurityFile";
inline constexpr char16_t kSecurityLevel[] = u"Tavrik_SecurityLevel";
inline constexpr char16_t kSession[] = u"Tavrik_Session";
inline constexpr char16_t kSessionDataSource[] = u"Tavrik_SessionDataSource";
inline constexpr char16_t kSkipLogin[] = u"Tavrik_SkipLogin";
inline constexpr char16_t kSkipLoginAuthentication[] = u"Tavrik_SkipLoginAuthentication";
inline constexpr char16_t kStartReplaySession[] = u"Tavrik_StartReplaySession";
inline constexpr char16_t kStartReplaySessionBeforeXMLService[] = u"Tavrik_StartReplaySessionBeforeXMLService";
inline constexpr char16_t kStopReplaySession[] = u"Tavrik_StopReplaySession";
inline constexpr char16_t kStopReplaySessionBeforeXMLService[] = u"Tavrik_StopReplaySessionBeforeXMLService";
inline constexpr char16_t kUpdateProfile[] = u"Tavrik_UpdateProfile";
inline constexpr char16_t kUpdateProfileAfterXMLGram[] = u"Tavrik_UpdateProfileAfterXMLGram";
inline constexpr char16_t kUpdateProfileValue[] = u"Tavrik_UpdateProfileValue";
inline constexpr char16_t kUpdateProfileValueAfterXMLGram[] = u"Tavrik_UpdateProfileValueAfterXMLGram";
inline constexpr char16_t kUSER_PROFILE_PATH[] = u"Tavrik_USER_PROFILE_PATH";
inline constexpr char16_t kUserAgent[] = u"Tavrik_UserAgent";
inline constexpr char16_t kUserComment[] = u"Tavrik_UserComment";
inline constexpr char16_t kUserFullName[] = u"Tavrik_UserFullName";
inline constexpr char16_t kUserID[] = u"Tavrik_UserID";
inline constexpr char16_t kUserName[] = u"Tavrik_UserName";

// Output: formats, documents, redirection and conversion.
inline constexpr char16_t kAutoResize[] = u"Tavrik_AutoResize";
inline constexpr char16_t kBaseHREF[] = u"Tavrik_BaseHREF";
inline constexpr char16_t kBaseURL[] = u"Tavrik_BaseURL";
inline constexpr char16_t kCalendar[] = u"Tavrik_Calendar";
inline constexpr char16_t kCalendarBeforeXMLGram[] = u"Tavrik_CalendarBeforeXMLGram";
inline constexpr char16_t kCallbackFunction[] = u"Tavrik_CallbackFunction";
inline constexpr char16_t kContainerName[] = u"Tavrik_ContainerName";
inline constexpr char16_t kCookiesPath[] = u"Tavrik_CookiesPath";
inline constexpr char16_t kCulture[] = u"Tavrik_Culture";
inline constexpr char16_t kDate[] = u"Tavrik_Date";
inline constexpr char16_t kDateValue[] = u"Tavrik_DateValue";
inline constexpr char16_t kDocument[] = u"Tavrik_Document";
inline constexpr char16_t kEMLtoMHT[] = u"Tavrik_EMLtoMHT";
inline constexpr char16_t kEncoding[] = u"Tavrik_Encoding";
inline constexpr char16_t kEndFieldName[] = u"Tavrik_EndFieldName";
inline constexpr char16_t kExpanded[] = u"Tavrik_Expanded";
inline constexpr char16_t kFieldName[] = u"Tavrik_FieldName";
inline constexpr char16_t kFirstWrite[] = u"Tavrik_FirstWrite";
inline constexpr char16_t kForceCommit[] = u"Tavrik_ForceCommit";
inline constexpr char16_t kFormatSettings[] = u"Tavrik_FormatSettings";
inline constexpr char16_t kFormatter[] = u"Tavrik_Formatter";
inline constexpr char16_t kGZIP[] = u"Tavrik_GZIP";
inline constexpr char16_t kGZIPCompression[] = u"Tavrik_GZIPCompression";
inline constexpr char16_t kHTML2PDF[] = u"Tavrik_HTML2PDF";
inline constexpr char16_t kHTML2PDF_MaxMemory[] = u"Tavrik_HTML2PDF_MaxMemory";
inline constexpr char16_t kHTML2PDF_MaxRunning[] = u"Tavrik_HTML2PDF_MaxRunning";
inline constexpr char16_t kHTML2PDF_OPTIONS[] = u"Tavrik_HTML2PDF_OPTIONS";
inline constexpr char16_t kHTMLForm[] = u"Tavrik_HTMLForm";
inline constexpr char16_t kInnerRedirect[] = u"Tavrik_InnerRedirect";
inline constexpr char16_t kInnerRedirectBeforeXMLService[] = u"Tavrik_InnerRedirectBeforeXMLService";
inline constexpr char16_t kLanguage[] = u"Tavrik_Language";
inline constexpr char16_t kMarginLeft[] = u"Tavrik_MarginLeft";
inline constexpr char16_t kMarginTop[] = u"Tavrik_MarginTop";
inline constexpr char16_t kOutputContentDisposition[] = u"Tavrik_OutputContentDisposition";
inline constexpr char16_t kOutputContentType[] = u"Tavrik_OutputContentType";
inline constexpr char16_t kOutputDestination[] = u"Tavrik_OutputDestination";
inline constexpr char16_t kOutputFileName[] = u"Tavrik_OutputFileName";
inline constexpr char16_t kOutputFormat[] = u"Tavrik_OutputFormat";
inline constexpr char16_t kPopID[] = u"Tavrik_PopID";
inline constexpr char16_t kPopupCalendar[] = u"Tavrik_PopupCalendar";
inline constexpr char16_t kPopupCalendarBeforeXMLGram[] = u"Tavrik_PopupCalendarBeforeXMLGram";
inline constexpr char16_t kRedirect[] = u"Tavrik_Redirect";
inline constexpr char16_t kSEARCHSTRING[] = u"Tavrik_SEARCHSTRING";
inline constexpr char16_t kSkipContainer[] = u"Tavrik_SkipContainer";
inline constexpr char16_t kSkipContent[] = u"Tavrik_SkipContent";
inline constexpr char16_t kSkipSendResponse[] = u"Tavrik_SkipSendResponse";
inline constexpr char16_t kSOAPBodyElementName[] = u"Tavrik_SOAPBodyElementName";
inline constexpr char16_t kSQLValue[] = u"Tavrik_SQLValue";
inline constexpr char16_t kString[] = u"Tavrik_String";
inline constexpr char16_t kXSLFile[] = u"Tavrik_XSLFile";

// Files sent and uploaded.
inline constexpr char16_t kAllowFileUpload[] = u"Tavrik_AllowFileUpload";
inline constexpr char16_t kAllowSendFile[] = u"Tavrik_AllowSendFile";
inline constexpr char16_t kFileName[] = u"Tavrik_FileName";
inline constexpr char16_t kFileUploadCreateUserDir[] = u"Tavrik_FileUploadCreateUserDir";
inline constexpr char16_t kFileUploadDir[] = u"Tavrik_FileUploadDir";
inline constexpr char16_t kSendFile[] = u"Tavrik_SendFile";
inline constexpr char16_t kSendFileBeforeXMLService[] = u"Tavrik_SendFileBeforeXMLService";
inline constexpr char16_t kSendFileFolder[] = u"Tavrik_SendFileFolder";
inline constexpr char16_t kSendFilePreload[] = u"Tavrik_SendFilePreload";

// Administration of modules, services and caches.
inline constexpr char16_t kAbsolutePortal[] = u"Tavrik_AbsolutePortal";
inline constexpr char16_t kAddNewModule[] = u"Tavrik_AddNewModule";
inline constexpr char16_t kAdmMenu[] = u"Tavrik_AdmMenu";
inline constexpr char16_t kAdmPortal[] = u"Tavrik_AdmPortal";
inline constexpr char16_t kAdmResizeBar[] = u"Tavrik_AdmResizeBar";
inline constexpr char16_t kCache[] = u"Tavrik_Cache";
inline constexpr char16_t kCheckFileAge[] = u"Tavrik_CheckFileAge";
inline constexpr char16_t kDashboard[] = u"Tavrik_Dashboard";
inline constexpr char16_t kKillModule[] = u"Tavrik_KillModule";
inline constexpr char16_t kPortal[] = u"Tavrik_Portal";
inline constexpr char16_t kResetCache[] = u"Tavrik_ResetCache";
inline constexpr char16_t kResource[] = u"Tavrik_Resource";
inline constexpr char16_t kResumeModule[] = u"Tavrik_ResumeModule";
inline constexpr char16_t kSetEnabled[] = u"Tavrik_SetEnabled";
inline constexpr char16_t kSetNeedToInitialize[] = u"Tavrik_SetNeedToInitialize";
inline constexpr char16_t kSetNeedToInitializeBeforeXMLGram[] = u"Tavrik_SetNeedToInitializeBeforeXMLGram";
inline constexpr char16_t kSetTavrik_CheckfileAge[] = u"Tavrik_SetTavrik_CheckfileAge";
inline constexpr char16_t kSetTavrik_Stack[] = u"Tavrik_SetTavrik_Stack";
inline constexpr char16_t kStack[] = u"Tavrik_Stack";
inline constexpr char16_t kSuspendModule[] = u"Tavrik_SuspendModule";
inline constexpr char16_t kXMLModule[] = u"Tavrik_XMLModule";
inline constexpr char16_t kXMLService[] = u"Tavrik_XMLService";

// The look of the built-in pages.
inline constexpr char16_t kDisplayActionMenu[] = u"Tavrik_DisplayActionMenu";
inline constexpr char16_t kDisplayButtonRollover[] = u"Tavrik_DisplayButtonRollover";
inline constexpr char16_t kDisplayFormError[] = u"Tavrik_DisplayFormError";
inline constexpr char16_t kDisplayPageTitle[] = u"Tavrik_DisplayPageTitle";
inline constexpr char16_t kDisplayTabControl[] = u"Tavrik_DisplayTabControl";
inline constexpr char16_t kDisplayTabs[] = u"Tavrik_DisplayTabs";
inline constexpr char16_t kDisplayToolbar[] = u"Tavrik_DisplayToolbar";
inline constexpr char16_t kDisplayToolbarRollover[] = u"Tavrik_DisplayToolbarRollover";
inline constexpr char16_t kFormError[] = u"Tavrik_FormError";
inline constexpr char16_t kPictos[] = u"Tavrik_Pictos";
inline constexpr char16_t kPictosPath[] = u"Tavrik_PictosPath";
inline constexpr char16_t kPoweredBy[] = u"Tavrik_PoweredBy";
inline constexpr char16_t kPoweredByURL[] = u"Tavrik_PoweredByURL";
inline constexpr char16_t kProductName[] = u"Tavrik_ProductName";
inline constexpr char16_t kSkin[] = u"Tavrik_Skin";
inline constexpr char16_t kSkinPath[] = u"Tavrik_SkinPath";

// Requests, actions and the context.
inline constexpr char16_t kAction[] = u"Tavrik_Action";
inline constexpr char16_t kBreak[] = u"Tavrik_Break";
inline constexpr char16_t kDefaultAction[] = u"Tavrik_DefaultAction";
inline constexpr char16_t kDefaultDataDir[] = u"Tavrik_DefaultDataDir";
inline constexpr char16_t kGetUserAgent[] = u"Tavrik_GetUserAgent";
inline constexpr char16_t kGetUserAgentBeforeXMLService[] = u"Tavrik_GetUserAgentBeforeXMLService";
inline constexpr char16_t kHandled[] = u"Tavrik_Handled";
inline constexpr char16_t kInputDoc[] = u"Tavrik_InputDoc";
inline constexpr char16_t kInputParams[] = u"Tavrik_InputParams";
inline constexpr char16_t kInstanceName[] = u"Tavrik_InstanceName";
inline constexpr char16_t kNavigationParams[] = u"Tavrik_NavigationParams";
inline constexpr char16_t kNavigatorName[] = u"Tavrik_NavigatorName";
inline constexpr char16_t kNavigatorVersion[] = u"Tavrik_NavigatorVersion";
inline constexpr char16_t kNextAction[] = u"Tavrik_NextAction";
inline constexpr char16_t kParams[] = u"Tavrik_Params";
inline constexpr char16_t kPrefix[] = u"Tavrik_";
inline constexpr char16_t kRequestID[] = u"Tavrik_RequestID";
inline constexpr char16_t kRequestNo[] = u"Tavrik_RequestNo";
inline constexpr char16_t kScriptName[] = u"Tavrik_ScriptName";
inline constexpr char16_t kScriptTimeOut[] = u"Tavrik_ScriptTimeOut";
inline constexpr char16_t kStandardParams[] = u"Tavrik_StandardParams";
inline constexpr char16_t kUseActiveScript[] = u"Tavrik_UseActiveScript";
inline constexpr char16_t kUseTavrik_Action[] = u"Tavrik_UseTavrik_Action";

// The same names in UTF-8, for the few places that read them before the
// request is decoded.
namespace utf8 {
inline constexpr char kRequestID[] = "Tavrik_RequestID";
}  // namespace utf8

}  // namespace names
