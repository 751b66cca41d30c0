/*
 * Gives the plugin a shared result type whose error is a short text. A Code owns nothing, so it
 * must refer to text that outlives the result, as the literals below do. Comparing two codes
 * compares their characters.
 */
#pragma once
// The identity plugin's error codes: short kebab-case texts the frontend sees unchanged.

#include <expected>
#include <string_view>

namespace desktop::mirel_identity {

using Code = std::string_view;
template <class T>
using Outcome = std::expected<T, Code>;

namespace code {
inline constexpr Code kSignerUnavailable = "signer-unavailable";
inline constexpr Code kLocalStateUnavailable = "local-state-unavailable";
inline constexpr Code kInvalidLocalState = "invalid-local-state";
inline constexpr Code kLaunchStateTooLarge = "launch-state-too-large";
inline constexpr Code kInvalidKey = "invalid-key";
// Not always the end of an action: a removal carries on past it, and prepare answers it by
// generating an agent key.
inline constexpr Code kMissingKey = "missing-key";
inline constexpr Code kLockedKey = "locked-key";
inline constexpr Code kSecureStoreUnavailable = "secure-store-unavailable";
inline constexpr Code kSecureStoreReadbackFailed = "secure-store-readback-failed";
// Reported while the owner record is marked deleting; a completed remove ends that state.
inline constexpr Code kDeletePending = "delete-pending";
inline constexpr Code kIdentityMismatch = "identity-mismatch";
inline constexpr Code kRemoveConnectionBeforeReplacement = "remove-connection-before-replacement";
inline constexpr Code kAccountChanged = "account-changed";
inline constexpr Code kInvalidBinding = "invalid-binding";
inline constexpr Code kNotConfigured = "not-configured";
inline constexpr Code kMissingBinding = "missing-binding";
inline constexpr Code kAgentRelayMismatch = "agent-relay-mismatch";
inline constexpr Code kAgentConnectionMismatch = "agent-connection-mismatch";
inline constexpr Code kInvalidRelay = "invalid-relay";
inline constexpr Code kUnsupportedRelay = "unsupported-relay";
inline constexpr Code kInvalidOperation = "invalid-operation";
inline constexpr Code kSigningFailed = "signing-failed";
inline constexpr Code kInvalidAgentName = "invalid-agent-name";
inline constexpr Code kFinishPendingSetupBeforeChangingRelay = "finish-pending-setup-before-changing-relay";
// A status text, not a failure: status_record gives it when the owner key passes its check.
inline constexpr Code kReady = "ready";
}  // namespace code

// The result converts to an Outcome of any type, so an error can be passed on between functions
// returning different values.
inline std::unexpected<Code> failure(Code c) { return std::unexpected(c); }

}  // namespace desktop::mirel_identity
