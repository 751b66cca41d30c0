// Relay rules: NIP-10 markers, event verification, host names and relay authorities.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "relay/mirel_core/nip10.hpp"
#include "relay/mirel_core/tenant.hpp"
#include "relay/mirel_core/verification.hpp"

namespace {

using relay::mirel_core::ThreadMarkers;
using relay::nostr::Tags;

// Both ids are 64 hex digits and count as well formed. The 63 and 65 character rows below are cut
// from or added to A, so length is all that is wrong with them.
const std::string A(64, 'a');
const std::string B(64, 'b');
const std::string Upper = "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789";

// Each row gives the tags, the markers parsed from them and what resolve() makes of those markers.
// A tag counts only if it is named "e", has a 64-digit hex id and carries "root" or "reply" in
// lower case as its fourth element; any other tag is passed over without an error.
TEST(ThreadMarkersTable, MarkedETagsDecideRootAndReply) {
  using Pair = std::optional<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    Tags tags;
    ThreadMarkers markers;
    // Root first, then the tag replied to. A root marker alone resolves to nothing, while a reply
    // marker alone fills both places, so {nullopt, A} becomes {A, A}.
    Pair resolved;
  };
  const std::vector<Case> cases = {
      {"reply then root", {{"e", A, "", "reply"}, {"e", B, "wss://r", "root"}}, {B, A}, Pair({B, A})},
      {"root only", {{"e", A, "", "root"}}, {A, std::nullopt}, std::nullopt},
      {"reply only is its own root", {{"e", A, "", "reply"}}, {std::nullopt, A}, Pair({A, A})},
      {"later reply wins", {{"e", A, "", "reply"}, {"e", B, "", "reply"}}, {std::nullopt, B}, Pair({B, B})},
      {"upper-case id kept as written", {{"e", Upper, "", "reply"}}, {std::nullopt, Upper}, Pair({Upper, Upper})},
      {"extra elements allowed", {{"e", A, "", "root", B}}, {A, std::nullopt}, std::nullopt},
      {"63 characters", {{"e", A.substr(1), "", "reply"}}, {}, std::nullopt},
      {"65 characters", {{"e", A + "a", "", "reply"}}, {}, std::nullopt},
      {"letter beyond f", {{"e", std::string(63, 'a') + "g", "", "reply"}}, {}, std::nullopt},
      {"marker in another case", {{"e", A, "", "Reply"}, {"e", B, "", "ROOT"}}, {}, std::nullopt},
      {"other marker", {{"e", A, "", "mention"}}, {}, std::nullopt},
      {"three elements", {{"e", A, ""}}, {}, std::nullopt},
      {"positional e tag", {{"e", A}}, {}, std::nullopt},
      {"other tag name", {{"q", A, "", "reply"}, {"E", A, "", "reply"}}, {}, std::nullopt},
      {"empty tag", {{}}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ThreadMarkers got = relay::mirel_core::parse_thread_markers(c.tags);
    EXPECT_EQ(got, c.markers);
    EXPECT_EQ(got.resolve(), c.resolved);
  }
}

// The id is checked before the signature, so each altered event below has to keep the earlier
// check passing to reach the later one.
TEST(EventVerification, ChangedContentFailsOnTheIdAndAnotherKeysSignatureOnTheSignature) {
  auto keys = *relay::nostr::Keys::parse(std::string(63, '0') + "7");
  auto other = relay::nostr::Keys::generate();
  auto event = *relay::nostr::sign_event({9, "original", {{"h", "x"}}}, keys, 1000);
  ASSERT_TRUE(relay::mirel_core::verify_event(event));

  // Only the content changes. The stored id is still the old one, which the error reports as got,
  // beside the id computed from the new content.
  auto changed = event;
  changed.content = "changed";
  auto id_error = relay::mirel_core::verify_event(changed);
  ASSERT_FALSE(id_error);
  EXPECT_EQ(id_error.error().kind(), relay::mirel_core::VerificationError::Kind::InvalidId);
  EXPECT_EQ(id_error.error().got(), event.id_hex());
  EXPECT_EQ(id_error.error().computed(),
            base::encode::hex_encode(relay::nostr::compute_event_id(changed)));
  EXPECT_EQ(id_error.error().message(),
            "invalid event id: computed " + id_error.error().computed() + ", got " + event.id_hex());
  EXPECT_EQ(id_error.error().debug(), "InvalidId { computed: \"" + id_error.error().computed() + "\", got: \"" +
                                          event.id_hex() + "\" }");

  // Same kind, content, tags and time, but another signer. Moving only the signature leaves id and
  // author matching, so the id check passes and the signature check is the one that fails.
  auto by_other = *relay::nostr::sign_event({9, "original", {{"h", "x"}}}, other, 1000);
  auto forged = event;
  forged.sig = by_other.sig;
  auto sig_error = relay::mirel_core::verify_event(forged);
  ASSERT_FALSE(sig_error);
  EXPECT_EQ(sig_error.error().message(), "invalid schnorr signature");
  EXPECT_EQ(sig_error.error().debug(), "InvalidSignature");

  // An author key that is no curve point cannot verify anything.
  auto off_curve = event;
  off_curve.pubkey = *relay::nostr::PublicKey::from_hex(
      "eefdea4cdb677750a420fee807eacf21eb9898ae79b9768766e4faa04a2d4a34");
  // The author key is part of what the id hashes, so without a new id this event would already
  // fail as InvalidId.
  off_curve.id = relay::nostr::compute_event_id(off_curve);
  EXPECT_EQ(relay::mirel_core::verify_event(off_curve).error().message(), "invalid schnorr signature");

  EXPECT_EQ(relay::mirel_core::VerificationError::secp("x").message(), "secp256k1 error: x");
}

// The order of the steps shows in two rows. In "relay.example.com.:443" the port goes first and
// then the dot, while in "relay.example.com:443." the text does not end in a port, so only the dot
// goes and ":443" stays. Each step runs once: ":80:443" keeps ":80" and "host.." keeps one dot.
TEST(NormalizeHost, Table) {
  // Trimming covers Unicode spaces such as U+00A0 and U+2003, but lower-casing is ASCII only, so
  // "Ä" stays as it is. A host that is only a port or only spaces becomes empty.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  Relay.Example.COM:443 ", "relay.example.com"},
      {"\u00a0Relay.Example.com:80\u2003", "relay.example.com"},
      {"relay.example.com:8080", "relay.example.com:8080"},
      {"relay.example.com.:443", "relay.example.com"},
      {"relay.example.com:443.", "relay.example.com:443"},
      {"relay.example.com:44380", "relay.example.com:44380"},
      {"relay.example.com:80:443", "relay.example.com:80"},
      {":443", ""},
      {":80", ""},
      {"   ", ""},
      {"", ""},
      {"ÄBC.example", "Äbc.example"},
      {"host..", "host."},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(relay::mirel_core::normalize_host(in), out) << in;
}

// Ports 80 and 443 are both dropped whichever scheme is used, so "ws" with 443 loses its port as
// "wss" does, while 8443 stays. User info and path are left out, an IPv6 host is shortened inside
// its brackets, and text without a usable host gives an empty string.
TEST(RelayUrlAuthority, Table) {
  // Expected values are what Node's URL gives for host and port (checked again in the node test).
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"wss://Relay.Example.COM:443/path", "relay.example.com"},
      {"wss://Relay.Example.COM:8443", "relay.example.com:8443"},
      {"ws://relay.example.com:443", "relay.example.com"},
      {"ws://relay.example.com:80/", "relay.example.com"},
      {"wss://relay.example.com:80", "relay.example.com"},
      {"wss://[2001:DB8:0:0:0:0:0:1]:8443/x", "[2001:db8::1]:8443"},
      {"https://user:pw@10.0.0.1:9000/", "10.0.0.1:9000"},
      {"wss://relay.example.com./", "relay.example.com"},
      {"not a url", ""},
      {"wss://", ""},
      {"mailto:someone@example.com", ""},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(relay::mirel_core::relay_url_authority(in), out) << in;
}

}  // namespace
