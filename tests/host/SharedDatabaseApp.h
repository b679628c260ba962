// The applications of the tests of several hosts on one database: one
// module of their own over the data source DB on one of the test servers
// (scripts/servers), each host with its own copy and data folder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/common/TestServers.h"
#include "tests/host/HostProcess.h"

namespace hosttest {

// App/XMLServer.xml with Settings (the generator, the queue, the pools),
// the data source DB on Server (opened by none of the pools), and the
// module Module (in Pools) whose services file names Grams (name, text),
// each an action of that name.
inline void WriteSharedDatabaseApp(const std::filesystem::path& app, const testsupport::TTestServer& server,
                                   const std::string& settings, const std::string& module,
                                   const std::vector<std::string>& pools,
                                   const std::vector<std::pair<std::string, std::string>>& grams) {
  std::filesystem::remove_all(app);
  std::filesystem::create_directories(app / module);
  std::string params;
  for (const auto& [name, value] : server.Values())
    params += "<Param><Name>" + name + "</Name><Value>" + value + "</Value></Param>";
  WriteText(app / "XMLServer.xml",
            "<?xml version=\"1.0\"?><XMLServer><WebHost><Address>127.0.0.1</Address><GraceTime>5</GraceTime>"
            "<DataFolder>data</DataFolder></WebHost>" +
                settings +
                "<Import><HRef>XMLModules.xml</HRef><NodePath>/XMLModules</NodePath></Import>"
                "<DataSource><Name>DB</Name><Middleware>" +
                server.Middleware + "</Middleware><Params>" + params +
                "</Params><Pools><Pool><Name>Unused</Name></Pool></Pools></DataSource></XMLServer>");
  std::string modules = "<XMLModule><Name>" + module + "</Name><XMLPath>" + module + "</XMLPath><Pools>";
  for (const std::string& pool : pools) modules += "<Pool><Name>" + pool + "</Name></Pool>";
  modules += "</Pools><Import><HRef>" + module + "\\" + module +
             ".XMLServices.xml</HRef><NodePath>/XMLServices</NodePath></Import></XMLModule>";
  for (const char* standard : {"dmdXMLAdm", "XMLProfileWM", "XMLDesignWM", "XMLMailWM", "XMLMessengerWM",
                               "XMLSecurityWM", "XMLUtilsWM"})
    modules += std::string("<XMLModule><Name>") + standard + "</Name><Pools><Pool><Name>Unused</Name></Pool></Pools>" +
               "</XMLModule>";
  WriteText(app / "XMLModules.xml", "<?xml version=\"1.0\"?><XMLModules>" + modules + "</XMLModules>");
  std::string services;
  for (const auto& [name, text] : grams) {
    services += "<XMLService><Name>" + name + "</Name><XMLGram>" + name + ".xmlgram</XMLGram></XMLService>";
    WriteText(app / module / (name + ".xmlgram"), "<?xml version=\"1.0\"?><XMLGram>" + text + "</XMLGram>");
  }
  WriteText(app / module / (module + ".XMLServices.xml"),
            "<?xml version=\"1.0\"?><XMLServices>" + services + "</XMLServices>");
}

inline void StopHost(HostProcess& host) {
  host.Signal(SIGTERM);
  ASSERT_TRUE(host.Exited(30000));
  EXPECT_EQ(host.ExitStatus(), 0) << host.Errors();
}

}  // namespace hosttest
