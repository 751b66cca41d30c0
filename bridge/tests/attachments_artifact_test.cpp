// The evidence dictionary's checks, the receipt check and the summary text.

#include <string>

#include <gtest/gtest.h>

#include "base/uuid/uuid.hpp"
#include "bridge/attachments/artifact.hpp"
#include "bridge/tests/test_support.hpp"

namespace bridge::attachments {
namespace {

using test::parse;

// Feeds small JSON texts to the evidence validator, the receipt check and the summary writer and
// compares plain strings, with no file or socket involved. verdict and receipt_verdict flatten a
// result into one string, so a table row states success and failure alike: an empty verdict means
// accepted, while a good receipt gives its link behind "ok ". The tables use EXPECT and print the
// input, so one bad row does not hide the rows after it.
std::string verdict(std::string_view artifact) {
  auto fields = validated_artifact_fields(parse(artifact));
  return fields ? "" : fields.error().message();
}

// Some rows could fail in two ways and so pin the order. Nine bare numbers as options fail on
// their count, not their type, and "choices" beside a correct kind fails on the missing options,
// not as an extra member. A blank ID is refused, yet "a" and "a " count as two IDs, so the
// duplicate check compares them untrimmed.
TEST(AttachmentsArtifact, ValidationGivesTheFirstFaultInOrder) {
  // Shared by a missing, string or wrong v, an unknown member and a title that is no string. The
  // number 1.0 still passes as version 1, unlike rev in a receipt.
  const std::string only_v1 = "Only v1 data with an optional title and reply interaction is supported";
  // A valid options member, so in the rows that use it the only fault left is the kind or the
  // extra member.
  const std::string opts = R"("options":[{"id":"a","label":"A"}])";
  struct Case {
    std::string artifact, error;
  } cases[] = {
      {R"({"v":1,"data":{}})", ""},
      {R"({"v":1.0,"data":{"a":1},"title":"T"})", ""},
      {R"([])", "Expected a v1 evidence dictionary"},
      {R"({"data":{}})", only_v1},
      {R"({"v":"1","data":{}})", only_v1},
      {R"({"v":2,"data":{}})", only_v1},
      {R"({"v":1,"data":{},"extra":1})", only_v1},
      {R"({"v":1,"data":{},"title":3})", only_v1},
      {R"({"v":1,"data":[]})", "Expected a v1 evidence dictionary"},
      {R"({"v":1})", "Expected a v1 evidence dictionary"},
      {R"({"v":1,"data":{},"interaction":[]})", "Expected an authored reply interaction"},
      {R"({"v":1,"data":{},"interaction":{"kind":"reply",)" + opts + R"(,"x":1}})",
       "Interaction requires only kind reply and options"},
      {R"({"v":1,"data":{},"interaction":{"kind":"Reply",)" + opts + "}}",
       "Interaction requires only kind reply and options"},
      {R"({"v":1,"data":{},"interaction":{"kind":"reply","choices":[]}})", "Interaction requires reply options"},
      {R"({"v":1,"data":{},"interaction":{"kind":"reply","options":{}}})", "Interaction requires reply options"},
      {R"({"v":1,"data":{},"interaction":{"kind":"reply","options":[]}})", "Expected 1..=8 reply options"},
      {R"({"v":1,"data":{},"interaction":{"kind":"reply","options":[1,2,3,4,5,6,7,8,9]}})",
       "Expected 1..=8 reply options"},
      {R"({"v":1,"data":{},"interaction":{"kind":"reply","options":["a"]}})", "Expected a reply option"},
      {R"({"v":1,"data":{},"interaction":{"kind":"reply","options":[{"id":"a"}]}})",
       "Reply options require only nonblank string id and label"},
      {R"({"v":1,"data":{},"interaction":{"kind":"reply","options":[{"id":1,"label":"A"}]}})",
       "Reply option ID must be a string"},
      {R"({"v":1,"data":{},"interaction":{"kind":"reply","options":[{"id":"a","label":null}]}})",
       "Reply option label must be a string"},
      {R"({"v":1,"data":{},"interaction":{"kind":"reply","options":[{"id":" ","label":"A"}]}})",
       "Reply option IDs and labels must be nonblank"},
      {R"({"v":1,"data":{},"interaction":{"kind":"reply","options":[{"id":"a","label":"A"},{"id":"a ","label":"B"}]}})",
       ""},
      {R"({"v":1,"data":{},"interaction":{"kind":"reply","options":[{"id":"a","label":"A"},{"id":"a","label":"B"}]}})",
       "Duplicate reply option ID"},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict(c.artifact), c.error) << c.artifact;
}

// Matched as exact text: a receipt naming the same session in capitals is refused.
constexpr std::string_view kSession = "0f8fad5b-d9cb-469f-a165-70867728950e";
// Matched by value: a receipt giving this ID in capitals still passes against the lower-case one
// in the link.
constexpr std::string_view kArtifact = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// Starts from a receipt that passes and changes only the members named in overrides, so a row
// shows a single departure from it.
std::string receipt_verdict(const std::string& overrides) {
  // The object stays open after the uri member; the closing brace is added at the parse.
  std::string text = R"({"type":"artifactPublishResult","sessionId":")" + std::string(kSession) +
                     R"(","requestId":"r1","rev":1,"artifactId":")" + std::string(kArtifact) +
                     R"(","uri":"https://app.example/x/sessions/)" + std::string(kSession) + "/artifacts/" +
                     std::string(kArtifact) + R"(/revisions/1")";
  auto value = parse(text + "}");
  auto extra = parse(overrides);
  for (auto& [name, member] : extra.as_object()) {
    // The marker removes a member. A JSON null could not stand for that, since the member would
    // still be present.
    if (member.is_string() && member.as_string() == "<absent>") value.as_object().erase(name);
    else value.as_object().set(name, member);
  }
  // The expected session and request ID are fixed, so overriding either in the receipt makes it
  // answer another request.
  auto link = checked_receipt(value, kSession, "r1");
  return link ? "ok " + *link : link.error().message();
}

