// The strict readers of the backend's records, as one table of accepted and refused documents, and
// the request writer.

#include <gtest/gtest.h>

#include <functional>

#include "base/json/json.hpp"
#include "sdk/types/records.hpp"
#include "sdk/types/wording.hpp"

namespace sdk::types {
namespace {

// Malformed text marks the test as failed but still returns a default Value, because a gtest
// ASSERT cannot be used in a function that returns something.
base::json::Value json(std::string_view text) {
  auto v = base::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(base::json::Value());
}

// The members are spliced in right after the id, so they must be empty or start with a comma:
// `,"name":null` gives {"items":[{"id":"d1","name":null}]}.
std::string deployment(std::string_view members) { return R"({"items":[{"id":"d1")" + std::string(members) + "}]}"; }
std::string slot(std::string_view body) { return R"({"agent_slots":[)" + std::string(body) + "]}"; }

// Spelled out by hand instead of built from the reader's table, so renaming, adding or reordering
// a kind there shows up as a failure here. The order counts, since the messages are compared as
// whole strings.
const char* kKinds =
    "one of `generic`, `openclaw`, `hermes-agent`, `openclaw_acp`, `hermes_acp`, `mirel-agent`, `opencode`, `codex`, "
    "`claude-code`, `goose`, `kimi-code`, `pi`";

// One row of the table. An empty error means the document must be accepted, and then check is
// called and has to be set; a refused row passes nullptr for it.
struct Case {
  const char* name;
  std::string body;
  std::function<void(const AgentCapacity&)> check;  // accepted
  std::string error;                                // refused when not empty
};

TEST(Records, AgentCapacityAcceptedAndRefused) {
  auto first = [](const AgentCapacity& c) -> const Deployment& { return c.items.at(0); };
  const Case cases[] = {
      {"empty_object", "{}", [](const AgentCapacity& c) { EXPECT_EQ(c, AgentCapacity{}); }, ""},
      {"only_id", deployment(""),
       [&](const AgentCapacity& c) {
         // Comparing the whole record, not just the id, also covers the members that the document
         // leaves out.
         Deployment d;
         d.id = "d1";
         EXPECT_EQ(first(c), d);
       },
       ""},
      {"empty_deployment", R"({"items":[{}]})", nullptr, "missing field `id`"},
      {"runtime_null", deployment(R"(,"runtime":null)"), [&](const AgentCapacity& c) { EXPECT_FALSE(first(c).runtime); }, ""},
      {"runtime_values", deployment(R"(,"runtime":"hermes-agent","requested_size":"tavrik")"),
       [&](const AgentCapacity& c) {
         // The word tavrik is valid as a requested size but refused as a runtime and as a slot
         // size further down, because each has its own list of names.
         EXPECT_EQ(first(c).runtime, AgentKind::HermesAgent);
         EXPECT_EQ(first(c).requested_size, RequestedSize::Tavrik);
       },
       ""},
      {"runtime_map_form", deployment(R"(,"runtime":{"pi":null})"),
       [&](const AgentCapacity& c) { EXPECT_EQ(first(c).runtime, AgentKind::Pi); }, ""},
      {"runtime_case", deployment(R"(,"runtime":"Codex")"), nullptr, std::string("unknown variant `Codex`, expected ") + kKinds},
      {"runtime_tavrik", deployment(R"(,"runtime":"tavrik")"), nullptr, std::string("unknown variant `tavrik`, expected ") + kKinds},
      {"runtime_number", deployment(R"(,"runtime":7)"), nullptr, "invalid type: integer `7`, expected string or map"},
      {"runtime_two_keys", deployment(R"(,"runtime":{"pi":null,"codex":null})"), nullptr,
       "invalid value: map, expected map with a single key"},
      {"runtime_map_value", deployment(R"(,"runtime":{"pi":1})"), nullptr, "invalid type: integer `1`, expected unit"},
      {"launch_config_secrets_dropped",
       deployment(R"(,"launch_config":{"secrets":{"A":"s"},"command":["x"],"registry_auth":{"password":"p"},"env":{"secrets":1}})"),
       [&](const AgentCapacity& c) {
         // Only the map's own keys are dropped: the top-level secrets and registry_auth vanish,
         // while the key of the same name inside env stays as ordinary data.
         ValueMap expected{{"command", json(R"(["x"])")}, {"env", json(R"({"secrets":1})")}};
         EXPECT_EQ(first(c).launch_config, expected);
       },
       ""},
      {"launch_config_null", deployment(R"(,"launch_config":null)"), nullptr, "invalid type: null, expected a map"},
      {"meta_null", deployment(R"(,"meta":null)"), nullptr, "invalid type: null, expected struct DeploymentMeta"},
      {"meta_array", deployment(R"(,"meta":[])"), nullptr, "invalid type: sequence, expected struct DeploymentMeta"},
      {"meta_extra", deployment(R"(,"meta":{"zeta":[1],"status":null,"alpha":{"x":true}})"),
       [&](const AgentCapacity& c) {
         // A null status counts as absent and must not turn up in extra either, which is why the
         // expected map holds just alpha and zeta.
         EXPECT_FALSE(first(c).meta.status);
         ValueMap extra{{"alpha", json(R"({"x":true})")}, {"zeta", json("[1]")}};
         EXPECT_EQ(first(c).meta.extra, extra);
       },
       ""},
      {"meta_empty_is_default", deployment(R"(,"meta":{})"),
       [&](const AgentCapacity& c) { EXPECT_EQ(first(c).meta, DeploymentMeta{}); }, ""},
      {"meta_status_array_form", deployment(R"(,"meta":{"status":["ready",null,"ns"]})"),
       [&](const AgentCapacity& c) {
         // ASSERT is needed because the next lines dereference the optional. In the array form the
         // position picks the field: 0 is status, 1 is cluster_id (null, so left unset) and 2 is
         // namespace.
         ASSERT_TRUE(first(c).meta.status);
         EXPECT_EQ(first(c).meta.status->status, "ready");
         EXPECT_EQ(first(c).meta.status->namespace_, "ns");
       },
       ""},
      {"meta_status_string", deployment(R"(,"meta":{"status":"up"})"), nullptr,
       "invalid type: string \"up\", expected struct DeploymentMetaStatus"},
      {"name_null", deployment(R"(,"name":null)"), nullptr, "invalid type: null, expected a string"},
      {"handle_null", deployment(R"(,"handle":null,"runner":null)"),
       [&](const AgentCapacity& c) {
         // Null is fine for handle and runner because they are optional members; name, which
         // merely has a default, refuses null in the row above.
         EXPECT_FALSE(first(c).handle);
         EXPECT_FALSE(first(c).runner);
       },
       ""},
      {"runner_array_form", deployment(R"(,"runner":[["t"],"r1"])"),
       [&](const AgentCapacity& c) { EXPECT_EQ(first(c).runner, (RunnerTargetSpec{{"t"}, "r1"})); }, ""},
      {"runner_string", deployment(R"(,"runner":"r1")"), nullptr, "invalid type: string \"r1\", expected struct RunnerTargetSpec"},
      {"tags_element", deployment(R"(,"tags":["a",1])"), nullptr, "invalid type: integer `1`, expected a string"},
      {"tags_object", deployment(R"(,"tags":{})"), nullptr, "invalid type: map, expected a sequence"},
      {"epoch_limits", deployment(R"(,"launch_epoch":18446744073709551615)"),
       [&](const AgentCapacity& c) { EXPECT_EQ(first(c).launch_epoch, UINT64_MAX); }, ""},
      {"epoch_negative", deployment(R"(,"launch_epoch":-1)"), nullptr, "invalid value: integer `-1`, expected u64"},
      {"epoch_beyond_64_bits", deployment(R"(,"launch_epoch":18446744073709551616)"), nullptr,
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {"duplicate_through_second_name", R"({"slots":{"a":{"used":1,"occupied":2}}})", nullptr, "duplicate field `used`"},
      {"occupied_is_used", R"({"slots":{"b":{"occupied":2,"granted":5},"a":[1,2,3]}})",
       [](const AgentCapacity& c) {
         // The members are granted, used, available. The key occupied fills used, so granted 5 and
         // occupied 2 give {5, 2, 0}, with the missing available left at zero.
         EXPECT_EQ(c.slots.at("b"), (AgentSlotInventory{5, 2, 0}));
         EXPECT_EQ(c.slots.at("a"), (AgentSlotInventory{1, 2, 3}));
         // The document lists b before a, but the record keeps its slots sorted by key.
         EXPECT_EQ(c.slots.begin()->first, "a");
       },
       ""},
      {"slots_not_map", R"({"slots":[]})", nullptr, "invalid type: sequence, expected a map"},
      {"count_max", R"({"total_agents":4294967295,"running_agents":0})",
       [](const AgentCapacity& c) { EXPECT_EQ(c.total_agents, 4294967295u); }, ""},
      {"count_over", R"({"total_agents":4294967296})", nullptr, "invalid value: integer `4294967296`, expected u32"},
      {"count_negative", R"({"running_agents":-1})", nullptr, "invalid value: integer `-1`, expected u32"},
      {"count_fraction", R"({"max_agents_per_account":3.0})", nullptr, "invalid type: floating point `3.0`, expected u32"},
      {"count_exponent", R"({"max_agents_per_account":3e0})", nullptr, "invalid type: floating point `3.0`, expected u32"},
      {"count_string", R"({"total_agents":"3"})", nullptr, "invalid type: string \"3\", expected u32"},
      {"slot_without_size", slot(R"({"id":"s"})"), nullptr, "missing field `size`"},
      {"slot_size_null", slot(R"({"size":null})"), nullptr, "invalid type: null, expected string or map"},
      {"slot_size_tavrik", slot(R"({"size":"tavrik"})"), nullptr,
       "unknown variant `tavrik`, expected one of `small`, `medium`, `large`"},
      {"slot_only_size", slot(R"({"size":"medium"})"),
       [](const AgentCapacity& c) {
         // Size is the one member a slot must have, so a document with nothing else is complete.
         AgentSlot s;
         s.size = SlotSize::Medium;
         EXPECT_EQ(c.agent_slots.at(0), s);
       },
       ""},
      {"slot_occupied_not_bool", slot(R"({"size":"small","occupied":1})"), nullptr,
       "invalid type: integer `1`, expected a boolean"},
      {"slot_array_of_4", slot(R"(["s",null,"p","large"])"),
       [](const AgentCapacity& c) { EXPECT_EQ(c.agent_slots.at(0).size, SlotSize::Large); }, ""},
      {"slot_array_of_3", slot(R"(["s",null,"p"])"), nullptr, "invalid length 3, expected struct AgentSlot with 7 elements"},
      {"slot_array_of_8", slot(R"(["s",null,"p","small",null,false,null,1])"), nullptr,
       "invalid length 8, expected fewer elements in array"},
      {"deployment_empty_array", R"({"items":[[]]})", nullptr, "invalid length 0, expected struct Deployment with 21 elements"},
      {"deployment_array_of_one", R"({"items":[["d9"]]})",
       [](const AgentCapacity& c) {
         // The array form may stop early as long as the required members are covered. The id is at
         // position 0, so one element is enough, while the empty array above is refused.
         Deployment d;
         d.id = "d9";
         EXPECT_EQ(c.items.at(0), d);
       },
       ""},
      {"deployment_string", R"({"items":["d9"]})", nullptr, "invalid type: string \"d9\", expected struct Deployment"},
      {"unknown_members_ignored", R"({"future":{"x":[null]},"items":[{"id":"d","also":1}]})",
       [](const AgentCapacity& c) { EXPECT_EQ(c.items.size(), 1u); }, ""},
      {"top_level_null", "null", nullptr, "invalid type: null, expected struct AgentCapacity"},
      {"top_level_array_form", "[[],7]", [](const AgentCapacity& c) { EXPECT_EQ(c.total_agents, 7u); }, ""},
      {"one_bad_item_fails_all", R"({"items":[{"id":"a"},{"id":"b","runtime":"x"}]})", nullptr,
       std::string("unknown variant `x`, expected ") + kKinds},
  };
  for (const auto& c : cases) {
    // All rows run through the same few assertions, so without the trace a failure would not say
    // which document caused it.
    SCOPED_TRACE(c.name);
    auto read = read_agent_capacity(json(c.body));
    if (c.error.empty()) {
      // ASSERT leaves the test body, so a row with the wrong outcome stops the rows after it. That
      // is needed here, as the next line dereferences the result. A mere mismatch inside check or
      // in the error text lets the loop go on.
      ASSERT_TRUE(read.has_value()) << read.error();
      c.check(*read);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), c.error);
    }
  }
}

TEST(Records, ApiKeyLenientNumbers) {
  // Covers the three fates of a time in one key: a JSON number is taken as it is, " 1.5e3 " is
  // trimmed and read as 1500, and "soon" becomes an absent value without failing the record.
  auto key = read_api_key(json(
      R"({"key_id":"k","api_key":"secret","created_at":17,"expires_at":" 1.5e3 ","last_used_at":"soon","is_active":true})"));
  ASSERT_TRUE(key.has_value()) << key.error();
  EXPECT_EQ(key->api_key, "secret");
  EXPECT_EQ(key->created_at, 17.0);
  EXPECT_EQ(key->expires_at, 1500.0);
  EXPECT_FALSE(key->last_used_at);
  EXPECT_TRUE(key->is_active);

  // The first half of each pair is JSON source, so entries with inner quotes are JSON strings. The
  // third row of characters to note is the escaped em space and no-break space around -2: the JSON
  // parser decodes them and the reader then trims them. "1e" is refused for its missing exponent
  // digits, while ".5" needs no leading digit.
  const std::pair<const char*, std::optional<double>> lenient[] = {
      {"0.25", 0.25}, {"\"\\u2003-2\\u00a0\"", -2.0}, {"\"\"", std::nullopt}, {"\"abc\"", std::nullopt},
      {"true", std::nullopt}, {"null", std::nullopt}, {"[1]", std::nullopt}, {"\"1e\"", std::nullopt},
      {"\".5\"", 0.5},
  };
  for (const auto& [text, expected] : lenient) {
    auto k = read_api_key(json(std::string(R"({"created_at":)") + text + "}"));
    // Whatever the value is, the record itself must be read; an unusable time shows only as
    // nullopt.
    ASSERT_TRUE(k.has_value()) << text;
    EXPECT_EQ(k->created_at, expected) << text;
  }
  // The leniency is limited to the times. Other members of the key, and the document itself, are
  // still refused with an exact message when the type is wrong.
  EXPECT_EQ(read_api_key(json(R"({"capabilities":null})")).error(), "invalid type: null, expected a sequence");
  EXPECT_EQ(read_api_key(json("\"k\"")).error(), "invalid type: string \"k\", expected struct ApiKey");
}

TEST(Records, CreateApiKeyRequestWriter) {
  // Empty tags and unset optionals are left out altogether, not written as [] or null.
  EXPECT_EQ(base::json::write_compact(CreateApiKeyRequest{"n", {}, std::nullopt, std::nullopt}.to_value()),
            R"({"name":"n"})");
  // The text is compared as a whole, so the order in which the writer sets its members is part of
  // what is checked.
  EXPECT_EQ(base::json::write_compact(CreateApiKeyRequest{"n", {"a", "b"}, "30d", "2030-01-01"}.to_value()),
            R"({"name":"n","tags":["a","b"],"duration":"30d","expires_at":"2030-01-01"})");
  // Filters without content must be written as an empty object, not as null.
  EXPECT_EQ(base::json::write_compact(DeploymentListFilters{}.to_value()), "{}");
}

TEST(Wording, FoundValuesAndFloats) {
  // The table pins where the notation changes: 1e15 is still written out in full with a trailing
  // .0 and 1e16 switches to an exponent; on the small side 1e-5 is written out and 1e-7 is not.
  // Whole values keep their .0 so that they read as floats, and negative zero keeps its sign.
  const std::pair<double, const char*> floats[] = {
      {3.0, "3.0"},       {1.5, "1.5"},     {100.0, "100.0"},     {1e15, "1000000000000000.0"},
      {1e16, "1e16"},     {1e20, "1e20"},   {1.25e20, "1.25e20"}, {0.001, "0.001"},
      {1e-5, "0.00001"},  {1e-7, "1e-7"},   {-0.0, "-0.0"},       {123456.789, "123456.789"},
  };
  for (const auto& [v, text] : floats) EXPECT_EQ(float_text(v), text) << text;
  // Quotes and line breaks inside a found string are escaped, which keeps the message on one line.
  EXPECT_EQ(describe(json(R"("a\"b\n")")), "string \"a\\\"b\\n\"");
  EXPECT_EQ(describe(json("false")), "boolean `false`");
  EXPECT_EQ(describe(json("-5")), "integer `-5`");
  // An integer zero cannot carry the sign, so -0 is worded as a float although it has neither
  // fraction nor exponent.
  EXPECT_EQ(describe(json("-0")), "floating point `-0.0`");
  EXPECT_EQ(describe(json("{}")), "map");
}

}  // namespace
}  // namespace sdk::types
