// Owner attestation tags: the form checks, the conditions grammar and signature verification.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/encode/encode.hpp"
#include "relay/mirel_sdk/nip_oa.hpp"

namespace {

using namespace relay::mirel_sdk;
using namespace relay::mirel_sdk::nip_oa;
using relay::nostr::Keys;

// A tag signed by `owner` for `agent` with these conditions.
std::string make_tag(const Keys& owner, const Keys& agent, const std::string& conditions) {
  // The agent's key is part of the signed text but not of the tag, so a verifier has to supply it,
  // and a tag shown for another agent hashes to a different digest.
  auto digest = base::encode::sha256("nostr:agent-auth:" + agent.public_key().to_hex() + ":" + conditions);
  auto sig = *owner.sign(digest);
  // The JSON is joined by hand without escaping, so conditions passed in must hold no quotes,
  // backslashes or control characters.
  return "[\"auth\",\"" + owner.public_key().to_hex() + "\",\"" + conditions + "\",\"" + base::encode::hex_encode(sig) +
         "\"]";
}

// Clauses are joined by "&", and each is "kind=", "created_at<" or "created_at>" followed by a
// plain decimal. An empty string is valid and means no conditions, but an empty clause beside an
// "&" is not.
TEST(NipOaConditions, GrammarAndCanonicalDecimals) {
  struct Case {
    std::string conditions;
    // Holds the text after the "invalid input: " prefix, which the loop adds back before
    // comparing.
    std::string error;  // empty: valid
  };
  // Several rows fix the order of the checks. Whitespace is looked for in the whole string first,
  // so "kind=x&kind=1 " reports the space and not the "x". Clauses are then read from the left, so
  // "kind=x&bad" stops at the first. Within a value the leading zero is tested before the digits,
  // so "0x1" counts as a leading zero. 18446744073709551615 still fits 64 bits and fails on the
  // range, while one more fails to parse.
  const std::vector<Case> cases = {
      {"", ""},
      {"kind=0", ""},
      {"kind=65535", ""},
      {"created_at<4294967295", ""},
      {"created_at>0&kind=1&kind=7", ""},
      {"kind=65536", "kind value 65536 out of range [0, 65535]"},
      {"created_at>4294967296", "created_at> value 4294967296 out of range [0, 4294967295]"},
      {"kind=007", "kind value has leading zero: \"007\""},
      {"kind=00", "kind value has leading zero: \"00\""},
      {"kind=0x1", "kind value has leading zero: \"0x1\""},
      {"kind=+1", "kind value is not a valid decimal: \"+1\""},
      {"kind=-1", "kind value is not a valid decimal: \"-1\""},
      {"kind=1.0", "kind value is not a valid decimal: \"1.0\""},
      {"kind=", "kind value must not be empty"},
      {"created_at<", "created_at< value must not be empty"},
      {"created_at<123456789012345678901", "created_at< value out of range: number too large to fit in target type"},
      {"created_at<18446744073709551615", "created_at< value 18446744073709551615 out of range [0, 4294967295]"},
      {"created_at<18446744073709551616", "created_at< value out of range: number too large to fit in target type"},
      {"kind=1&", "empty clause in conditions (leading/trailing/double '&')"},
      {"&kind=1", "empty clause in conditions (leading/trailing/double '&')"},
      {"kind=1&&kind=2", "empty clause in conditions (leading/trailing/double '&')"},
      {"&", "empty clause in conditions (leading/trailing/double '&')"},
      {"kind=1 ", "conditions must not contain whitespace"},
      {"kind=1&\tkind=2", "conditions must not contain whitespace"},
      {"\n", "conditions must not contain whitespace"},
      {"kind=1\f", "conditions must not contain whitespace"},
      {"\r", "conditions must not contain whitespace"},
      {"KIND=1", "unsupported clause: \"KIND=1\""},
      {"created_at=5", "unsupported clause: \"created_at=5\""},
      {"kind=1&expires=2", "unsupported clause: \"expires=2\""},
      {"kind\v=1", "unsupported clause: \"kind\\u{b}=1\""},
      {"kind=x&kind=1 ", "conditions must not contain whitespace"},
      {"kind=x&bad", "kind value is not a valid decimal: \"x\""},
  };
  for (const auto& c : cases) {
    auto checked = validate_conditions(c.conditions);
    if (c.error.empty()) {
      // The streamed text is evaluated only if the expectation fails, so error() is not called on
      // a success value.
      EXPECT_TRUE(checked) << c.conditions << ": " << checked.error().message();
    } else {
      ASSERT_FALSE(checked) << c.conditions;
      EXPECT_EQ(checked.error().kind(), SdkError::Kind::InvalidInput);
      EXPECT_EQ(checked.error().message(), "invalid input: " + c.error) << c.conditions;
    }
  }
}

TEST(NipOaForm, FieldChecksInOrder) {
  // Right in length and alphabet but not a real signature. That is enough here, since parsing
  // checks the form only and leaves the cryptography to verify_auth_tag.
  const std::string owner(64, 'a'), sig(128, 'b');
  // Joins raw JSON fragments, so a row can put a number, null or an array where a string belongs;
  // q() makes a fragment a string.
  auto tag = [](std::string a, std::string b, std::string c, std::string d) {
    return "[" + a + "," + b + "," + c + "," + d + "]";
  };
  auto q = [](const std::string& s) { return "\"" + s + "\""; };
  std::string upper_owner = "A" + owner.substr(1);
  // Only the last digit is a capital, so the length is still 128. The error for a wrong alphabet
  // therefore reports a length that looks correct.
  std::string sig_with_capital = sig.substr(0, 127) + "A";
  struct Case {
    std::string json;
    std::string error;  // empty: passes
  };
  // The row with five elements replaces the opening bracket by one that already holds "x". The
  // fields are checked from left to right after the element count, and the conditions grammar runs
  // before the signature is looked at.
  const std::vector<Case> cases = {
      {tag(q("auth"), q(owner), q("kind=1"), q(sig)), ""},
      {tag(q("auth"), q(owner), q(""), q(sig)), ""},
      {"[\"auth\"", "invalid JSON: "},
      {R"({"auth":1})", "auth tag must be a JSON array"},
      {"[]", "auth tag must have 4 elements, got 0"},
      {tag(q("auth"), q(owner), q(""), q(sig)).replace(0, 1, "[\"x\","), "auth tag must have 4 elements, got 5"},
      {tag("1", q(owner), q(""), q(sig)), "element 0 must be a string"},
      {tag(q("Auth"), q(owner), q(""), q(sig)), "first element must be \"auth\", got \"Auth\""},
      {tag(q("auth"), "null", q(""), q(sig)), "element 1 (owner pubkey) must be a string"},
      {tag(q("auth"), q(upper_owner), q(""), q(sig)),
       "owner pubkey must be 64 lowercase hex chars, got \"" + upper_owner + "\""},
      {tag(q("auth"), q("ab\\n"), q(""), q(sig)), "owner pubkey must be 64 lowercase hex chars, got \"ab\\n\""},
      {tag(q("auth"), q(owner), "[]", q(sig)), "element 2 (conditions) must be a string"},
      {tag(q("auth"), q(owner), q("kind=65536"), q(sig)), "kind value 65536 out of range [0, 65535]"},
      {tag(q("auth"), q(owner), q(""), "0"), "element 3 (signature) must be a string"},
      {tag(q("auth"), q(owner), q(""), q(sig_with_capital)), "signature must be 128 lowercase hex chars, got length 128"},
      {tag(q("auth"), q(owner), q(""), q(sig + "00")), "signature must be 128 lowercase hex chars, got length 130"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_auth_tag_fields(c.json);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed) << c.json << ": " << parsed.error().message();
      EXPECT_EQ(parsed->owner_pubkey, owner);
      EXPECT_EQ(parsed->signature, sig);
      auto as_tag = parse_auth_tag(c.json);
      ASSERT_TRUE(as_tag);
      EXPECT_EQ(as_tag->size(), 4u);
      EXPECT_EQ((*as_tag)[0], "auth");
    } else {
      ASSERT_FALSE(parsed) << c.json;
      EXPECT_TRUE(parsed.error().message().starts_with("invalid input: " + c.error)) << parsed.error().message();
      // An expected text ending in ": " is followed by the JSON parser's own words, so only its
      // start is compared; other rows must match in full.
      if (!c.error.ends_with(": ")) {
        EXPECT_EQ(parsed.error().message(), "invalid input: " + c.error);
      }
      // Both entry points have to refuse the same input with an equal error, so a check added to
      // one must show up in the other.
      EXPECT_EQ(parse_auth_tag(c.json).error(), parsed.error());
    }
  }
}

