#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json.hpp"
#include "base/log/log.hpp"
#include "bridge/permission/broker.hpp"

namespace {

namespace json = base::json;
using bridge::permission::Owner;
using bridge::permission::PermissionPolicy;
using bridge::permission::Permissions;
using bridge::permission::Settlement;
using bridge::permission::Receiver;

json::Value parse(const std::string& text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : json::Value();
}

std::string request(const std::string& id, const std::string& session = "s1",
                    const std::string& options = R"([{"optionId":"a1","kind":"allow_once"},{"optionId":"r1","kind":"reject_once"}])") {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"session/request_permission","params":{"sessionId":")" + session +
         R"(","options":)" + options + R"(,"toolCall":{"toolCallId":"t"}}})";
}

template <class T>
std::vector<T> drain(Receiver<T>& receiver) {
  std::vector<T> items;
  while (auto item = receiver.try_recv()) items.push_back(std::move(*item));
  return items;
}

std::vector<std::string> frames(Receiver<Settlement>& receiver) {
  std::vector<std::string> out;
  for (auto& s : drain(receiver)) out.push_back(s.frame);
  return out;
}

struct BrokerTest : testing::Test {
  std::shared_ptr<Permissions> broker = Permissions::create();
  Receiver<Settlement> settlements = broker->take_settlements();
  base::log::Capture logs;

  bool intake(json::Value& entry, std::optional<std::uint64_t> owner, bool batched = false) {
    return broker->request_in_batch(entry, owner, batched);
  }
  std::vector<std::string> reasons() {
    std::vector<std::string> out;
    for (const auto& record : logs.find("Permission settlement queued"))
      out.push_back(record.field("reason")->render());
    return out;
  }
};

TEST(PermissionDecision, PolicyPicksFirstMatchingOnceOption) {
  struct Case {
    PermissionPolicy policy;
    std::string options;
    std::optional<std::string> outcome;
  };
  const std::vector<Case> cases = {
      {PermissionPolicy::Ask, R"([{"optionId":"a","kind":"allow_once"}])", std::nullopt},
      {PermissionPolicy::Auto,
       R"([{"optionId":"r","kind":"reject_once"},{"optionId":"a1","kind":"allow_once"},{"optionId":"a2","kind":"allow_once"}])",
       R"({"outcome":"selected","optionId":"a1"})"},
      {PermissionPolicy::Auto, R"([{"optionId":"a","kind":"allow_always"}])", R"({"outcome":"cancelled"})"},
      {PermissionPolicy::Auto, R"([{"optionId":5,"kind":"allow_once"},{"optionId":"b","kind":"allow_once"}])",
       R"({"outcome":"selected","optionId":"b"})"},
      {PermissionPolicy::Auto, R"([{"optionId":5,"kind":"allow_once"}])", R"({"outcome":"cancelled"})"},
      {PermissionPolicy::None,
       R"([{"optionId":"ra","kind":"reject_always"},{"optionId":"r1","kind":"reject_once"}])",
       R"({"outcome":"selected","optionId":"r1"})"},
      {PermissionPolicy::None, "[]", R"({"outcome":"cancelled"})"},
  };
  for (const auto& c : cases) {
    auto outcome = Permissions::decision(c.policy, parse(c.options).as_array());
    ASSERT_EQ(outcome.has_value(), c.outcome.has_value()) << c.options;
    if (outcome) {
      EXPECT_EQ(json::write_compact(*outcome), *c.outcome) << c.options;
    }
  }
}

TEST(PermissionRetain, KeepsAcceptedEntriesOfABatch) {
  auto batch = parse(R"([{"k":1},{"k":2},{"k":3}])");
  auto odd = [](const json::Value& e) { return e.find("k")->as_number().text() != "2"; };
  EXPECT_TRUE(bridge::permission::retain(batch, odd));
  EXPECT_EQ(json::write_compact(batch), R"([{"k":1},{"k":3}])");
  auto none = [](const json::Value&) { return false; };
  EXPECT_FALSE(bridge::permission::retain(batch, none));
  EXPECT_EQ(json::write_compact(batch), "[]");
  auto single = parse(R"({"k":2})");
  EXPECT_FALSE(bridge::permission::retain(single, odd));
}

