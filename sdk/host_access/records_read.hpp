#pragma once
// The strict member readers behind the record readers of this module (private to it).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "base/uuid/uuid.hpp"
#include "sdk/host_access/host_access.hpp"

namespace sdk::host_access::read {

// The object, or "invalid type: …, expected struct {record}".
ReadResult<const base::json::Object*> object(const base::json::Value& value, std::string_view record);
// Refuses the first member not in `allowed`.
ReadResult<void> only(const base::json::Object& object, std::span<const std::string_view> allowed);
ReadResult<std::string> text(const base::json::Object& object, std::string_view name);
ReadResult<std::uint16_t> port(const base::json::Object& object, std::string_view name);
ReadResult<std::optional<std::uint16_t>> optional_port(const base::json::Object& object, std::string_view name);
ReadResult<base::uuid::Uuid> uuid(const base::json::Object& object, std::string_view name);
// The tag's value when it names one of `variants`.
ReadResult<std::string_view> tag(const base::json::Object& object, std::string_view name,
                                 std::span<const std::string_view> variants);

}  // namespace sdk::host_access::read
