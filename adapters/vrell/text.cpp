// Session references of the own chat service: "vrell:" and the compact JSON array
// ["v1", gateway base, platform public id, session id], accepted back only by a client of the
// same gateway and agent.
#include "adapters/core/text.hpp"
#include "adapters/vrell/adapter.hpp"
#include "base/json/json.hpp"

namespace adapters::vrell {

namespace json = base::json;

Result<std::string> VrellChatAdapter::session_reference(std::string_view session_id) const {
  auto id = public_id(session_id);
  if (!id) return std::unexpected(id.error());
  json::Array parts{json::Value("v1"), json::Value(gateway_base()), json::Value(public_id_.to_string()),
                    json::Value(id->to_string())};
  auto reference = core::text::ChatReference::create(kPlatform, json::write_compact(json::Value(std::move(parts))));
  if (!reference) return std::unexpected(reference.error());
  return reference->text();
}

Result<std::string> VrellChatAdapter::reference_session(std::string_view text) const {
  auto reference = core::text::ChatReference::parse(text);
  if (!reference) return std::unexpected(reference.error());
  auto [platform, value] = reference->parts();
  auto parsed = json::parse(value);
  if (!parsed || !parsed->is_array()) return std::unexpected(failed(kInvalidReference));
  const auto& parts = parsed->as_array();
  for (const auto& part : parts)
    if (!part.is_string()) return std::unexpected(failed(kInvalidReference));
  if (platform != kPlatform || parts.size() != 4 || parts[0].as_string() != "v1" ||
      parts[1].as_string() != gateway_base() || parts[2].as_string() != public_id_.to_string())
    return std::unexpected(failed(kOutsideScope));
  auto id = public_id(parts[3].as_string());
  if (!id) return std::unexpected(id.error());
  return id->to_string();
}

}  // namespace adapters::vrell
