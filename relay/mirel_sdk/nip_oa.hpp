#pragma once
// Owner attestation tags (NIP-OA): an owner's key vouches for an agent's key.
//
// A tag is the JSON array ["auth", owner, conditions, signature]: the owner's x-only key as 64
// lower-case hex digits; conditions ("" or clauses "kind=N", "created_at<N", "created_at>N" joined
// by "&", canonical decimals, no white space); and the owner's BIP-340 signature, 128 lower-case
// hex digits, over SHA-256 of "nostr:agent-auth:{agent pubkey hex}:{conditions}". Owner and agent
// must differ. Every failure is SdkError::InvalidInput with a fixed text.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "relay/mirel_sdk/error.hpp"
#include "relay/nostr/event.hpp"

namespace relay::mirel_sdk::nip_oa {

struct ParsedAuthTag {
  std::string owner_pubkey;  // 64 lower-case hex digits
  std::string conditions;
  std::string signature;  // 128 lower-case hex digits
  friend bool operator==(const ParsedAuthTag&, const ParsedAuthTag&) = default;
};

// The form checks, in order; the signature is not verified.
std::expected<ParsedAuthTag, SdkError> parse_auth_tag_fields(std::string_view json);
std::expected<void, SdkError> validate_conditions(std::string_view conditions);
// A canonical decimal from 0 to `max`; `name` is the clause name used in the messages.
std::expected<void, SdkError> validate_canonical_decimal(std::string_view value, std::uint64_t max,
                                                         std::string_view name);
// The owner's key when the owner's signature over the agent key and conditions verifies.
std::expected<nostr::PublicKey, SdkError> verify_parsed_auth_tag(const ParsedAuthTag& tag,
                                                                 const nostr::PublicKey& agent);
// parse_auth_tag_fields then verify_parsed_auth_tag.
std::expected<nostr::PublicKey, SdkError> verify_auth_tag(std::string_view json, const nostr::PublicKey& agent);
// The form-checked tag as a Nostr tag (signature not verified), for attaching to events.
std::expected<nostr::Tag, SdkError> parse_auth_tag(std::string_view json);

}  // namespace relay::mirel_sdk::nip_oa
