// Drives the relay connector for the node tests, the way the hosted launch will: the process's
// arguments are the connector's command line (exit 2 and 0 from the parser), the configuration
// comes from the environment ("Error: …" and exit 1 when it is refused). With MIREL_PROBE_CHECK
// set it prints the configuration and ends; otherwise it reads one JSON request per stdin line and
// writes one JSON line per answer or event on stdout (log records go to stderr):
//   {"op":"run"}                        relay::run with a recording inbox and the publication channel
//   {"op":"session"}                    one session (relay::connected) the same way; {"ended":error}
//   {"op":"mode","outcome":"full"}      what the inbox answers next (queued, dropped, full, closed, refused;
//                                       count: queued without a line, {"count":n} every 1000)
//   {"op":"stop"}                       the chat core stops (its stop signal's sender goes)
//   {"op":"reply","index":n,"text":t}   MirelAdapter::completed for input n, published with a reply
//   {"op":"publish","event":{…},"live":false}  a signed event published as it is
//   {"op":"attachment","channel","root","parent","author","name","mime","base64"|"size"}
//                                       MirelAdapter::attachment: the signed file message, not sent
//   {"op":"admit"|"query"|"relay_key"|"discover"|"upload"|"connect_initial"|"request"|"download"}
// Every answer carries the request's "id".

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "adapters/mirel/config.hpp"
#include "adapters/mirel/media.hpp"
#include "adapters/mirel/publish.hpp"
#include "adapters/mirel/relay.hpp"
#include "base/async/runtime.hpp"
#include "base/async/watch.hpp"
#include "base/encode/encode.hpp"
#include "base/json/json.hpp"
#include "base/log/log.hpp"

