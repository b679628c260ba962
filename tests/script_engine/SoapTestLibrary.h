// The SOAP test library (libtavrik_soaptestlib.so) and the automation
// classes it serves, as the registry file of a test lists them.
#pragma once

#include <string>
#include <vector>

#include "tests/common/ComClasses.h"

inline std::string LibPath() { return std::string(TAVRIK_BINARY_DIR) + "/bin/libtavrik_soaptestlib.so"; }

inline std::vector<testsupport::ComClass> SoapTestClasses() {
  return {{"Tavrik.SoapEcho", "{3C1F0A21-7B2D-4E6A-9C11-5D2E8F4A0B01}", LibPath(), "SoapTestFactory"},
          {"Tavrik.NoApp", "{3C1F0A21-7B2D-4E6A-9C11-5D2E8F4A0B02}", LibPath(), "SoapTestFactory"}};
}