TEST_F(BrokerTest, PrefixIsPermissionUuidColon) {
  const auto& prefix = broker->prefix();
  ASSERT_EQ(prefix.size(), 48u);
  EXPECT_EQ(prefix.substr(0, 11), "permission:");
  EXPECT_EQ(prefix.back(), ':');
  EXPECT_EQ(prefix[11 + 14], '4');  // version nibble
  EXPECT_NE(Permissions::create()->prefix(), prefix);
}

TEST_F(BrokerTest, AskRelaysUnderSequencedIdAndAnswerReachesAgentWithNativeId) {
  Owner first = broker->owner(false);
  Owner second = broker->owner(true);
  EXPECT_EQ(first.number(), 1u);
  EXPECT_EQ(second.number(), 2u);

  auto entry = parse(request("7"));
  ASSERT_TRUE(intake(entry, second.number()));
  const std::string relay = broker->prefix() + "3";
  EXPECT_EQ(json::write_compact(entry), request("\"" + relay + "\""));  // only the id changed
  EXPECT_TRUE(broker->tracked(entry));
  EXPECT_TRUE(broker->queued(entry));
  EXPECT_EQ(broker->responder(entry), std::optional<std::uint64_t>(2));
  EXPECT_TRUE(frames(settlements).empty());

  auto answer = parse(R"({"jsonrpc":"2.0","id":")" + relay + R"(","result":{"outcome":{"outcome":"selected","optionId":"a1"}}})");
  EXPECT_TRUE(broker->tracked_response(answer));
  EXPECT_FALSE(broker->ingress(answer, second.number()));
  auto written = drain(settlements);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].frame, R"({"jsonrpc":"2.0","id":7,"result":{"outcome":{"outcome":"selected","optionId":"a1"}}})");
  EXPECT_EQ(written[0].relay_id, relay);
  EXPECT_FALSE(broker->queued(entry));
  EXPECT_EQ(reasons(), std::vector<std::string>{"\"responder\""});

  // The same answer again is stale: nothing more reaches the agent, and no withdrawal is sent.
  EXPECT_FALSE(broker->ingress(answer, second.number()));
  EXPECT_TRUE(frames(settlements).empty());
  auto retirements = second.take_retirements();
  EXPECT_TRUE(drain(retirements).empty());
}

TEST_F(BrokerTest, CallerAnswersAreCheckedAgainstTheRequest) {
  struct Case {
    std::string result;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {R"({"outcome":{"outcome":"selected","optionId":"r1"}})", R"({"outcome":"selected","optionId":"r1"})"},
      {R"({"outcome":{"outcome":"selected","optionId":"zz"}})", R"({"outcome":"cancelled"})"},
      {R"({"outcome":{"outcome":"cancelled","note":[1.0]}})", R"({"outcome":"cancelled","note":[1.0]})"},
      {R"({"outcome":{"outcome":"maybe"}})", R"({"outcome":"cancelled"})"},
      {R"({})", R"({"outcome":"cancelled"})"},
  };
  Owner owner = broker->owner(true);
  auto retirements = owner.take_retirements();
  for (const auto& c : cases) {
    auto entry = parse(request("1"));
    ASSERT_TRUE(intake(entry, owner.number()));
    auto answer = json::Object{{"jsonrpc", "2.0"}, {"id", *entry.find("id")}, {"result", parse(c.result)}};
    EXPECT_FALSE(broker->ingress(answer, owner.number()));
    EXPECT_EQ(frames(settlements),
              std::vector<std::string>{R"({"jsonrpc":"2.0","id":1,"result":{"outcome":)" + c.outcome + "}}"})
        << c.result;
  }
  // An error response settles cancelled as well.
  auto entry = parse(request("2"));
  ASSERT_TRUE(intake(entry, owner.number()));
  auto error = json::Object{{"jsonrpc", "2.0"}, {"id", *entry.find("id")}, {"error", parse(R"({"code":1,"message":"x"})")}};
  EXPECT_FALSE(broker->ingress(error, owner.number()));
  EXPECT_EQ(frames(settlements), std::vector<std::string>{R"({"jsonrpc":"2.0","id":2,"result":{"outcome":{"outcome":"cancelled"}}})"});
  // The owner's own answers never come back to it as withdrawals.
  EXPECT_TRUE(drain(retirements).empty());
}

