#pragma once
// Whether a signed relay event is intact: its id is the hash of its content and its signature is
// its author's.

#include <expected>
#include <string>

#include "relay/nostr/event.hpp"

namespace relay::mirel_core {

class VerificationError {
 public:
  enum class Kind { InvalidId, InvalidSignature, Secp };

  static VerificationError invalid_id(std::string computed, std::string got);
  static VerificationError invalid_signature();
  // A failure of the signature library itself, with its text.
  static VerificationError secp(std::string library_error);

  Kind kind() const { return kind_; }
  // InvalidId: the recomputed id and the event's own, lower-case hexadecimal.
  const std::string& computed() const { return computed_; }
  const std::string& got() const { return got_; }

  // "invalid event id: computed {computed}, got {got}", "invalid schnorr signature",
  // "secp256k1 error: {}".
  std::string message() const;
  // InvalidId { computed: "…", got: "…" }, InvalidSignature, Secp("…").
  std::string debug() const;

  friend bool operator==(const VerificationError&, const VerificationError&) = default;

 private:
  Kind kind_ = Kind::InvalidSignature;
  std::string computed_;
  std::string got_;
  std::string library_error_;
};

// The id check comes first, so altered content fails with InvalidId whatever the signature.
std::expected<void, VerificationError> verify_event(const nostr::Event& event);

}  // namespace relay::mirel_core
