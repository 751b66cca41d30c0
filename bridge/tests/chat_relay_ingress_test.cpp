// Admission of relay inputs by the chat core's relay ingress: the conversation is the input's
// external reference, the message its event id, and an input is answered only when one of its
// three response flags is set.

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include "base/encode/encode.hpp"
#include "bridge/chat/core.hpp"

namespace {

namespace chat = bridge::chat;
namespace mirel = adapters::mirel;
using Kind = chat::RelayOutcome::Kind;

// The config is shared rather than copied because each queued job carries a pointer to it, and the
// test compares that pointer with this one: equal contents in another object would not pass.
struct Relay {
  std::shared_ptr<const mirel::Config> config;
  mirel::MirelAdapter adapter;
};

// The key is 63 zeros and a final 1, 64 characters in all, so the identity is the same on every
// run. The adapter takes its URL, identity and auth tag from the config itself, which keeps the
// two in step. A refused config throws its report, so the test stops before the value is read.
Relay relay() {
  mirel::Args args;
  args.private_key = mirel::SecretText(std::string(63, '0') + "1");
  auto config = mirel::Config::create(std::move(args), {{"MIREL_RELAY_URL", "ws://127.0.0.1:9/"}});
  if (!config) throw std::runtime_error(config.error().report());
  auto shared = std::make_shared<const mirel::Config>(std::move(*config));
  auto adapter = mirel::MirelAdapter::from_identity(shared->relay(), shared->identity(), shared->auth_tag());
  return {shared, std::move(*adapter)};
}

// Every byte of the event id gets the same value, so its hex form starts with that byte: id 4
// gives "0404...", and the first two digits, "04", are enough to recognise the message later.
mirel::relay::Input input(std::uint8_t id, std::string conversation, bool dm, bool mentioned, bool replied) {
  mirel::relay::Input in;
  in.event.id.fill(id);
  in.conversation = std::move(conversation);
  in.dm = dm;
  in.mentioned = mentioned;
  in.replied = replied;
  return in;
}

TEST(ChatRelayIngress, AddressedInputsBecomeJobsUnderTheirExternalReferenceOnce) {
  chat::Chat core;
  Relay r = relay();
  auto [tx, rx] = base::async::mpsc::channel<mirel::relay::Publication>(1);
  auto inbox = core.ingress().mirel(r.config, r.adapter, tx);
  struct Case {
    std::string name;
    mirel::relay::Input in;
    Kind expected;
  };
  // Order matters: the repeated case is dropped only because the same id 4 was queued just before
  // it. Messages 3 and 4 share the conversation c:3 and are both queued, so it is the message and
  // not its conversation that counts as a repeat.
  const std::vector<Case> cases = {
      {"no flag", input(1, "c:1", false, false, false), Kind::Dropped},
      {"direct", input(2, "c:2", true, false, false), Kind::Queued},
      {"mentioned", input(3, "c:3", false, true, false), Kind::Queued},
      {"reply", input(4, "c:3", false, false, true), Kind::Queued},
      {"repeated", input(4, "c:3", false, false, true), Kind::Dropped},
  };
  for (const auto& c : cases) EXPECT_EQ(inbox.try_send(c.in).kind, c.expected) << c.name;
  std::vector<std::string> queued;
  // Nothing else reads the queue, and try_recv does not wait, so the loop ends once the jobs
  // admitted above are drained.
  while (auto job = core.jobs().try_recv()) {
    EXPECT_EQ(job->key.platform, "mirel");
    const auto& relay_input = std::get<chat::MirelInput>(job->input);
    EXPECT_EQ(job->key.conversation, relay_input.input.external_url(*r.config));
    EXPECT_EQ(relay_input.config, r.config);
    queued.push_back(relay_input.input.conversation + "/" + base::encode::hex_encode(relay_input.input.event.id).substr(0, 2));
  }
  EXPECT_EQ(queued, (std::vector<std::string>{"c:2/02", "c:3/03", "c:3/04"}));
  // The external reference is a JSON array of relay URL, own public key and conversation, so one
  // conversation name seen under two identities gives two different keys.
  const std::string own = r.config->own_key().to_hex();
  EXPECT_EQ(input(9, "c:9", true, false, false).external_url(*r.config),
            R"(["ws://127.0.0.1:9/",")" + own + R"(","c:9"])");
}

}  // namespace