TEST_F(BrokerTest, AnswersFromOtherOwnersAndNativeIdsAreDropped) {
  Owner one = broker->owner(true);
  Owner two = broker->owner(false);
  auto entry = parse(request("\"n1\""));
  ASSERT_TRUE(intake(entry, one.number()));
  auto answer = json::Object{{"jsonrpc", "2.0"}, {"id", *entry.find("id")}, {"result", parse(R"({"outcome":{"outcome":"cancelled"}})")}};
  EXPECT_FALSE(broker->ingress(answer, two.number()));
  EXPECT_TRUE(broker->queued(entry));
  // A response naming the agent's own id was never shown to a caller: dropped.
  EXPECT_FALSE(broker->ingress(parse(R"({"jsonrpc":"2.0","id":"n1","result":{}})"), one.number()));
  // Other responses answer other agent requests and pass.
  EXPECT_TRUE(broker->ingress(parse(R"({"jsonrpc":"2.0","id":"n2","result":{}})"), one.number()));
  // A prefixed id that is not pending is stale.
  EXPECT_FALSE(broker->ingress(parse(R"({"jsonrpc":"2.0","id":")" + broker->prefix() + R"(99","result":{}})"), one.number()));
  EXPECT_TRUE(frames(settlements).empty());
  EXPECT_FALSE(logs.find("Stale or unowned permission response ignored").empty());
}

TEST_F(BrokerTest, NoOwnerOrPolicySettlesAtOnce) {
  auto entry = parse(request("1"));
  EXPECT_FALSE(intake(entry, std::nullopt));
  auto gone = parse(request("2"));
  EXPECT_FALSE(intake(gone, 42));
  ASSERT_TRUE(broker->apply("auto-session", PermissionPolicy::Auto));
  auto batched = parse(request("3", "auto-session"));
  EXPECT_FALSE(intake(batched, std::nullopt, true));
  EXPECT_EQ(frames(settlements), (std::vector<std::string>{
                                     R"({"jsonrpc":"2.0","id":1,"result":{"outcome":{"outcome":"cancelled"}}})",
                                     R"({"jsonrpc":"2.0","id":2,"result":{"outcome":{"outcome":"cancelled"}}})",
                                     R"([{"jsonrpc":"2.0","id":3,"result":{"outcome":{"outcome":"selected","optionId":"a1"}}}])"}));
  EXPECT_EQ(reasons(), (std::vector<std::string>{"\"owner_absent\"", "\"owner_absent\"", "\"policy\""}));
}

TEST_F(BrokerTest, OtherEntriesPassUntouched) {
  Owner owner = broker->owner(true);
  for (const std::string text : {R"({"jsonrpc":"2.0","method":"session/update","params":{}})",
                                 R"({"jsonrpc":"2.0","method":"session/request_permission","params":{}})",
                                 R"({"jsonrpc":"2.0","id":1,"result":{}})",
                                 R"({"jsonrpc":"2.0","method":"$/cancel_request","params":{"requestId":9}})"}) {
    auto entry = parse(text);
    EXPECT_TRUE(intake(entry, owner.number())) << text;
    EXPECT_EQ(json::write_compact(entry), text);
  }
  EXPECT_TRUE(frames(settlements).empty());
}

TEST_F(BrokerTest, DuplicatePendingIdIsIgnoredAndFirstStaysPending) {
  Owner owner = broker->owner(true);
  auto first = parse(request("5"));
  ASSERT_TRUE(intake(first, owner.number()));
  // Neither forwarded nor answered, batched or not: the id gets one answer, the first request's.
  for (bool batched : {false, true}) {
    auto duplicate = parse(request("5"));
    EXPECT_FALSE(intake(duplicate, owner.number(), batched));
  }
  EXPECT_EQ(logs.find("Duplicate outstanding native permission ID ignored").size(), 2u);
  EXPECT_TRUE(drain(settlements).empty());
  // The string "5" is another id.
  auto other = parse(request("\"5\""));
  EXPECT_TRUE(intake(other, owner.number()));

  auto answer = json::Object{{"jsonrpc", "2.0"}, {"id", *first.find("id")}, {"result", parse(R"({"outcome":{"outcome":"selected","optionId":"a1"}})")}};
  EXPECT_FALSE(broker->ingress(answer, owner.number()));
  EXPECT_EQ(frames(settlements), std::vector<std::string>{R"({"jsonrpc":"2.0","id":5,"result":{"outcome":{"outcome":"selected","optionId":"a1"}}})"});
}

