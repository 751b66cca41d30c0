// The publisher's relay records: one table over the strict readers (with what each read writes
// back) and the written forms of the frames the publisher sends.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/json/json.hpp"
#include "sdk/host_access/publisher.hpp"

namespace sdk::host_access {
namespace {

using base::json::Value;

Value json(std::string_view text) {
  auto v = base::json::parse(text);
  if (!v) throw std::runtime_error("bad test JSON: " + std::string(text));
  return *v;
}

enum class Reader { Publication, Claim, Request, Choice };

constexpr const char* kA = "6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b";
constexpr const char* kB = "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d";

// A short text of what was read (UUIDs written back hyphenated), or the reader's message.
std::expected<std::string, std::string> read_with(Reader reader, std::string_view text) {
  Value v = json(text);
  switch (reader) {
    case Reader::Publication: {
      auto r = wire::read_publication_reply(v);
      if (!r) return std::unexpected(r.error());
      if (const auto* p = std::get_if<wire::Published>(&*r))
        return fmt::format("published {} {}", p->publisher.to_string(), p->exposure.to_string());
      return "unavailable " + std::get<wire::PublicationUnavailable>(*r).publisher.to_string();
    }
    case Reader::Claim: {
      auto r = read_claim_notice(v);
      if (!r) return std::unexpected(r.error());
      return fmt::format("claimed {} {} {}", r->exposure.to_string(), r->handle.to_string(), r->expires_at_ms);
    }
    case Reader::Request: {
      auto r = read_host_request_notice(v);
      if (!r) return std::unexpected(r.error());
      return fmt::format("request {} {} {} {} {}", r->handle.to_string(), r->request_id.to_string(),
                         r->agent.to_string(), r->session_id.to_string(),
                         base::json::write_compact(write_resource(r->operation)));
    }
    case Reader::Choice: {
      auto r = read_host_owner_choice(v);
      if (!r) return std::unexpected(r.error());
      return std::string(wire_name(*r));
    }
  }
  return std::unexpected("unreachable");
}

struct Case {
  const char* name;
  Reader reader;
  std::string input;
  std::string outcome;  // the read text, or "!" and the message
};

TEST(HostAccessPublisherRecords, ReadersTable) {
  const std::string a = kA, b = kB;
  const std::string braced_a = "{" + a + "}";
  const std::string simple_b = "0a1b2c3d4e5f4a6b8c7d8e9f0a1b2c3d";
  const std::string op = R"({"kind":"connect","port":8080})";
  const Case cases[] = {
      {"published", Reader::Publication, fmt::format(R"({{"type":"published","publisher":"{}","exposure":"{}"}})", a, b),
       fmt::format("published {} {}", a, b)},
      {"published_braced_and_simple", Reader::Publication,
       fmt::format(R"({{"type":"published","publisher":"{}","exposure":"{}"}})", braced_a, simple_b),
       fmt::format("published {} {}", a, b)},
      {"published_urn_upper", Reader::Publication,
       fmt::format(R"({{"type":"published","publisher":"urn:uuid:{}","exposure":"{}"}})", "6F1C2B3A-4D5E-4F60-8A7B-9C0D1E2F3A4B", b),
       fmt::format("published {} {}", a, b)},
      {"published_extra_member", Reader::Publication,
       fmt::format(R"({{"type":"published","publisher":"{}","exposure":"{}","x":1}})", a, b),
       "!unknown field `x`, expected `publisher` or `exposure`"},
      {"published_missing_exposure", Reader::Publication, fmt::format(R"({{"type":"published","publisher":"{}"}})", a),
       "!missing field `exposure`"},
      {"published_exposure_not_uuid", Reader::Publication,
       fmt::format(R"({{"type":"published","publisher":"{}","exposure":"nope"}})", a), "!UUID parsing failed: "},
      {"published_exposure_number", Reader::Publication,
       fmt::format(R"({{"type":"published","publisher":"{}","exposure":5}})", a),
       "!invalid type: integer `5`, expected a formatted UUID string"},
      {"unavailable", Reader::Publication, fmt::format(R"({{"type":"unavailable","publisher":"{}"}})", a),
       "unavailable " + a},
      {"publication_other_type", Reader::Publication, R"({"type":"APPROVED"})",
       "!unknown variant `APPROVED`, expected `published` or `unavailable`"},
      {"publication_not_object", Reader::Publication, "[]",
       "!invalid type: sequence, expected internally tagged enum PublicationReply"},
      {"claimed", Reader::Claim,
       fmt::format(R"({{"type":"claimed","exposure":"{}","handle":"{}","expires_at_ms":1700000000000}})", a, a),
       fmt::format("claimed {} {} 1700000000000", a, a)},
      {"claimed_negative_expiry", Reader::Claim,
       fmt::format(R"({{"type":"claimed","exposure":"{}","handle":"{}","expires_at_ms":-1}})", a, a),
       "!invalid value: integer `-1`, expected u64"},
      {"claimed_fractional_expiry", Reader::Claim,
       fmt::format(R"({{"type":"claimed","exposure":"{}","handle":"{}","expires_at_ms":1.5}})", a, a),
       "!invalid type: floating point `1.5`, expected u64"},
      {"claimed_string_expiry", Reader::Claim,
       fmt::format(R"({{"type":"claimed","exposure":"{}","handle":"{}","expires_at_ms":"5"}})", a, a),
       "!invalid type: string \"5\", expected u64"},
      {"claimed_missing_handle", Reader::Claim,
       fmt::format(R"({{"type":"claimed","exposure":"{}","expires_at_ms":5}})", a), "!missing field `handle`"},
      {"claimed_unknown_member", Reader::Claim,
       fmt::format(R"({{"type":"claimed","exposure":"{}","handle":"{}","expires_at_ms":5,"port":1}})", a, a),
       "!unknown field `port`, expected one of `exposure`, `handle`, `expires_at_ms`"},
      {"request", Reader::Request,
       fmt::format(R"({{"handle":"{}","request_id":"{}","agent":"{}","session_id":"{}","operation":{}}})", a, b, a, b, op),
       fmt::format("request {} {} {} {} {}", a, b, a, b, op)},
      {"request_any_order_braced", Reader::Request,
       fmt::format(R"({{"operation":{},"session_id":"{}","agent":"{}","request_id":"{}","handle":"{}"}})", op, b, a,
                   simple_b, braced_a),
       fmt::format("request {} {} {} {} {}", a, b, a, b, op)},
      {"request_extra_member", Reader::Request,
       fmt::format(R"({{"handle":"{}","request_id":"{}","agent":"{}","session_id":"{}","operation":{},"host":"x"}})", a,
                   b, a, b, op),
       "!unknown field `host`, expected one of `handle`, `request_id`, `agent`, `session_id`, `operation`"},
      {"request_missing_agent", Reader::Request,
       fmt::format(R"({{"handle":"{}","request_id":"{}","session_id":"{}","operation":{}}})", a, b, b, op),
       "!missing field `agent`"},
      {"request_operation_unknown_member", Reader::Request,
       fmt::format(R"({{"handle":"{}","request_id":"{}","agent":"{}","session_id":"{}","operation":{}}})", a, b, a, b,
                   R"({"kind":"connect","port":1,"host":"x"})"),
       "!unknown field `host`, expected `kind` or `port`"},
      {"choice_approved", Reader::Choice, R"("approved")", "approved"},
      {"choice_declined", Reader::Choice, R"("declined")", "declined"},
      {"choice_unavailable", Reader::Choice, R"("unavailable")", "unavailable"},
      {"choice_upper_case", Reader::Choice, R"("APPROVED")",
       "!unknown variant `APPROVED`, expected one of `approved`, `declined`, `unavailable`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = read_with(c.reader, c.input);
    if (c.outcome.starts_with("!")) {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_TRUE(got.error().starts_with(c.outcome.substr(1))) << got.error();
    } else {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, c.outcome);
    }
  }
}

TEST(HostAccessPublisherRecords, WrittenFrames) {
  auto a = *base::uuid::Uuid::parse(std::string("{") + kA + "}");
  auto b = *base::uuid::Uuid::parse(kB);
  const Resource exec = ExecResource{{"sh", "-c", "true"}, std::nullopt, 30, false};
  EXPECT_EQ(base::json::write_compact(write_publish(a, b, exec)),
            fmt::format(R"({{"type":"publish","publisher":"{}","agent":"{}","operation":{{"kind":"exec","argv":["sh","-c","true"],"timeout":30,"piped_stdin":false}}}})",
                        kA, kB));
  EXPECT_EQ(base::json::write_compact(write_withdraw(a)), fmt::format(R"({{"type":"withdraw","exposure":"{}"}})", kA));
  EXPECT_EQ(base::json::write_compact(write_decision(OwnerDecision::Allow, a)),
            fmt::format(R"({{"type":"allow","handle":"{}"}})", kA));
  EXPECT_EQ(base::json::write_compact(write_decision(OwnerDecision::Decline, a)),
            fmt::format(R"({{"type":"decline","handle":"{}"}})", kA));
  EXPECT_EQ(base::json::write_compact(write_decision(OwnerDecision::Stop, a)),
            fmt::format(R"({{"type":"stop","handle":"{}"}})", kA));
}

TEST(HostAccessPublisherRecords, UnixMillis) {
  using namespace std::chrono;
  EXPECT_EQ(relay::unix_millis(system_clock::time_point(milliseconds(1'700'000'000'123))), 1'700'000'000'123u);
  EXPECT_EQ(relay::unix_millis(system_clock::time_point(-seconds(5))), 0u);
}

}  // namespace
}  // namespace sdk::host_access
