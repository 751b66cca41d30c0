/*
 * Checks an event in two steps, first its id and then its signature, and returns the first failure
 * as a VerificationError. The error's factories fill only the fields their kind uses, and
 * message() and debug() choose their text by that kind.
 */
#include "relay/mirel_core/verification.hpp"

#include "base/log/log.hpp"

namespace relay::mirel_core {

VerificationError VerificationError::invalid_id(std::string computed, std::string got) {
  VerificationError e;
  e.kind_ = Kind::InvalidId;
  e.computed_ = std::move(computed);
  e.got_ = std::move(got);
  return e;
}

// A default-constructed error already has kind InvalidSignature and empty texts, so nothing needs
// setting.
VerificationError VerificationError::invalid_signature() { return VerificationError(); }

VerificationError VerificationError::secp(std::string library_error) {
  VerificationError e;
  e.kind_ = Kind::Secp;
  e.library_error_ = std::move(library_error);
  return e;
}

std::string VerificationError::message() const {
  switch (kind_) {
    case Kind::InvalidId: return "invalid event id: computed " + computed_ + ", got " + got_;
    case Kind::InvalidSignature: return "invalid schnorr signature";
    case Kind::Secp: return "secp256k1 error: " + library_error_;
  }
  // Reached only if kind_ holds no named enumerator; each case above returns.
  return {};
}

std::string VerificationError::debug() const {
  switch (kind_) {
    case Kind::InvalidId:
      return "InvalidId { computed: " + base::log::quote(computed_) + ", got: " + base::log::quote(got_) + " }";
    case Kind::InvalidSignature: return "InvalidSignature";
    case Kind::Secp: return "Secp(" + base::log::quote(library_error_) + ")";
  }
  return {};
}

std::expected<void, VerificationError> verify_event(const nostr::Event& event) {
  nostr::EventId computed = nostr::compute_event_id(event);
  if (computed != event.id)
    return std::unexpected(VerificationError::invalid_id(base::encode::hex_encode(computed), event.id_hex()));
  // By now event.id equals the recomputed hash, so a signature valid for the id also covers the
  // content. Every result other than kValid becomes InvalidSignature.
  if (nostr::verify_schnorr(event.pubkey, event.id, event.sig) != nostr::SchnorrCheck::kValid)
    return std::unexpected(VerificationError::invalid_signature());
  return {};
}

}  // namespace relay::mirel_core