TEST_F(BrokerTest, AgentWithdrawalCancelsAndNotifiesOwner) {
  Owner owner = broker->owner(true);
  auto retirements = owner.take_retirements();
  auto entry = parse(request("7"));
  ASSERT_TRUE(intake(entry, owner.number()));
  auto text_id = parse(R"({"jsonrpc":"2.0","method":"$/cancel_request","params":{"requestId":"7"}})");
  EXPECT_TRUE(intake(text_id, owner.number()));  // "7" is not 7
  auto cancel = parse(R"({"jsonrpc":"2.0","method":"$/cancel_request","params":{"requestId":7}})");
  EXPECT_FALSE(intake(cancel, owner.number()));
  EXPECT_EQ(frames(settlements), std::vector<std::string>{R"({"jsonrpc":"2.0","id":7,"result":{"outcome":{"outcome":"cancelled"}}})"});
  EXPECT_EQ(drain(retirements), std::vector<std::string>{broker->prefix() + "2"});
  EXPECT_EQ(reasons(), std::vector<std::string>{"\"native_cancel\""});
}

TEST_F(BrokerTest, PolicyChangeSettlesPendingOfThatSessionOnly) {
  Owner owner = broker->owner(true);
  auto retirements = owner.take_retirements();
  auto s1 = parse(request("1", "s1"));
  auto s2 = parse(request("2", "s2"));
  ASSERT_TRUE(intake(s1, owner.number()));
  ASSERT_TRUE(intake(s2, owner.number()));
  EXPECT_TRUE(broker->apply("s1", PermissionPolicy::Ask));
  EXPECT_TRUE(frames(settlements).empty());
  EXPECT_TRUE(broker->apply("s1", PermissionPolicy::Auto));
  EXPECT_EQ(frames(settlements), std::vector<std::string>{R"({"jsonrpc":"2.0","id":1,"result":{"outcome":{"outcome":"selected","optionId":"a1"}}})"});
  EXPECT_EQ(drain(retirements), std::vector<std::string>{*s1.find("id")->if_string()});
  EXPECT_TRUE(broker->queued(s2));
  EXPECT_EQ(logs.find("Permission policy applied").back().field("policy")->render(), "Auto");
}

TEST_F(BrokerTest, CallerSessionCancelWithdrawsEveryOwnersRequests) {
  Owner one = broker->owner(true);
  Owner two = broker->owner(false);
  auto r1 = one.take_retirements();
  auto r2 = two.take_retirements();
  auto a = parse(request("1", "s"));
  auto b = parse(request("2", "s"));
  auto c = parse(request("3", "other"));
  ASSERT_TRUE(intake(a, one.number()));
  ASSERT_TRUE(intake(b, two.number()));
  ASSERT_TRUE(intake(c, one.number()));
  EXPECT_TRUE(broker->ingress(parse(R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s"}})"), two.number()));
  EXPECT_EQ(frames(settlements).size(), 2u);
  EXPECT_EQ(drain(r1), std::vector<std::string>{*a.find("id")->if_string()});
  EXPECT_EQ(drain(r2), std::vector<std::string>{*b.find("id")->if_string()});
  EXPECT_TRUE(broker->queued(c));
}

TEST_F(BrokerTest, ReleasingOwnerCancelsItsRequestsThenClosesItsQueue) {
  std::optional<Owner> owner(broker->owner(true));
  auto retirements = owner->take_retirements();
  auto a = parse(request("1"));
  auto b = parse(request("2"));
  ASSERT_TRUE(intake(a, owner->number()));
  ASSERT_TRUE(intake(b, owner->number()));
  owner.reset();
  EXPECT_EQ(frames(settlements).size(), 2u);
  EXPECT_EQ(reasons(), (std::vector<std::string>{"\"owner_retired\"", "\"owner_retired\""}));
  EXPECT_EQ(drain(retirements).size(), 2u);
  EXPECT_EQ(retirements.try_recv().error(), base::async::mpsc::TryRecvError::Disconnected);
  EXPECT_EQ(broker->remote_owner(), std::nullopt);
  // Requests naming the departed owner are cancelled at once.
  auto late = parse(request("3"));
  EXPECT_FALSE(intake(late, 1));
}

