#pragma once
// The backend's API records: what the client reads from response bodies (strictly, all or nothing)
// and what it writes into requests.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"

namespace sdk::types {

enum class AgentKind {
  Generic,
  Openclaw,
  HermesAgent,
  OpenclawAcp,
  HermesAcp,
  MirelAgent,
  Opencode,
  Codex,
  ClaudeCode,
  Goose,
  KimiCode,
  Pi,
};
enum class RequestedSize { Small, Medium, Large, Tavrik };
enum class SlotSize { Small, Medium, Large };

std::string_view wire_name(AgentKind v);
std::string_view wire_name(RequestedSize v);
std::string_view wire_name(SlotSize v);

using ValueMap = std::map<std::string, base::json::Value>;

struct DeploymentMetaStatus {
  std::string status;
  std::optional<std::string> cluster_id;
  std::optional<std::string> namespace_;  // `namespace` on the wire
  std::optional<std::string> observed_state;
  std::optional<std::string> reason;
  std::optional<std::string> message;
  std::optional<std::string> observed_at;
  friend bool operator==(const DeploymentMetaStatus&, const DeploymentMetaStatus&) = default;
};

struct DeploymentMeta {
  std::optional<DeploymentMetaStatus> status;
  ValueMap extra;  // every member other than "status"
  friend bool operator==(const DeploymentMeta&, const DeploymentMeta&) = default;
};

struct RunnerTargetSpec {
  std::vector<std::string> tags;
  std::optional<std::string> runner_id;
  friend bool operator==(const RunnerTargetSpec&, const RunnerTargetSpec&) = default;
};

struct Deployment {
  std::string id;
  std::string name;
  std::optional<std::string> handle;
  std::optional<std::string> avatar_url;
  std::optional<AgentKind> runtime;
  std::string state;
  std::optional<std::string> cluster_id;
  DeploymentMeta meta;
  std::optional<std::string> hostname;
  std::vector<std::string> tags;
  std::optional<RequestedSize> requested_size;
  std::optional<std::string> slot_type;
  std::optional<std::string> archived_at;
  std::optional<std::string> archive_prefix;
  std::optional<std::string> deleted_at;
  std::optional<std::string> disconnected_at;
  std::optional<std::string> agent_slot_id;
  std::optional<RunnerTargetSpec> runner;
  std::vector<std::string> secret_names;
  std::uint64_t launch_epoch = 0;
  ValueMap launch_config;  // without "secrets" and "registry_auth"
  friend bool operator==(const Deployment&, const Deployment&) = default;
};

struct AgentSlot {
  std::string id;
  std::optional<std::string> entitlement_id;
  std::string plan_id;
  SlotSize size = SlotSize::Small;
  std::optional<std::string> agent_id;
  bool occupied = false;
  std::optional<std::string> expires_at;
  friend bool operator==(const AgentSlot&, const AgentSlot&) = default;
};

struct AgentSlotInventory {
  std::uint32_t granted = 0;
  std::uint32_t used = 0;  // also read from "occupied"
  std::uint32_t available = 0;
  friend bool operator==(const AgentSlotInventory&, const AgentSlotInventory&) = default;
};

struct AgentCapacity {
  std::vector<Deployment> items;
  std::uint32_t total_agents = 0;
  std::uint32_t max_agents_per_account = 0;
  std::uint32_t running_agents = 0;
  std::map<std::string, AgentSlotInventory> slots;
  std::vector<AgentSlot> agent_slots;
  std::uint64_t pooled_tpd = 0;
  friend bool operator==(const AgentCapacity&, const AgentCapacity&) = default;
};

struct ApiKey {
  std::string key_id;
  std::string name;
  std::vector<std::string> tags;
  std::optional<std::string> api_key;  // the full secret, only in the creation response
  std::optional<std::string> api_key_preview;
  std::optional<std::string> last4;
  std::vector<std::string> capabilities;
  bool is_active = false;
  std::optional<double> created_at;
  std::optional<double> expires_at;
  std::optional<double> last_used_at;
  friend bool operator==(const ApiKey&, const ApiKey&) = default;
};

struct CreateApiKeyRequest {
  std::string name;
  std::vector<std::string> tags;
  std::optional<std::string> duration;
  std::optional<std::string> expires_at;

  // `name`, then `tags` when not empty, `duration` and `expires_at` when set.
  base::json::Value to_value() const;
};

// The filters of the deployment listing. The listing the client makes sets none, so the record
// writes no member.
struct DeploymentListFilters {
  base::json::Value to_value() const;
};

template <class T>
using ReadResult = std::expected<T, std::string>;

// Strict readers: the first bad member anywhere fails the whole read with the reader's text.
ReadResult<AgentCapacity> read_agent_capacity(const base::json::Value& value);
ReadResult<ApiKey> read_api_key(const base::json::Value& value);

}  // namespace sdk::types
