#pragma once
// The runner's identity file `runner.json` and the small routines every writer of the state
// directory shares: atomic replacement, the UTC timestamp text and tag normalisation.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.hpp"

namespace runner::state {

inline constexpr std::string_view kRunnerFileName = "runner.json";
inline constexpr std::uint32_t kRunnerStateVersion = 1;

struct RunnerState {
  std::uint32_t version = kRunnerStateVersion;
  std::string runner_id;  // empty until the runner has registered
  std::string name = "runner";
  std::vector<std::string> tags;
  std::uint64_t created_at_unix = 0;
  std::uint64_t updated_at_unix = 0;
  friend bool operator==(const RunnerState&, const RunnerState&) = default;
};

// Pretty JSON with two-space indentation and a final newline, members in their fixed order.
std::string render_runner_state(const RunnerState& state);
// All six members required (object or array form), a repeated member refused, unknown ones ignored.
base::Result<RunnerState> parse_runner_state(std::string_view text);

class RunnerStore {
 public:
  explicit RunnerStore(std::filesystem::path state_dir) : dir_(std::move(state_dir)) {}

  // The stored identity, or a fresh one (not written) when runner.json does not exist.
  base::Result<RunnerState> load_or_create() const;
  // Atomically replaces runner.json, then restricts the state directory to 0700.
  base::Result<void> save(const RunnerState& state) const;

  std::filesystem::path file() const { return dir_ / kRunnerFileName; }

 private:
  std::filesystem::path dir_;
};

// Replaces dir/name with `bytes`: a 0600 temporary sibling "{name}.{uuid}.tmp", fsync, rename,
// directory fsync. A failed write leaves the previous file in place.
base::Result<void> write_file_atomic(const std::filesystem::path& dir, std::string_view name, std::string_view bytes);

// Current Unix time in whole seconds; fails when the clock is before 1970.
base::Result<std::uint64_t> unix_now();
// UTC text YYYY-MM-DDTHH:MM:SSZ of the current time (0 when the clock is before 1970).
std::string iso8601_now();
std::string iso8601_from_unix(std::int64_t seconds);

// Whether the text holds a code point below 0x20 or from 0x7F to 0x9F.
bool has_control_character(std::string_view text);
// Trimmed, blanks dropped, sorted and unique; a control character fails with
// "tag must not contain control characters".
base::Result<std::vector<std::string>> normalize_tags(const std::vector<std::string>& tags);
// The sorted set of "self-hosted", the build's OS and architecture names and the given tags.
std::vector<std::string> effective_tags(const std::vector<std::string>& tags);
// Applies --name and --tag; returns whether anything changed (then updated_at_unix moves).
base::Result<bool> apply_cli_overrides(RunnerState& state, const std::optional<std::string>& name,
                                       const std::vector<std::string>& tags);

// The names this build reports for its operating system and processor architecture.
std::string_view os_name();
std::string_view arch_name();

}  // namespace runner::state
