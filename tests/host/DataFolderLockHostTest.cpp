// One data folder, one host: a second tavrik-host on a data folder that a
// live host holds is refused at its start, and the hold ends with its
// holder, however the holder ends.
#include <gtest/gtest.h>
#include <signal.h>

#include "tests/host/HostProcess.h"
#include "tests/host/HttpClient.h"

namespace {

using namespace hosttest;

TEST(DataFolderLockHost, ASecondHostOnAHeldDataFolderIsRefusedUntilTheHolderEnds) {
  std::filesystem::path folder = OutputFolder("DataFolderLock");
  std::filesystem::path app = CopySample(folder);
  CopyTestUsers(app);

  HostProcess first;
  ASSERT_TRUE(first.Start(app / "XMLServer.xml", folder / "first")) << first.Errors();

  HostProcess second;
  EXPECT_FALSE(second.Start(app / "XMLServer.xml", folder / "second"));
  ASSERT_TRUE(second.Exited(10000));
  EXPECT_NE(second.ExitStatus(), 0);
  const std::string refusal = second.Output() + second.Errors();
  EXPECT_NE(refusal.find("is held by another host (pid " + std::to_string(first.Pid()) + " on "),
            std::string::npos)
      << refusal;
  EXPECT_NE(refusal.find("each host needs a data folder of its own"), std::string::npos) << refusal;
  // The holder is untouched by the refused start.
  EXPECT_EQ(Fetch(first.Url("Rows")).status, 200);

  // A crash frees the hold: no stale lock keeps the next host out.
  ASSERT_TRUE(first.Stop(SIGKILL, 10000));
  HostProcess third;
  ASSERT_TRUE(third.Start(app / "XMLServer.xml", folder / "third")) << third.Errors();
  EXPECT_EQ(Fetch(third.Url("Rows")).status, 200);
}

}  // namespace