namespace {

namespace asio = boost::asio;
namespace json = base::json;
namespace mirel = adapters::mirel;
namespace mrelay = adapters::mirel::relay;
using json::Array;
using json::Object;
using json::Value;

// Lines come from the runtime's worker and, for requests that don't parse, from the main thread;
// the lock keeps them from mixing.
std::mutex g_out;

// Compact JSON holds no line break, so one value is one line. The flush matters because the reader
// at the other end of the pipe waits for each line.
void emit(const Value& value) {
  std::lock_guard lock(g_out);
  std::cout << json::write_compact(value) << '\n' << std::flush;
}

// An absent member and one of another type both give an empty string, so a handler can't tell them
// apart.
std::string text_of(const Value& request, std::string_view name) {
  const Value* v = request.find(name);
  return v && v->is_string() ? v->as_string() : std::string();
}

// The configuration is needed for the external URL, which isn't stored in the input. The root is
// raw bytes and is written as hex.
Value input_json(const mrelay::Input& input, const mirel::Config& config) {
  Object o;
  o.set("event", relay::nostr::event_to_json(input.event));
  o.set("conversation", input.conversation);
  o.set("channel", input.channel.to_string());
  o.set("root", base::encode::hex_encode(input.root));
  o.set("author", input.author.to_hex());
  o.set("dm", input.dm);
  o.set("mentioned", input.mentioned);
  o.set("replied", input.replied);
  o.set("external_url", input.external_url(config));
  return o;
}

// Gives back the array form of the relay protocol, label first. The branches must cover the
// variant: what none of them matches is taken as a CountMessage, and std::get throws if it is
// another type.
Value message_json(const mrelay::RelayMessage& message) {
  using namespace relay::mirel_ws_client;
  if (const auto* m = std::get_if<EventMessage>(&message))
    return Array{"EVENT", m->subscription_id, relay::nostr::event_to_json(m->event)};
  if (const auto* m = std::get_if<OkMessage>(&message)) return Array{"OK", m->event_id, m->accepted, m->message};
  if (const auto* m = std::get_if<EoseMessage>(&message)) return Array{"EOSE", m->subscription_id};
  if (const auto* m = std::get_if<ClosedMessage>(&message)) return Array{"CLOSED", m->subscription_id, m->message};
  if (const auto* m = std::get_if<NoticeMessage>(&message)) return Array{"NOTICE", m->message};
  if (const auto* m = std::get_if<AuthMessage>(&message)) return Array{"AUTH", m->challenge};
  const auto& m = std::get<CountMessage>(message);
  return Array{"COUNT", m.subscription_id, m.count};
}

// Joins the messages of the error chain in chain order, so two messages a and b read as a: b.
std::string error_text(const base::Error& error) {
  std::string text;
  for (const auto& message : error.chain()) text += (text.empty() ? "" : ": ") + message;
  return text;
}

// The state that all requests share. Handlers run on one strand, so the fields need no lock, but
// another handler may change them during a co_await. It lives in main and the handlers keep
// pointers to it, so it must outlast them.
struct Probe {
  std::shared_ptr<const mirel::Config> config;
  std::optional<mirel::MirelAdapter> adapter;
  // Holds the inputs answered as queued, and these alone; a reply names its input by the position
  // here.
  std::vector<mrelay::Input> inputs;
  // Read anew for each input, so a change takes effect on a session that is already running. A
  // value that the inbox doesn't test for acts as queued.
  std::string mode = "queued";
  // Runs on through mode changes; it isn't reset when count is chosen again.
  std::uint64_t counted = 0;
  // Optional because destroying the sender is itself the stop signal.
  std::optional<base::async::watch::Sender<bool>> stop_tx;
  std::optional<adapters::core::inbox::StopReceiver> stop_rx;
  std::optional<base::async::mpsc::Sender<mrelay::Publication>> publications;
  // A session borrows this receiver and leaves it for the next, while run moves it away. After a
  // run there is nothing left to start another session with.
  std::optional<mrelay::Publications> receiver;
  base::async::Semaphore permits{17};
};

// Copies the id as it came, whatever its JSON type, and leaves it out if the request had none.
// Callers need it to pair lines, since answers may arrive out of order.
Value answer(const Value& request, const char* name, Value value) {
  Object o;
  if (const Value* id = request.find("id")) o.set("id", *id);
  o.set(name, std::move(value));
  return o;
}

// Gives two lines with the same id: published with the event id, then outcome once the relay side
// has answered. The first is written before the event enters the channel, so a test knows which
// event to look for.
asio::awaitable<void> publish(Probe& probe, relay::nostr::Event event, bool live, Value request) {
  // The sending half travels with the publication; the other half is awaited below for the result.
  auto [reply_tx, reply_rx] = base::async::oneshot::make<mrelay::Outcome>();
  mrelay::Publication publication;
  publication.reply.emplace(std::move(reply_tx));
  publication.event = event;
  // Replaces the liveness check by one that says no. For a live publication the field keeps its
  // default.
  if (!live) publication.live = [] { return false; };
  emit(answer(request, "published", event.id_hex()));
  auto sender = *probe.publications;
  auto sending = sender.send(std::move(publication));
  // The channel holds one publication, so this waits while an earlier one hasn't been taken.
  auto sent = co_await std::move(sending);
  if (!sent) {
    emit(answer(request, "outcome", Object{{"error", "publication channel closed"}}));
    co_return;
  }
  auto receiving = reply_rx.recv();
  auto outcome = co_await std::move(receiving);
  Object o{{"event_id", event.id_hex()}};
  // Three endings are kept apart: the reply half was dropped without an answer, the publication
  // succeeded, or it failed with a message.
  if (!outcome) o.set("error", "no outcome");
  else if (*outcome) o.set("ok", true);
  else o.set("error", (*outcome).error().message());
  emit(answer(request, "outcome", std::move(o)));
}

// Runs one request to its end. Long operations such as run suspend at their co_await, which lets
// later mode, stop, reply and publish requests act on the same probe meanwhile. The request is
// held by value because it must survive those suspensions.
asio::awaitable<void> handle(Probe& probe, Value request) {
  const std::string op = text_of(request, "op");
  const auto& config = *probe.config;
  const auto& adapter = *probe.adapter;
  if (op == "run" || op == "session") {
    auto state = &probe;
    // The closure is the recording inbox and decides what happens to each input. It captures a
    // plain pointer to the probe, since it is moved into relay::run.
    mrelay::Inbox inbox(probe.permits, *probe.stop_rx, [state](mrelay::Input input) {
      using Outcome = adapters::core::inbox::SendOutcome<mrelay::Input>;
      if (state->mode == "count") {
        // Benchmarks: counted, not kept; a line every 1000 inputs.
        if (++state->counted % 1000 == 0) emit(Object{{"count", state->counted}});
        return Outcome::queued();
      }
      // Written before the outcome is chosen, with the index a queued input is about to get. After
      // two queued inputs a full one reports index 2 and isn't kept, so the next queued one
      // reports 2 again.
      emit(Object{{"input", input_json(input, *state->config)}, {"index", state->inputs.size()},
                  {"mode", state->mode}});
      // Full, closed and refused hand the input back to the sender; dropped gives nothing back.
      if (state->mode == "full") return Outcome::full(std::move(input));
      if (state->mode == "closed") return Outcome::closed(std::move(input));
      if (state->mode == "refused") return Outcome::refused(std::move(input));
      if (state->mode == "dropped") return Outcome::dropped();
      state->inputs.push_back(std::move(input));
      return Outcome::queued();
    });
    if (op == "session") {
      // One session, and why it ended: relay::run keeps that out of its records.
      std::optional<mrelay::PendingPublication> pending;
      // Created for each session request, so two sessions started this way don't share it.
      mrelay::AuthorMemory authors(adapter.durations().author_memory);
      auto session = mrelay::connected(config, adapter, inbox, *probe.receiver, pending, authors);
      base::Error ended = co_await std::move(session);
      // A publication still pending when the session ends would leave its publish handler waiting;
      // this answer lets it write its outcome line.
      if (pending && pending->reply) (void)pending->reply->send(base::fail("session ended"));
      std::string text;
      for (const auto& message : ended.chain()) text += (text.empty() ? "" : ": ") + message;
      emit(answer(request, "ended", text));
      co_return;
    }
    // Both the inbox and the receiver are given up here. The coroutine then stays suspended until
    // relay::run returns.
    auto running = mrelay::run(probe.config, adapter, std::move(inbox), std::move(*probe.receiver));
    (void)co_await std::move(running);
    emit(answer(request, "run_returned", true));
  } else if (op == "mode") {
    probe.mode = text_of(request, "outcome");
    emit(answer(request, "mode", probe.mode));
  } else if (op == "stop") {
    // Destroys the sender instead of sending a value; the receiver that the inbox holds sees the
    // channel close.
    probe.stop_tx.reset();
    emit(answer(request, "stopped", true));
  } else if (op == "reply") {
    const Value* index = request.find("index");
    auto n = index && index->is_number() ? index->as_number().as_uint() : std::nullopt;
    // Accepts just the index of a kept input: with two inputs kept, 0 and 1 pass and 2 is answered
    // with an error.
    if (!n || *n >= probe.inputs.size()) {
      emit(answer(request, "error", "no such input"));
      co_return;
    }
    auto event = adapter.completed(probe.inputs[*n], text_of(request, "text"));
    if (!event) {
      emit(answer(request, "error", event.error().message()));
      co_return;
    }
    // The whole signed event goes out first, so a successful reply request produces three lines:
    // reply_event, published and outcome.
    emit(answer(request, "reply_event", relay::nostr::event_to_json(*event)));
    const Value* live = request.find("live");
    // Only an explicit false turns liveness off; an absent or non-boolean member counts as live.
    // The request is passed as a copy, because live points into it.
    co_await publish(probe, std::move(*event), !(live && live->is_bool() && !live->as_bool()), request);
  } else if (op == "publish") {
    const Value* raw = request.find("event");
    // The event is published as the request gives it, without the adapter signing it anew.
    auto event = relay::nostr::event_from_json(raw ? *raw : Value());
    if (!event) {
      emit(answer(request, "error", event.error().message()));
      co_return;
    }
    const Value* live = request.find("live");
    co_await publish(probe, std::move(*event), !(live && live->is_bool() && !live->as_bool()), request);
  } else if (op == "admit") {
    const Value* raw = request.find("event");
    auto event = relay::nostr::event_from_json(raw ? *raw : Value());
    auto channel = base::uuid::Uuid::parse(text_of(request, "channel"));
    auto relay_key = relay::nostr::PublicKey::from_hex(text_of(request, "relay_key"));
    // The three values are parsed first and share one error line, which doesn't say which of them
    // was wrong.
    if (!event || !channel || !relay_key) {
      emit(answer(request, "error", "bad admit request"));
      co_return;
    }
    const Value* dm = request.find("dm");
    const Value* restricted = request.find("restricted");
    // Each flag is set by an explicit true alone; absent or of another type, it is false.
    mrelay::ChannelFlags flags{dm && dm->is_bool() && dm->as_bool(),
                               restricted && restricted->is_bool() && restricted->as_bool()};
    auto admitting = mrelay::admit(std::move(*event), *channel, flags, *relay_key, config, adapter);
    auto admitted = co_await std::move(admitting);
    // The result has two levels: a failure, a success with no input because the event wasn't
    // admitted, and a success with one. The second is answered as none, not as an error.
    if (!admitted) emit(answer(request, "error", error_text(admitted.error())));
    else if (!*admitted) emit(answer(request, "none", true));
    else emit(answer(request, "input", input_json(**admitted, config)));
  } else if (op == "query") {
    const Value* body = request.find("body");
    // An absent body is sent on as JSON null.
    auto querying = adapter.query_hosted(body ? *body : Value());
    auto events = co_await std::move(querying);
    if (!events) {
      emit(answer(request, "error", error_text(events.error())));
      co_return;
    }
    Array items;
    for (const auto& e : *events) items.push_back(relay::nostr::event_to_json(e));
    emit(answer(request, "events", std::move(items)));
  } else if (op == "relay_key") {
    auto keying = adapter.hosted_relay_key();
    auto key = co_await std::move(keying);
    if (!key) emit(answer(request, "error", error_text(key.error())));
    else emit(answer(request, "key", key->to_hex()));
  } else if (op == "discover") {
    auto relay_key = relay::nostr::PublicKey::from_hex(text_of(request, "relay_key"));
    if (!relay_key) {
      emit(answer(request, "error", "bad relay key"));
      co_return;
    }
    // The relay key comes with the request, so discovery can be tried with a key other than the
    // one the relay_key request reports.
    auto discovering = mrelay::discover(*relay_key, config, adapter);
    auto map = co_await std::move(discovering);
    if (!map) {
      emit(answer(request, "error", error_text(map.error())));
      co_return;
    }
    // Channel ids become the member names, which JSON needs as text.
    Object channels;
    for (const auto& [id, flags] : *map)
      channels.set(id.to_string(), Object{{"dm", flags.dm}, {"restricted", flags.restricted}});
    emit(answer(request, "channels", std::move(channels)));
  } else if (op == "upload") {
    std::string bytes;
    // A size wins over base64 and makes a filler body of that many bytes. Size 3 gives mmm, so
    // tests of large bodies needn't send them through stdin.
    if (const Value* size = request.find("size"); size && size->is_number()) {
      bytes.assign(*size->as_number().as_uint(), 'm');
    } else {
      auto decoded = base::encode::base64_decode(text_of(request, "base64"));
      if (decoded) bytes.assign(decoded->begin(), decoded->end());
    }
    auto uploading = adapter.upload_bytes(std::move(bytes), text_of(request, "mime"));
    auto entry = co_await std::move(uploading);
    if (!entry) {
      emit(answer(request, "error", error_text(entry.error())));
      co_return;
    }
    // The upload's result is a list of strings and keeps its order here.
    Array items;
    for (const auto& text : *entry) items.emplace_back(text);
    emit(answer(request, "entry", std::move(items)));
  } else if (op == "attachment") {
    // No message was received for this request, so an input is put together from the request.
    // Channel, root, event id and author are filled in; the other fields keep their defaults.
    mrelay::Input input;
    auto channel = base::uuid::Uuid::parse(text_of(request, "channel"));
    // Root and parent are 32 bytes each, that is 64 hex digits.
    auto root = base::encode::hex_decode_array<32>(text_of(request, "root"));
    auto parent = base::encode::hex_decode_array<32>(text_of(request, "parent"));
    auto author = relay::nostr::PublicKey::from_hex(text_of(request, "author"));
    if (!channel || !root || !parent || !author) {
      emit(answer(request, "error", "bad input"));
      co_return;
    }
    input.channel = *channel;
    input.root = *root;
    // The parent becomes the id of the input's event, the one the file message is built to answer.
    input.event.id = *parent;
    input.author = *author;
    std::string bytes;
    if (const Value* size = request.find("size"); size && size->is_number()) {
      bytes.assign(*size->as_number().as_uint(), 'm');
    } else {
      auto decoded = base::encode::base64_decode(text_of(request, "base64"));
      if (decoded) bytes.assign(decoded->begin(), decoded->end());
    }
    // The event is built and reported but not put into the publication channel.
    auto building = adapter.attachment(input, text_of(request, "name"), text_of(request, "mime"), std::move(bytes));
    auto event = co_await std::move(building);
    if (!event) emit(answer(request, "error", error_text(event.error())));
    else emit(answer(request, "event", relay::nostr::event_to_json(*event)));
  } else if (op == "download") {
    // A GET the way the chat bridge fetches a message's media: Blossom "get" authorisation and
    // the attestation header, read under the media limit.
    auto url = adapter.media_url(text_of(request, "url"), text_of(request, "sha256"));
    if (!url) {
      emit(answer(request, "error", error_text(url.error())));
      co_return;
    }
    // The authorisation is made without the optional second value.
    auto authorization = adapter.blossom("get", std::nullopt);
    base::net::HttpRequest get;
    get.url = url->href();
    get.headers.add("Authorization", *authorization);
    // Takes the request and returns it extended, so it has to come before the send, which gives
    // the request away.
    get = adapter.delegated(std::move(get));
    auto sending = mirel::media::send(std::move(get), *adapter.client(), adapter.durations().http_timeout);
    auto sent = co_await std::move(sending);
    if (!sent) {
      emit(answer(request, "error", error_text(sent.error())));
      co_return;
    }
    // The body is read under a limit, so an oversized one ends in an error. A success reports the
    // byte count alone, which keeps binary data out of the JSON lines.
    auto reading = mirel::media::bounded_body(*sent, mirel::media::kMediaLimit);
    auto body = co_await std::move(reading);
    if (!body) emit(answer(request, "error", error_text(body.error())));
    else emit(answer(request, "size", body->size()));
  } else if (op == "connect_initial") {
    // Opens a connection of its own, apart from a running session. The connection object belongs
    // to this branch and goes when the branch ends.
    auto connecting = mrelay::connect_initial(config, adapter.durations());
    auto connected = co_await std::move(connecting);
    if (!connected) {
      emit(answer(request, "error", error_text(connected.error())));
      co_return;
    }
    // These messages were kept while the connection was being set up; they are written in the
    // order they were kept.
    Array buffered;
    for (const auto& m : connected->buffered) buffered.push_back(message_json(m));
    emit(answer(request, "buffered", std::move(buffered)));
  } else if (op == "request") {
    const Value* body = request.find("body");
    auto built = adapter.request_builder(text_of(request, "path"), body ? *body : Value());
    if (!built) {
      emit(answer(request, "error", built.error().display()));
      co_return;
    }
    // Uses the query timeout, where download uses the HTTP timeout.
    auto sending = mirel::media::send(std::move(*built), *adapter.client(), adapter.durations().query_timeout);
    auto sent = co_await std::move(sending);
    if (!sent) {
      emit(answer(request, "error", error_text(sent.error())));
      co_return;
    }
    // Reads at most 1 << 20 = 1048576 bytes. If the read fails the status is still reported, with
    // an empty body.
    auto reading = sent->read_to_end(1 << 20);
    auto text = co_await std::move(reading);
    emit(answer(request, "status", Object{{"status", sent->status()}, {"body", text ? *text : std::string()}}));
  } else {
    // An unknown or absent op is answered too, so the caller doesn't wait for a line that never
    // comes.
    emit(answer(request, "error", "unknown op " + op));
  }
}

// The coroutine frame owns the request here, so the read loop can go on to its next line. The
// probe comes as a pointer and isn't copied.
asio::awaitable<void> handle_spawned(Probe* probe, Value request) { co_await handle(*probe, std::move(request)); }

}  // namespace