TEST_F(BrokerTest, RemoteOwnerIsTheLatestRegistered) {
  std::optional<Owner> first(broker->owner(true));
  std::optional<Owner> second(broker->owner(true));
  EXPECT_EQ(broker->remote_owner(), second->number());
  first.reset();
  EXPECT_EQ(broker->remote_owner(), second->number());
  second.reset();
  EXPECT_EQ(broker->remote_owner(), std::nullopt);
}

TEST_F(BrokerTest, RetireRemotePendingKeepsOwnerRegistered) {
  Owner owner = broker->owner(true);
  auto retirements = owner.take_retirements();
  EXPECT_EQ(broker->retire_remote_pending(owner.number()), 0u);
  auto a = parse(request("1"));
  ASSERT_TRUE(intake(a, owner.number()));
  EXPECT_EQ(broker->retire_remote_pending(owner.number()), 1u);
  EXPECT_EQ(drain(retirements).size(), 1u);
  auto b = parse(request("2"));
  EXPECT_TRUE(intake(b, owner.number()));
}

TEST_F(BrokerTest, AbandonCancelsARelayedRequest) {
  Owner owner = broker->owner(true);
  auto a = parse(request("1"));
  ASSERT_TRUE(intake(a, owner.number()));
  broker->abandon(parse(R"({"jsonrpc":"2.0","id":1,"method":"session/request_permission"})"));  // not a relay id
  EXPECT_TRUE(broker->queued(a));
  broker->abandon(a);
  EXPECT_FALSE(broker->queued(a));
  EXPECT_EQ(reasons(), std::vector<std::string>{"\"recipient_lost\""});
}

TEST_F(BrokerTest, WriterGoneMeansApplyFailsAndNothingIsRecorded) {
  settlements.close();
  EXPECT_FALSE(broker->apply("s1", PermissionPolicy::Auto));
  Owner owner = broker->owner(true);
  auto entry = parse(request("1", "s1"));
  EXPECT_TRUE(intake(entry, owner.number()));  // still Ask: relayed
  auto none = parse(request("2", "s9"));
  EXPECT_FALSE(intake(none, std::nullopt));
  EXPECT_FALSE(logs.find("Permission settlement writer unavailable").empty());
}

TEST_F(BrokerTest, RecognisesOnlyItsOwnRelayIds) {
  const auto& prefix = broker->prefix();
  auto request_with = [](const std::string& id) {
    return parse(R"({"jsonrpc":"2.0","method":"session/request_permission","id":)" + id + "}");
  };
  EXPECT_FALSE(broker->tracked(request_with("1")));
  EXPECT_FALSE(broker->tracked(request_with("\"" + prefix.substr(0, prefix.size() - 1) + "\"")));
  EXPECT_TRUE(broker->tracked(request_with("\"" + prefix + "x\"")));
  EXPECT_FALSE(broker->tracked(request_with("\"" + Permissions::create()->prefix() + "1\"")));
  EXPECT_FALSE(broker->tracked_response(parse(R"({"jsonrpc":"2.0","method":null,"id":")" + prefix + R"(1"})")));
  EXPECT_TRUE(broker->tracked_response(parse(R"({"jsonrpc":"2.0","id":")" + prefix + R"(1","result":{}})")));
  EXPECT_TRUE(broker->queued(parse(R"({"jsonrpc":"2.0","method":"x"})")));
  EXPECT_FALSE(broker->queued(request_with("\"" + prefix + "1\"")));
}

TEST_F(BrokerTest, ReceiversAreTakenOnce) {
  EXPECT_THROW(
      {
        try {
          broker->take_settlements();
        } catch (const std::logic_error& e) {
          EXPECT_STREQ(e.what(), "one persistent permission writer");
          throw;
        }
      },
      std::logic_error);
  Owner owner = broker->owner(false);
  owner.take_retirements();
  EXPECT_THROW(owner.take_retirements(), std::logic_error);
}

}  // namespace
