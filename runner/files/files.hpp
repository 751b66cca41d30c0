#pragma once
// The backend's file commands on an assignment's working directory: read, write, list and delete.
// Each operation checks the assignment afresh, works strictly inside the recorded working
// directory through the link-safe primitives of files/sandbox.hpp, and answers with a complete
// assignment_file_result; failures are short codes, never system messages. All of them block:
// run them on the blocking pool.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runner/files/sandbox.hpp"
#include "runner/persistence/record.hpp"
#include "runner/protocol/commands.hpp"
#include "runner/protocol/events.hpp"

namespace runner::files {

using sandbox::Coded;

inline constexpr std::size_t kMaxPathBytes = 4096;
inline constexpr std::uint64_t kMaxReadRequest = 52'428'800;  // a larger max_bytes is refused
inline constexpr std::uint64_t kMaxChunkBytes = 1'048'576;    // one read, write or transfer chunk
inline constexpr std::size_t kMaxBase64Chars = 1'398'104;     // the base64 length of kMaxChunkBytes
inline constexpr std::size_t kMaxListEntries = 4096;
inline constexpr std::size_t kMaxListBytes = 524'288;  // sum of each entry's compact JSON length + 1

// What an operation produced.
struct Done {};
struct Content {
  std::string base64;
};
struct Entries {
  std::vector<runner::protocol::AssignmentFileEntry> entries;
};
struct Failure {
  std::string_view code;
};
using Payload = std::variant<Done, Content, Entries, Failure>;

runner::protocol::AssignmentFileResult receipt(std::string command_id, std::string assignment_id,
                                               std::string agent_id, Payload outcome);

// A relative path of 1 to 4096 bytes without NUL, ':' or '\'; no segment empty or ending in '.' or
// a space (so no '.', '..', leading, trailing or doubled '/'). Otherwise "invalid_path".
Coded<void> validate_path(std::string_view path);

// The agent's record when it is assignment `assignment_id`, both ids are canonical UUID text and its
// state allows file access; "unavailable" or, for a store failure, "io_error".
Coded<runner::persistence::AssignmentRecord> owned_record(const runner::persistence::AgentsStore& store,
                                                          std::string_view assignment_id, std::string_view agent_id);

// Whether an assignment in `state` may have its files read or written.
bool allows_file_access(runner::protocol::AssignmentState state);

// A host file by absolute path, links followed; it must be a regular file before and after opening.
Coded<sandbox::Fd> open_absolute(std::string_view path);

// The record's working directory: absent "unavailable", not absolute "invalid_path".
Coded<std::string> working_directory(const runner::persistence::AssignmentRecord& record);

// An absolute `path` made relative to the working directory `root`, compared component by
// component; outside it "not_supported". The remainder is not yet validated.
Coded<std::string> inside(std::string_view root, std::string_view path);

// How a read or an open-for-read reaches its file: a host file for an absolute path of a process
// assignment, else a single-link file inside the working directory.
Coded<sandbox::Fd> open_for_read(const runner::persistence::AssignmentRecord& record, std::string_view path);

runner::protocol::AssignmentFileResult read(const runner::persistence::AgentsStore& store,
                                            const runner::protocol::AssignmentFileRead& command);
runner::protocol::AssignmentFileResult write(const runner::persistence::AgentsStore& store,
                                             const runner::protocol::AssignmentFileWrite& command);
runner::protocol::AssignmentFileResult list(const runner::persistence::AgentsStore& store,
                                            const runner::protocol::AssignmentFileList& command);
runner::protocol::AssignmentFileResult remove(const runner::persistence::AgentsStore& store,
                                              const runner::protocol::AssignmentFileDelete& command);

// Directories first, then files; each group by lower-cased name, ties keeping their order.
void sort_entries(std::vector<runner::protocol::AssignmentFileEntry>& entries);

}  // namespace runner::files