// One valid tag is altered in one respect at a time, so each failure can be put down to that
// change.
TEST(NipOaVerify, OwnerSignatureYieldsTheOwner) {
  auto owner = Keys::generate();
  auto agent = Keys::generate();
  auto other = Keys::generate();
  std::string tag = make_tag(owner, agent, "kind=9&created_at<4294967295");
  auto verified = verify_auth_tag(tag, agent.public_key());
  ASSERT_TRUE(verified) << verified.error().message();
  EXPECT_EQ(*verified, owner.public_key());

  // The same tag names another agent: the signature no longer matches.
  EXPECT_EQ(verify_auth_tag(tag, other.public_key()).error().message(),
            "invalid input: signature verification failed: signature failed verification");

  // A changed condition passes the form checks and fails at the signature.
  std::string changed = tag;
  // Letters such as "k" do not occur in hex, so the search lands in the conditions. The result is
  // still a valid clause, which lets it pass the form checks.
  changed.replace(changed.find("kind=9"), 6, "kind=1");
  ASSERT_TRUE(parse_auth_tag_fields(changed));
  EXPECT_EQ(verify_auth_tag(changed, agent.public_key()).error().message(),
            "invalid input: signature verification failed: signature failed verification");

  // Self-attestation fails even with a valid signature.
  std::string self = make_tag(agent, agent, "");
  // This tag is signed correctly, so the refusal comes from comparing the two keys and not from
  // the signature.
  EXPECT_EQ(verify_auth_tag(self, agent.public_key()).error().message(),
            "invalid input: owner and agent pubkeys must differ (self-attestation rejected)");

  // An owner key that is no curve point fails at the x-only conversion.
  std::string off_curve = tag;
  // The replacement is also 64 lower-case hex digits, so the form check accepts it and the failure
  // appears only when the key is converted.
  off_curve.replace(off_curve.find(owner.public_key().to_hex()), 64,
                    "eefdea4cdb677750a420fee807eacf21eb9898ae79b9768766e4faa04a2d4a34");
  EXPECT_EQ(verify_auth_tag(off_curve, agent.public_key()).error().message(),
            "invalid input: owner pubkey xonly conversion failed: malformed public key");
}

TEST(NipOaVerify, UncheckedFieldsFailAtTheirParsers) {
  auto agent = Keys::generate();
  // Filling the struct by hand skips parse_auth_tag_fields. verify_parsed_auth_tag does not repeat
  // those form checks, so the bad text travels on to the key parser and is reported from there.
  ParsedAuthTag bad_owner{"xyz", "", std::string(128, 'a')};
  EXPECT_TRUE(verify_parsed_auth_tag(bad_owner, agent.public_key())
                  .error()
                  .message()
                  .starts_with("invalid input: invalid owner pubkey: "));
  // The owner must parse here, or the error would name the owner and the signature would not be
  // reached.
  ParsedAuthTag bad_sig{std::string(64, 'a'), "", "zz"};
  EXPECT_TRUE(verify_parsed_auth_tag(bad_sig, agent.public_key())
                  .error()
                  .message()
                  .starts_with("invalid input: invalid signature hex: "));
}

}  // namespace
