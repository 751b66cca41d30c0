// The page's view of runner_status (run by hand under desktop/tests/with_display): its median from
// page JavaScript against the IPC round trip of is_auto_update_supported, with a runner.json in
// the state directory so the status reads it as it does with no runner running.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "base/json/json.hpp"
#include "desktop/credentials/credentials.hpp"
#include "desktop/lib/run.hpp"
#include "desktop/shell/shell.hpp"

// Writes a runner.json into the application's data directory, starts the application, and once the
// page is ready times two commands with the same script. The second command serves as the
// baseline, and the ratio shows what the status adds to it. The file has to be there before the
// first call.
const desktop::assets::TableData& quellan_test_assets();

namespace {

namespace fs = std::filesystem;

// With a count of 1,000 there are 50 batches, and the one at index 25 after sorting is reported. A
// batch that takes 7 ms counts as 0.35 ms per call.
const char* kPage = R"(
const a = JSON.parse(argsJson);
const ipc = window.__QUELLAN_IPC__;
const op = () => ipc.invoke(a.command, {});
for (let i = 0; i < 50; i++) await op();
// The page clock is coarse (whole milliseconds here): batches of 20 calls, the median batch.
const batches = [];
for (let b = 0; b < a.count / 20; b++) {
  const t = performance.now();
  for (let i = 0; i < 20; i++) await op();
  batches.push((performance.now() - t) / 20);
}
batches.sort((x, y) => x - y);
return JSON.stringify({ p50: batches[Math.floor(batches.length / 2)] });
)";

}  // namespace

int main() {
  auto context = desktop::lib::build_context(quellan_test_assets());
  // The identifier is read here because the context is moved into the application further down.
  auto data = desktop::credentials::app_data_dir(context.product.identifier);
  if (!data) return 1;
  fs::create_directories(*data / "local-runner" / "state");
  // Opening truncates, so a runner.json already there is replaced; the stream closes with the
  // statement.
  std::ofstream(*data / "local-runner" / "state" / "runner.json")
      << "{\n  \"version\": 1,\n  \"runner_id\": \"6f1c2b9e-3d4a-4f5b-8c7d-9e0f1a2b3c4d\",\n  \"name\": \"r\",\n"
         "  \"tags\": [],\n  \"created_at_unix\": 1,\n  \"updated_at_unix\": 1\n}\n";
  auto builder = desktop::lib::make_builder();
  if (!desktop::lib::prepare_network(context, builder)) return 1;
  auto app = desktop::shell::Application::start(std::move(context), std::move(builder));
  // A failed or timed-out call counts as not ready, and the wait goes on for up to 60 seconds.
  auto ready = [&] {
    auto r = app->call_js("return !!(window.testPage && window.testPage.ready);", "{}", std::chrono::seconds(10));
    return r && *r == "true";
  };
  if (!app->iterate_until([&] { return ready(); }, std::chrono::seconds(60))) return 1;
  // The command name goes into the JSON unescaped, so it must be a plain name.
  auto p50 = [&](const std::string& command) {
    auto text = app->call_js(kPage, "{\"command\":\"" + command + "\",\"count\":1000}", std::chrono::minutes(5));
    if (!text) {
      std::cerr << "bench: " << text.error() << "\n";
      std::exit(1);
    }
    return base::json::parse(*text)->find("p50")->as_number().as_double();
  };
  double status = p50("runner_status");
  double trivial = p50("is_auto_update_supported");
  std::cout << "runner_status " << status << " ms, is_auto_update_supported " << trivial << " ms (median of batches), ratio "
            << status / trivial << "\n";
  return 0;
}
