// The SOAP test library (libtavrik_soaptestlib.so) and the automation
// classes it serves, as the registry file of a test lists them.
#pragma once

#include <dlfcn.h>

#include <string>
#include <vector>

#include "tests/common/ComClasses.h"

// The library stays mapped once loaded (RTLD_NODELETE), whatever the code
// under test closes: it has a thread-local variable, and LeakSanitizer's
// scan at exit crashes on the thread-local block of a library that was
// unloaded (a fault of the sanitizer's runtime, not of the loader).
inline std::string LibPath() {
  static const std::string path = [] {
    std::string p = std::string(TAVRIK_BINARY_DIR) + "/bin/libtavrik_soaptestlib.so";
    dlopen(p.c_str(), RTLD_NOW | RTLD_NODELETE);
    return p;
  }();
  return path;
}

inline std::vector<testsupport::ComClass> SoapTestClasses() {
  return {{"Tavrik.SoapEcho", "{3C1F0A21-7B2D-4E6A-9C11-5D2E8F4A0B01}", LibPath(), "SoapTestFactory"},
          {"Tavrik.NoApp", "{3C1F0A21-7B2D-4E6A-9C11-5D2E8F4A0B02}", LibPath(), "SoapTestFactory"}};
}
