// The configuration check of the application server: the main
// configuration, the modules files and the services files, against the
// settings the server reads, the pools it declares, and the files a
// service names. Each returns its problems (foundation/ConfigCheck.h);
// the caller reports them (ReportConfigProblems).
#pragma once

#include <vector>

#include "foundation/ConfigCheck.h"

// The pools a module may name: the main configuration's Pool names, else
// User, Async and TavrikAdm.
std::vector<WideString> DeclaredPools(IXMLCursor* ServerConfig);

// The elements of the main configuration (Root: its document or root
// element) and the pools its data sources name.
TConfigProblems CheckServerConfiguration(IXMLCursor* Root, const WideString& FileName);

// A modules file and the modules files it imports (relative names against
// ServerFolder): the settings of each XMLModule, and pools that Pools does
// not hold where they are a near miss of a declared one or leave a module
// with a services file in no pool at all.
TConfigProblems CheckModulesFile(const WideString& FileName, const WideString& ServerFolder,
                                 const std::vector<WideString>& Pools);

// The XMLService elements of a services file (Services: their selection)
// with BaseFolder, the module's folder, against which their files are
// taken: their settings, and the script and stylesheets they name, which
// must exist; each script is checked as well (its problems carry its
// own file name).
TConfigProblems CheckServicesDocument(IXMLCursor* Services, const WideString& FileName, const WideString& BaseFolder);

// The problem of a service whose script or stylesheet (What: "script",
// "stylesheet") is missing, as the services file's check reports it and
// the service's requests fail with it.
TConfigProblem MissingFileProblem(const WideString& FileName, int32_t Line, const WideString& Service,
                                  const WideString& What, const WideString& Missing);
