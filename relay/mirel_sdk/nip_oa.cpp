/*
 * Checks an owner's signed statement vouching for an agent key. JSON text goes through
 * parse_auth_tag_fields, which looks at form alone, into a ParsedAuthTag; verify_parsed_auth_tag
 * then rebuilds the signed text and checks the signature against it. verify_auth_tag runs both
 * steps, while parse_auth_tag stops after the first and hands back a tag. The functions share no
 * state, and the first check that fails ends the work.
 */
#include "relay/mirel_sdk/nip_oa.hpp"

#include <charconv>

#include "base/json/json.hpp"
#include "base/log/log.hpp"

namespace relay::mirel_sdk::nip_oa {

namespace {

std::unexpected<SdkError> invalid(std::string text) { return std::unexpected(SdkError::invalid_input(std::move(text))); }

// Upper-case digits fail, so a key or signature has one accepted spelling. length counts
// characters, two for each byte: 64 for a 32-byte key, 128 for a 64-byte signature.
bool is_lower_hex(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

// Each number has one accepted text: "0" passes, while "", "007" and "+5" fail. With max 65535,
// "65535" passes, and "65536" parses but fails the last comparison.
std::expected<void, SdkError> validate_canonical_decimal(std::string_view value, std::uint64_t max,
                                                         std::string_view name) {
  const std::string n(name);
  if (value.empty()) return invalid(n + " value must not be empty");
  // Runs before the digit check, so "0x1" is reported as a leading zero. The size test lets a lone
  // "0" through.
  if (value.size() > 1 && value[0] == '0') return invalid(n + " value has leading zero: " + base::log::quote(value));
  for (char c : value)
    if (c < '0' || c > '9') return invalid(n + " value is not a valid decimal: " + base::log::quote(value));
  std::uint64_t number = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
  // Only digits are left by now, so from_chars can fail only by overflowing 64 bits, as
  // 99999999999999999999 does. It then leaves number at 0, which would pass the max check below if
  // this return were missing.
  if (ec == std::errc::result_out_of_range || end != value.data() + value.size())
    return invalid(n + " value out of range: number too large to fit in target type");
  if (number > max)
    return invalid(n + " value " + std::string(value) + " out of range [0, " + std::to_string(max) + "]");
  return {};
}

std::expected<void, SdkError> validate_conditions(std::string_view conditions) {
  if (conditions.empty()) return {};
  if (conditions.find_first_of(" \t\n\f\r") != std::string_view::npos)
    return invalid("conditions must not contain whitespace");
  // For "kind=1&created_at<9" the first '&' is at 6, so the clause is "kind=1" and start becomes
  // 7; the second search finds none, and the rest of the text is the last clause.
  std::size_t start = 0;
  for (;;) {
    std::size_t end = conditions.find('&', start);
    std::string_view clause = conditions.substr(start, end == std::string_view::npos ? end : end - start);
    // "kind=1&" brings start to 7, the length of the text. substr gives an empty view there
    // instead of throwing, so a trailing '&' is caught here.
    if (clause.empty()) return invalid("empty clause in conditions (leading/trailing/double '&')");
    std::expected<void, SdkError> checked;
    // The operator belongs to the prefix, so "created_at<=5" reaches the decimal check as "=5" and
    // fails there. The offsets 5 and 11 are the prefix lengths and must change with them.
    if (clause.starts_with("kind=")) checked = validate_canonical_decimal(clause.substr(5), 65535, "kind");
    else if (clause.starts_with("created_at<"))
      checked = validate_canonical_decimal(clause.substr(11), 4294967295u, "created_at<");
    else if (clause.starts_with("created_at>"))
      checked = validate_canonical_decimal(clause.substr(11), 4294967295u, "created_at>");
    else return invalid("unsupported clause: " + base::log::quote(clause));
    if (!checked) return checked;
    if (end == std::string_view::npos) return {};
    start = end + 1;
  }
}

std::expected<ParsedAuthTag, SdkError> parse_auth_tag_fields(std::string_view json) {
  auto value = base::json::parse(json);
  if (!value) return invalid("invalid JSON: " + value.error().message);
  const auto* items = value->if_array();
  if (items == nullptr) return invalid("auth tag must be a JSON array");
  // Exactly four: this keeps the indexing below in bounds and refuses extra elements instead of
  // ignoring them.
  if (items->size() != 4) return invalid("auth tag must have 4 elements, got " + std::to_string(items->size()));

  const auto* name = (*items)[0].if_string();
  if (name == nullptr) return invalid("element 0 must be a string");
  if (*name != "auth") return invalid("first element must be \"auth\", got \"" + *name + "\"");

  const auto* owner = (*items)[1].if_string();
  if (owner == nullptr) return invalid("element 1 (owner pubkey) must be a string");
  if (!is_lower_hex(*owner, 64)) return invalid("owner pubkey must be 64 lowercase hex chars, got " + base::log::quote(*owner));

  const auto* conditions = (*items)[2].if_string();
  if (conditions == nullptr) return invalid("element 2 (conditions) must be a string");
  if (auto checked = validate_conditions(*conditions); !checked) return std::unexpected(std::move(checked.error()));

  const auto* signature = (*items)[3].if_string();
  if (signature == nullptr) return invalid("element 3 (signature) must be a string");
  if (!is_lower_hex(*signature, 128))
    return invalid("signature must be 128 lowercase hex chars, got length " + std::to_string(signature->size()));

  return ParsedAuthTag{*owner, *conditions, *signature};
}

// A ParsedAuthTag can be filled in by any caller, so the key and signature are decoded again here
// with their own errors. The conditions are used as given, without another form check.
std::expected<nostr::PublicKey, SdkError> verify_parsed_auth_tag(const ParsedAuthTag& tag,
                                                                 const nostr::PublicKey& agent) {
  auto owner = nostr::PublicKey::from_hex(tag.owner_pubkey);
  if (!owner) return invalid("invalid owner pubkey: " + owner.error().message());
  if (*owner == agent) return invalid("owner and agent pubkeys must differ (self-attestation rejected)");
  auto signature = base::encode::hex_decode_array<64>(tag.signature);
  if (!signature) return invalid("invalid signature hex: " + signature.error().message());
  // Agent key and conditions are both part of the digest, so a change to either makes the
  // signature fail. The conditions go in byte for byte; reordering the clauses would give a
  // different digest.
  auto digest = base::encode::sha256("nostr:agent-auth:" + agent.to_hex() + ":" + tag.conditions);
  switch (nostr::verify_schnorr(*owner, digest, *signature)) {
    case nostr::SchnorrCheck::kBadKey: return invalid("owner pubkey xonly conversion failed: malformed public key");
    case nostr::SchnorrCheck::kBadSignature: return invalid("signature verification failed: signature failed verification");
    case nostr::SchnorrCheck::kValid: break;
  }
  return *owner;
}

std::expected<nostr::PublicKey, SdkError> verify_auth_tag(std::string_view json, const nostr::PublicKey& agent) {
  auto parsed = parse_auth_tag_fields(json);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return verify_parsed_auth_tag(*parsed, agent);
}

std::expected<nostr::Tag, SdkError> parse_auth_tag(std::string_view json) {
  auto parsed = parse_auth_tag_fields(json);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  // parsed is a local that is not used again, so its strings are moved into the tag.
  return nostr::Tag{"auth", std::move(parsed->owner_pubkey), std::move(parsed->conditions),
                    std::move(parsed->signature)};
}

}  // namespace relay::mirel_sdk::nip_oa
