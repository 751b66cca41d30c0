// runner_status through the page's IPC: the start-up preference reading and the status record.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/json/json.hpp"
#include "support/harness.hpp"

namespace fs = std::filesystem;
using base::json::Object;
using base::json::Value;

TEST(RunnerIpc, SavedPreferenceIsReadButStartsNothing) {
  fs::path settings;
  desktop::testing::Harness h({}, [&settings](desktop::shell::Builder& b) {
    // Runs before the runner manager's set-up step.
    b.setup.insert(b.setup.begin(), [&settings](desktop::shell::AppHandle& app) {
      settings = fs::path(std::getenv("XDG_DATA_HOME")) / app.context().product.identifier / "local-runner";
      fs::create_directories(settings / "state");
      std::ofstream(settings / "enabled") << "1";
      std::ofstream(settings / "distribution") << "Ubuntu";
      std::ofstream(settings / "state" / "runner.json") << R"({"runner_id":"runner-saved"})";
    });
  });
  h.wait_ready();
  Value answer = h.invoke("runner_status");
  const Value* status = answer.find("ok");
  ASSERT_NE(status, nullptr) << base::json::write_compact(answer);
  EXPECT_EQ(status->find("preference_enabled")->as_bool(), true);
  EXPECT_EQ(status->find("runner_id")->as_string(), "runner-saved");
  EXPECT_EQ(status->find("selected_distribution")->as_string(), "Ubuntu");
  EXPECT_EQ(status->find("enabled")->as_bool(), false);
  EXPECT_EQ(*status->find("stderr_bytes")->as_number().as_uint(), 0u);
  // The runner beside this test binary is the build's own, unless it is not built or we run as root.
  if (::geteuid() == 0) {
    EXPECT_EQ(status->find("state")->as_string(), "unavailable");
    EXPECT_EQ(status->find("error")->as_string(), "Local runner must run as a regular desktop user");
  } else if (!fs::exists(fs::path(VRELL_BIN_DIR) / "vrell-runner")) {
    EXPECT_EQ(status->find("error")->as_string(), "Bundled vrell-runner is missing from this build");
  } else {
    EXPECT_EQ(status->find("state")->as_string(), "stopped");
  }
}