TEST(AttachmentsArtifact, TheReceiptMustAnswerThisVeryRequest) {
  const std::string tail = "/sessions/" + std::string(kSession) + "/artifacts/" + std::string(kArtifact);
  struct Case {
    std::string overrides, verdict;
  } cases[] = {
      {"{}", "ok https://app.example/x" + tail + "/revisions/1"},
      {R"({"type":"attachmentResult"})", "Invalid publication receipt"},
      {R"({"sessionId":"0F8FAD5B-D9CB-469F-A165-70867728950E"})", "Invalid publication receipt"},
      {R"({"requestId":"r2"})", "Invalid publication receipt"},
      {R"({"rev":1.0})", "Invalid publication receipt"},
      {R"({"rev":"1"})", "Invalid publication receipt"},
      {R"({"rev":2})", "Invalid publication receipt"},
      {R"({"artifactId":"<absent>"})", "Missing artifact ID"},
      {R"({"artifactId":"nope"})", base::uuid::Uuid::parse("nope").error().message()},
      {R"({"artifactId":"7C9E6679-7425-40DE-944B-E07FC1F90AE7"})", "ok https://app.example/x" + tail + "/revisions/1"},
      {R"({"uri":"<absent>"})", "Missing revision link"},
      {R"({"uri":"/relative"})", "relative URL without a base"},
      {R"({"uri":"http://app.example)" + tail + R"(/revisions/1"})", "Invalid revision link"},
      {R"({"uri":"HTTPS://APP.Example:443)" + tail + R"(/revisions/1"})",
       "ok https://app.example" + tail + "/revisions/1"},
      {R"({"uri":"https://app.example)" + tail + R"(/revisions/2"})", "Invalid revision link"},
      {R"({"uri":"https://app.example)" + tail + R"(/revisions/1?"})", "Invalid revision link"},
      {R"({"uri":"https://app.example)" + tail + R"(/revisions/1#"})", "Invalid revision link"},
      {R"({"uri":"https://u:p@app.example)" + tail + R"(/revisions/1"})", "Invalid revision link"},
      {R"({"uri":"https://app.example/sessions/other/artifacts/)" + std::string(kArtifact) + R"(/revisions/1"})",
       "Invalid revision link"},
  };
  for (const auto& c : cases) EXPECT_EQ(receipt_verdict(c.overrides), c.verdict) << c.overrides;
}

TEST(AttachmentsArtifact, TheSummaryListsScalarMembersUnderTheHeading) {
  // The data reference points into value, which has to live through the call. An artifact passed
  // here needs a data object, because the result of find is dereferenced unchecked.
  auto summary = [](std::string_view artifact) {
    auto value = parse(artifact);
    return evidence_summary(value, value.find("data")->as_object(), "https://l/");
  };
  EXPECT_EQ(summary(R"({"v":1,"data":{}})"), "Published evidence (0 fields).\nhttps://l/");
  // The count takes in arrays and objects although they are not listed, and the title loses its
  // outer spaces.
  EXPECT_EQ(summary(R"({"title":"  Report  ","v":1,"data":{"a":[1],"b":{}}})"), "Report (2 fields).\nhttps://l/");
  EXPECT_EQ(summary(R"({"title":"Build status","v":1,"data":{"branch":"main","passed":true,"logs":[]}})"),
            "Build status (3 fields). branch: main passed: true\nhttps://l/");
  // A tab inside the title rejects the whole title in favour of the default heading. Numbers keep
  // their written form, so 1.50 does not become 1.5, and null counts as a scalar.
  EXPECT_EQ(summary(R"({"title":"a\tb","v":1,"data":{"n":1.50,"z":null}})"),
            "Published evidence (2 fields). n: 1.50 z: null\nhttps://l/");
  EXPECT_EQ(summary(R"({"title":"   ","v":1,"data":{}})"), "Published evidence (0 fields).\nhttps://l/");
  // U+0085 is a control character outside ASCII, so a check for bytes below 0x20 would miss it.
  EXPECT_EQ(summary(R"({"title":"a\u0085b","v":1,"data":{}})"), "Published evidence (0 fields).\nhttps://l/");
  // 256 characters is the longest title kept; one more, below, falls back to the default heading.
  EXPECT_EQ(summary(R"({"title":")" + std::string(256, 'x') + R"(","v":1,"data":{}})"),
            std::string(256, 'x') + " (0 fields).\nhttps://l/");
  EXPECT_EQ(summary(R"({"title":")" + std::string(257, 'x') + R"(","v":1,"data":{}})"),
            "Published evidence (0 fields).\nhttps://l/");
  // The item (name, colon, space and value) is cut to 100 characters, counted as characters.
  std::string long_value;
  // Each é takes two bytes in UTF-8, so a cut counted in bytes would come out much shorter or
  // split a character.
  for (int i = 0; i < 200; ++i) long_value += "\u00e9";
  std::string cut;
  // "s: " uses 3 of the 100 characters, which leaves 97 for the value.
  for (int i = 0; i < 97; ++i) cut += "\u00e9";
  EXPECT_EQ(summary(R"({"v":1,"data":{"s":")" + long_value + R"("}})"), "Published evidence (1 fields). s: " + cut + "\nhttps://l/");
  EXPECT_EQ(summary(R"({"v":1,"data":{},"interaction":{"kind":"reply","options":[{"id":"a","label":"A"}]}})"),
            "Published evidence (0 fields). User input is pending for this question.\nhttps://l/");
}

}  // namespace
}  // namespace bridge::attachments