// Sets everything up in order and then reads requests on the main thread, while the handlers run
// on the runtime's worker. The adapter is built from the configuration before the configuration is
// moved into the probe.
int main(int argc, char** argv) {
  auto parsed = mirel::Args::try_parse(argc, argv, std::cout, std::cerr);
  // The parser returns either an exit code or the arguments; with a code it has already finished
  // the command line's work.
  if (auto* code = std::get_if<int>(&parsed)) return *code;
  auto config = mirel::Config::from_process(std::move(std::get<mirel::Args>(parsed)));
  if (!config) {
    std::cerr << "Error: " << config.error().report() << '\n';
    return 1;
  }
  // Stands before the logger, the adapter and the runtime are made, so a check prints one line and
  // starts none of them.
  if (std::getenv("MIREL_PROBE_CHECK")) {
    Object o;
    o.set("public_key", config->own_key().to_hex());
    o.set("relay", config->relay_text());
    o.set("owner", config->owner() ? Value(config->owner()->to_hex()) : Value());
    o.set("auth_tag", config->auth_tag() ? Value(mirel::tag_json(*config->auth_tag())) : Value());
    const auto& args = config->args();
    o.set("agent_command", args.agent_command);
    // An absent list is written as null and an empty one as an empty array, so a test can tell not
    // given from given but empty. The channels below follow the same rule.
    if (args.agent_args) {
      Array items;
      for (const auto& a : *args.agent_args) items.emplace_back(a);
      o.set("agent_args", std::move(items));
    } else {
      o.set("agent_args", nullptr);
    }
    if (args.channels) {
      Array items;
      for (const auto& c : *args.channels) items.emplace_back(c.to_string());
      o.set("channels", std::move(items));
    } else {
      o.set("channels", nullptr);
    }
    o.set("respond_to", std::string(mirel::respond_to_name(args.respond_to)));
    Array allowed;
    for (auto r : args.allowed_respond_to) allowed.emplace_back(std::string(mirel::respond_to_name(r)));
    o.set("allowed_respond_to", std::move(allowed));
    // Reports how many authors are allowed, not who they are.
    o.set("allowed_authors", config->allowed_author_count());
    Array native;
    // An option without a value becomes a pair with null, so it differs from one whose value is
    // empty.
    for (const auto& [name, value] : args.native_options())
      native.push_back(Array{std::string(name), value ? Value(*value) : Value()});
    o.set("native_options", std::move(native));
    emit(o);
    return 0;
  }

  // Log records go to stderr because stdout carries the JSON lines that the caller parses.
  base::log::init({.filter_variable = "VRELL_LOG", .default_filter = "vrell_acp=debug",
                   .writer = base::log::Writer::stderr_stream});
  auto adapter = mirel::MirelAdapter::from_identity(config->relay(), config->identity(), config->auth_tag());
  if (!adapter) {
    std::cerr << "Error: " << adapter.error().report() << '\n';
    return 1;
  }

  base::async::Runtime runtime({.worker_threads = 1, .blocking_threads = 2});
  Probe probe;
  probe.config = std::make_shared<const mirel::Config>(std::move(*config));
  probe.adapter.emplace(std::move(*adapter));
  // The signal starts as false, and the probe sends no other value: a stop is the loss of the
  // sender.
  auto [stop_tx, stop_rx] = base::async::watch::make<bool>(false);
  probe.stop_tx.emplace(std::move(stop_tx));
  probe.stop_rx.emplace(std::move(stop_rx));
  // With room for one publication, further publish requests wait in their send until the relay
  // side takes it.
  auto [pub_tx, pub_rx] = base::async::mpsc::channel<mrelay::Publication>(1);
  probe.publications.emplace(std::move(pub_tx));
  probe.receiver.emplace(std::move(pub_rx));

  // All handlers share this strand, which is what lets them use the probe without a lock. The main
  // thread leaves the probe alone once the first handler is spawned.
  auto strand = asio::make_strand(runtime.context());
  std::string line;
  // getline blocks the main thread alone, so handlers go on while no request arrives.
  while (std::getline(std::cin, line)) {
    auto request = json::parse(line);
    if (!request) {
      // The line couldn't be parsed, so there is no id to return.
      emit(Object{{"error", "bad request: " + request.error().message}});
      continue;
    }
    // Handlers start in the order of the lines but may finish in another, as one waiting on the
    // network doesn't hold up the next.
    asio::co_spawn(strand, handle_spawned(&probe, std::move(*request)), asio::detached);
  }
  // _Exit doesn't flush the streams, so this has to come before it.
  std::cout.flush();
  std::cerr.flush();
  // The end of stdin ends the process at once, even during a run. No destructors run, so the probe
  // and the runtime aren't torn down under handlers that are still suspended.
  std::_Exit(0);
}
