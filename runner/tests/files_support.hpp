#pragma once
// Scaffolding for the file-command tests: a state directory holding one agent's record, a working
// directory next to it, something outside both to aim attacks at, and command builders.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "base/encode/encode.hpp"
#include "runner/files/files.hpp"
#include "runner/persistence/record.hpp"

namespace runner::files::testing {

namespace fs = std::filesystem;
using runner::persistence::AgentsFile;
using runner::persistence::AgentsStore;
using runner::persistence::AssignmentRecord;
using runner::protocol::AssignmentState;
using runner::protocol::Executor;

inline constexpr const char* kAssignment = "0b8a6c1e-3f0e-4c1b-9d7a-2f5e8c9a1b3d";
inline constexpr const char* kAgent = "7f3e2a1b-5c4d-4e6f-8a9b-0c1d2e3f4a5b";

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void put_file(const fs::path& p, std::string_view content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  ASSERT_TRUE(out.good()) << p;
}

inline std::string b64(std::string_view text) { return base::encode::base64_encode(base::encode::as_bytes(text)); }

inline std::string unb64(const std::optional<std::string>& text) {
  if (!text) return "<no content>";
  auto bytes = base::encode::base64_decode(*text);
  if (!bytes) return "<bad base64>";
  return std::string(base::encode::as_text(*bytes));
}

// Names in `dir` that a write leaves behind while in progress.
inline std::vector<std::string> temporaries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const auto name = e.path().filename().string();
    if (name.starts_with(".quellan-write-")) out.push_back(name);
  }
  return out;
}

class FilesFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vrell-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    base_ = tmpl;
    state_ = base_ / "state";
    work_ = base_ / "work";
    outside_ = base_ / "outside";
    fs::create_directories(state_);
    fs::create_directories(work_);
    fs::create_directories(outside_);
    put_file(outside_ / "secret", "top secret");
    store_.emplace(state_);
    put_record(record());
  }

  void TearDown() override {
    std::error_code ec;
    fs::permissions(base_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(base_, ec);
  }

  AssignmentRecord record(AssignmentState state = AssignmentState::Running, Executor executor = Executor::Docker) {
    auto r = AssignmentRecord::make(kAssignment, kAgent, 1);
    r.state = state;
    r.executor = executor;
    r.workdir = work_.string();
    return r;
  }

  void put_record(const AssignmentRecord& r) { put_records({r}); }
  void put_records(std::vector<AssignmentRecord> records) {
    ASSERT_TRUE(store_->save(AgentsFile{1, std::move(records)}).has_value());
  }

  const AgentsStore& store() const { return *store_; }

  static protocol::AssignmentFileRead read_cmd(std::string path, std::uint64_t max_bytes = 1 << 20) {
    return {"c-read", kAssignment, kAgent, std::move(path), max_bytes};
  }
  static protocol::AssignmentFileWrite write_cmd(std::string path, std::string content_base64) {
    return {"c-write", kAssignment, kAgent, std::move(path), std::move(content_base64)};
  }
  static protocol::AssignmentFileList list_cmd(std::string path) {
    return {"c-list", kAssignment, kAgent, std::move(path)};
  }
  static protocol::AssignmentFileDelete delete_cmd(std::string path) {
    return {"c-delete", kAssignment, kAgent, std::move(path)};
  }

  // The error code of a result, or "ok".
  static std::string code(const protocol::AssignmentFileResult& r) { return r.ok ? "ok" : r.error.value_or("<none>"); }

  fs::path base_;
  fs::path state_;
  fs::path work_;
  fs::path outside_;
  std::optional<AgentsStore> store_;
};

}  // namespace runner::files::testing
