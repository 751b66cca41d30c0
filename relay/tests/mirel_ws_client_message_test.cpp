// Relay message parsing, the authentication event and the client error texts.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json.hpp"
#include "relay/mirel_core/verification.hpp"
#include "relay/mirel_ws_client/message.hpp"

namespace {

using namespace relay::mirel_ws_client;
using Kind = WsClientError::Kind;

// Feeds relay frames, error values and authentication requests to the websocket client's message
// code and compares the results with written-out expectations. Frames go through
// parse_relay_message twice over: once against a fixed table, and once, for event frames, against
// a helper that rebuilds the expected result from the general JSON reader. The authentication
// tests build events from a challenge and a URL, then look at the tags, the time and the error
// texts. Keys with fixed secrets keep ids repeatable where the tests need that, while signatures
// still differ from call to call, so a signed event is made once and reused.
std::string signed_event_json() {
  auto keys = *relay::nostr::Keys::parse(std::string(63, '0') + "5");
  auto event = *relay::nostr::sign_event({1, "hi", {{"t", "x"}}}, keys, 1700000000);
  return relay::nostr::event_to_json_text(event);
}

TEST(ParseRelayMessage, FramesAndResults) {
  // Sign once and derive the expected event from this same text. A second signing would draw new
  // randomness and give another signature, so the comparison with the parsed frame would fail.
  const std::string event = signed_event_json();
  const auto event_value = relay::nostr::event_from_json(*base::json::parse(event));
  // One frame with its expected outcome. When message is set the other two fields are ignored;
  // when it is empty, kind and payload describe the error.
  struct Case {
    std::string frame;
    std::optional<RelayMessage> message;  // else the error below
    Kind kind = Kind::UnexpectedMessage;
    std::string payload = "";  // for UnexpectedMessage; "<frame>" means the frame text itself
  };
  // The rows separate three outcomes. Text that is not a JSON array, or an event the event reader
  // refuses, is a Json error. A missing or wrongly typed required item is UnexpectedMessage with
  // the whole frame. Optional items fall back instead: OK reads anything but a true boolean as
  // false, and a text that is not a string as empty. COUNT takes 18446744073709551615, the largest
  // 64-bit value, and refuses one more; it also refuses 1.0, although the event reader accepts
  // that form for a kind. The AUTH text is given its length of 27 (10 + 1 + 16) because a plain C
  // string would end at the zero byte.
  const std::vector<Case> cases = {
      {"[\"EVENT\",\"sub\"," + event + "]", EventMessage{"sub", *event_value}},
      {"[\"EVENT\",\"sub\"," + event + ",\"extra\"]", EventMessage{"sub", *event_value}},
      {R"(["EVENT","sub"])", std::nullopt, Kind::UnexpectedMessage, "<frame>"},
      {R"(["EVENT",1,{}])", std::nullopt, Kind::UnexpectedMessage, "<frame>"},
      {R"(["EVENT","sub",{"id":"x"}])", std::nullopt, Kind::Json},
      {R"(["EVENT","sub","text"])", std::nullopt, Kind::Json},
      {R"(["OK","abc",true,"saved"])", OkMessage{"abc", true, "saved"}},
      {R"(["OK","not-hex-at-all"])", OkMessage{"not-hex-at-all", false, ""}},
      {R"(["OK","e",1,"m"])", OkMessage{"e", false, "m"}},
      {R"(["OK","e","true",5])", OkMessage{"e", false, ""}},
      {R"(["OK","e",false,"blocked: no",{"fifth":1}])", OkMessage{"e", false, "blocked: no"}},
      {R"(["OK",null,true])", std::nullopt, Kind::UnexpectedMessage, "<frame>"},
      {R"(["EOSE","s"])", EoseMessage{"s"}},
      {R"(["EOSE"])", std::nullopt, Kind::UnexpectedMessage, "<frame>"},
      {R"(["CLOSED","s","auth-required: x"])", ClosedMessage{"s", "auth-required: x"}},
      {R"(["CLOSED","s"])", ClosedMessage{"s", ""}},
      {R"(["CLOSED","s",7])", ClosedMessage{"s", ""}},
      {R"(["CLOSED",7])", std::nullopt, Kind::UnexpectedMessage, "<frame>"},
      {R"(["NOTICE","hello"])", NoticeMessage{"hello"}},
      {R"(["NOTICE"])", NoticeMessage{""}},
      {R"(["NOTICE",42])", NoticeMessage{""}},
      {R"(["AUTH","challenge \u0000 with any length"])", AuthMessage{std::string("challenge \0 with any length", 27)}},
      {R"(["AUTH"])", std::nullopt, Kind::UnexpectedMessage, "<frame>"},
      {R"(["COUNT","q",{"count":42}])", CountMessage{"q", 42}},
      {R"(["COUNT","q",{"count":18446744073709551615,"approximate":true}])", CountMessage{"q", 18446744073709551615ull}},
      {R"(["COUNT","q",{"count":18446744073709551616}])", std::nullopt, Kind::UnexpectedMessage, "<frame>"},
      {R"(["COUNT","q",{"count":-1}])", std::nullopt, Kind::UnexpectedMessage, "<frame>"},
      {R"(["COUNT","q",{"count":1.5}])", std::nullopt, Kind::UnexpectedMessage, "<frame>"},
      {R"(["COUNT","q",{"count":1.0}])", std::nullopt, Kind::UnexpectedMessage, "<frame>"},
      {R"(["COUNT","q",{"count":"3"}])", std::nullopt, Kind::UnexpectedMessage, "<frame>"},
      {R"(["COUNT","q",{}])", std::nullopt, Kind::UnexpectedMessage, "<frame>"},
      {R"(["COUNT","q",[3]])", std::nullopt, Kind::UnexpectedMessage, "<frame>"},
      {R"(["COUNT","q"])", std::nullopt, Kind::UnexpectedMessage, "<frame>"},
      {R"([])", std::nullopt, Kind::UnexpectedMessage, "<frame>"},
      {R"( [ 1, "x" ] )", std::nullopt, Kind::UnexpectedMessage, "<frame>"},
      {R"(["event","e"])", std::nullopt, Kind::UnexpectedMessage, "unknown message type: event"},
      {R"(["REQ","s",{}])", std::nullopt, Kind::UnexpectedMessage, "unknown message type: REQ"},
      {R"({"type":"EVENT"})", std::nullopt, Kind::Json},
      {R"("EOSE")", std::nullopt, Kind::Json},
      {R"(["EOSE","s"] x)", std::nullopt, Kind::Json},
      {R"(["EOSE","s")", std::nullopt, Kind::Json},
      {"", std::nullopt, Kind::Json},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    auto got = parse_relay_message(c.frame);
    if (c.message) {
      // The assertion leaves the test on failure, so the dereference below does not touch a result
      // that holds an error.
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_TRUE(*got == *c.message);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), c.kind);
    // UnexpectedMessage payloads are compared exactly, with the marker swapped for the row's own
    // frame. Json payloads carry the reader's wording, so they need only be non-empty.
    if (c.kind == Kind::UnexpectedMessage)
      EXPECT_EQ(got.error().payload(), c.payload == "<frame>" ? c.frame : c.payload);
    else
      EXPECT_FALSE(got.error().payload().empty());
  }
}

// An EVENT frame as the document reader and the strict event reader define it: the result
// parse_relay_message must give, whichever way it reads the frame.
std::expected<RelayMessage, WsClientError> event_frame_by_definition(const std::string& frame) {
  // The whole text is parsed before anything is looked at, so a fault after a complete event, such
  // as a trailing x, is a Json error and wins over every later check.
  auto parsed = base::json::parse(frame);
  if (!parsed) return std::unexpected(WsClientError::json(parsed.error().message));
  const auto* items = parsed->if_array();
  if (items == nullptr) return std::unexpected(WsClientError::json("expected a JSON array"));
  // An empty array has no first item to read, so it takes the same path as a first item that is
  // not a string: the whole frame comes back as the payload.
  const std::string* type = items->empty() ? nullptr : (*items)[0].if_string();
  if (type == nullptr) return std::unexpected(WsClientError::unexpected_message(frame));
  // The helper knows just EVENT, so it is a valid reference only for frames that do not carry
  // another known type. Replacing or deleting one byte of EVENT cannot spell EOSE, OK, CLOSED,
  // NOTICE, AUTH or COUNT, which keeps the generated frames within that limit.
  if (*type != "EVENT") return std::unexpected(WsClientError::unexpected_message("unknown message type: " + *type));
  const std::string* sub = items->size() > 1 ? (*items)[1].if_string() : nullptr;
  // The subscription id and the item count are checked before the event is read, so a frame with a
  // numeric id reports UnexpectedMessage even if its event is broken too. Items after the third
  // are not looked at.
  if (sub == nullptr || items->size() < 3) return std::unexpected(WsClientError::unexpected_message(frame));
  auto event = relay::nostr::event_from_json((*items)[2]);
  // A refused event becomes a Json error with the event reader's own message, so the direct reader
  // has to arrive at the same text.
  if (!event) return std::unexpected(WsClientError::json(event.error().message()));
  return EventMessage{*sub, std::move(*event)};
}

// EVENT frames take a direct reader that gives up on any shape but the plain one; every frame,
// plain, odd or broken, must read exactly as the general reader reads it.
TEST(ParseRelayMessage, EventFramesReadAsTheGeneralReaderReadsThem) {
  auto keys = *relay::nostr::Keys::parse(std::string(63, '0') + "7");
  // The content mixes a quote, control characters, and two-byte and four-byte UTF-8, so reading it
  // back exercises escapes as well as raw bytes. The tags include an empty one and an empty value
  // in the middle.
  relay::nostr::EventTemplate t{9, "line \"one\"\n\ttwo \u00e9 \U0001F600 end", {{"h", "c0ffee"}, {"p", std::string(64, 'a')}, {}, {"e", "x", "", "root"}}};
  auto event = *relay::nostr::sign_event(t, keys, 1700000000);
  const std::string plain = relay::nostr::event_to_json_text(event);
  const std::string id = event.id_hex(), pk = event.pubkey.to_hex(), sig = event.sig_hex();
  // The signature is reused under other times, kinds and contents that it does not match. That is
  // fine here because reading an event checks the shape of its members and not the signature.
  const std::string tail = R"(,"tags":[["h","c0ffee"]],"content":"x","sig":")" + sig + "\"}";
  // Leaves the object open after kind, so a frame can slip in a repeated or unknown member before
  // the closing tail. Numbers are passed as text to keep forms such as -0, 1e3 and
  // 18446744073709551616 exactly as written.
  auto head = [&](std::string created, std::string kind) {
    return R"({"id":")" + id + R"(","pubkey":")" + pk + R"(","created_at":)" + created + R"(,"kind":)" + kind;
  };
  std::vector<std::string> frames = {
      "[\"EVENT\",\"sub\"," + plain + "]",
      " [ \"EVENT\" , \"s\\u0075b\" , " + plain + " ] ",
      "[\"EVENT\",\"sub\"," + plain + ",\"extra\"]",
      "[\"EVENT\",\"sub\"," + plain + ",{}]",
      "[\"EVENT\",\"sub\"," + plain + "] x",
      "[\"EVENT\",\"sub\"," + plain,
      "[\"EVENT\",\"sub\"]",
      "[\"EVENT\",1," + plain + "]",
      "[\"EV\\u0045NT\",\"sub\"," + plain + "]",
      "[\"EVENT\",\"sub\"," + head("1", "1") + tail + "]",
      "[\"EVENT\",\"sub\"," + head("-0", "1") + tail + "]",
      "[\"EVENT\",\"sub\"," + head("-1", "1") + tail + "]",
      "[\"EVENT\",\"sub\"," + head("1e3", "1") + tail + "]",
      "[\"EVENT\",\"sub\"," + head("1.0", "1") + tail + "]",
      "[\"EVENT\",\"sub\"," + head("18446744073709551615", "65535") + tail + "]",
      "[\"EVENT\",\"sub\"," + head("18446744073709551616", "1") + tail + "]",
      "[\"EVENT\",\"sub\"," + head("1", "65536") + tail + "]",
      "[\"EVENT\",\"sub\"," + head("1", "\"1\"") + tail + "]",
      "[\"EVENT\",\"sub\"," + head("1", "1") + R"(,"kind":2)" + tail + "]",
      "[\"EVENT\",\"sub\"," + head("1", "1") + R"(,"other":{"a":[1,null,true]})" + tail + "]",
      "[\"EVENT\",\"sub\"," + head("1", "1") + R"(,"tags":[["h",1]],"content":"x","sig":")" + sig + "\"}]",
      "[\"EVENT\",\"sub\"," + head("1", "1") + R"(,"tags":[["h",["x"]]],"content":"x","sig":")" + sig + "\"}]",
      "[\"EVENT\",\"sub\"," + head("1", "1") + R"(,"tags":["h"],"content":"x","sig":")" + sig + "\"}]",
      "[\"EVENT\",\"sub\"," + head("1", "1") + R"(,"tags":{},"content":"x","sig":")" + sig + "\"}]",
      "[\"EVENT\",\"sub\"," + head("1", "1") + R"(,"tags":[],"content":7,"sig":")" + sig + "\"}]",
      "[\"EVENT\",\"sub\"," + head("1", "1") + R"(,"tags":[],"content":"x"})" + "]",
      "[\"EVENT\",\"sub\"," + head("1", "1") + R"(,"tags":[],"content":"x","sig":")" + sig.substr(2) + "\"}]",
      "[\"EVENT\",\"sub\",{\"id\":\"" + std::string(64, 'A') + R"(","pubkey":")" + pk +
          R"(","created_at":1,"kind":1)" + tail + "]",
      "[\"EVENT\",\"sub\",{\"id\":\"" + id + "\\u0030\"" + R"(,"pubkey":")" + pk + R"(","created_at":1,"kind":1)" + tail + "]",
      "[\"EVENT\",\"sub\",{\"i\\u0064\":\"" + id + R"(","pubkey":")" + pk + R"(","created_at":1,"kind":1)" + tail + "]",
      "[\"EVENT\",\"sub\",[]]",
      "[\"EVENT\",\"sub\",\"text\"]",
      "[\"EVENT\",\"sub\",{}]",
      "[\"EVENT\",\"sub\",{\"content\":\"\xff\"}]",
  };
  // Every single-byte change of the plain frame, with bytes that change JSON's structure.
  const std::string base = frames[0];
  for (std::size_t i = 0; i < base.size(); ++i) {
    // Fifteen replacement bytes plus one deletion give 16 frames for each byte of the plain frame.
    // Some replacements equal the byte they replace or land harmlessly inside the content, so part
    // of these frames still read as events.
    for (char c : std::string("\"\\,:[]{}0-.eA \x01")) {
      std::string changed = base;
      changed[i] = c;
      frames.push_back(std::move(changed));
    }
    // Deleting a byte reaches faults a replacement cannot, such as an id of 63 digits or a missing
    // comma with everything after it moved up.
    frames.push_back(base.substr(0, i) + base.substr(i + 1));
  }
  std::size_t events = 0;
  for (const auto& frame : frames) {
    SCOPED_TRACE(frame);
    auto got = parse_relay_message(frame);
    auto want = event_frame_by_definition(frame);
    // When the two disagree, exactly one holds an error. If got has a value the error is in want,
    // otherwise in got, so the message picks the side that can be read.
    ASSERT_EQ(got.has_value(), want.has_value()) << (got ? want.error().message() : got.error().message());
    if (got) {
      EXPECT_TRUE(*got == *want);
      ++events;
    } else {
      // Whole errors are compared, not just their kinds, so the direct reader may not report a
      // broken frame in its own way.
      EXPECT_EQ(got.error(), want.error());
    }
  }
  // The plain frames did read as events (the comparison is not between two failures only).
  EXPECT_GT(events, 5u);
  // Compares with the event as it was signed, without the helper in between. This catches a
  // mistake that both readers share, which the loop above would take for agreement.
  auto first = parse_relay_message(frames[0]);
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first == RelayMessage(EventMessage{"sub", event}));
}

TEST(WsClientErrorText, DisplayAndDebugForms) {
  struct Case {
    WsClientError error;
    std::string display;
    std::string debug;
  };
  // The display form inserts the payload as it is, while the debug form quotes and escapes it: bad
  // "x" becomes Json("bad \"x\""). Kinds without a payload print their bare name, with no
  // parentheses.
  const std::vector<Case> cases = {
      {WsClientError::web_socket("reset"), "WebSocket error: reset", "WebSocket(\"reset\")"},
      {WsClientError::json("bad \"x\""), "JSON error: bad \"x\"", "Json(\"bad \\\"x\\\"\")"},
      {WsClientError::event_builder("e"), "Nostr event builder error: e", "EventBuilder(\"e\")"},
      {WsClientError::url("Unsupported scheme"), "URL parse error: Unsupported scheme", "Url(\"Unsupported scheme\")"},
      {WsClientError::timeout(), "Timeout waiting for relay message", "Timeout"},
      {WsClientError::connection_closed(), "Connection closed unexpectedly", "ConnectionClosed"},
      {WsClientError::unexpected_message("[]"), "Unexpected relay message: []", "UnexpectedMessage(\"[]\")"},
      {WsClientError::auth_failed("no"), "Authentication failed: no", "AuthFailed(\"no\")"},
      {WsClientError::event_rejected("dup"), "Event rejected by relay: dup", "EventRejected(\"dup\")"},
      {WsClientError::no_auth_challenge(), "No AUTH challenge received from relay", "NoAuthChallenge"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
  // WebSocket and Json carry their payload on as the cause; the others have none.
  EXPECT_EQ(WsClientError::web_socket("reset").to_error().report(), "WebSocket error: reset\n\nCaused by:\n    reset");
  // A null cause is the expected value for an error with no payload, so callers that walk the
  // causes have to allow for it.
  EXPECT_EQ(WsClientError::timeout().to_error().cause(), nullptr);
}

TEST(BuildAuthEvent, SignedKind22242WithChallengeRelayAndExtraTagLast) {
  auto keys = relay::nostr::Keys::generate();
  relay::nostr::Tag extra{"auth", std::string(64, 'a'), "kind=9", std::string(128, 'b')};
  // The event takes its time from the clock during the call. Bounding it by a reading before and
  // one after lets the test pass when the second changes in between.
  auto before = relay::nostr::unix_now();
  auto with_extra = build_auth_event("chal", "wss://Relay.Example.com", keys, &extra);
  ASSERT_TRUE(with_extra) << with_extra.error().message();
  EXPECT_EQ(with_extra->kind, 22242);
  EXPECT_EQ(with_extra->content, "");
  EXPECT_GE(with_extra->created_at, before);
  EXPECT_LE(with_extra->created_at, relay::nostr::unix_now());
  EXPECT_EQ(with_extra->pubkey, keys.public_key());
  // The order matters as well as the content: challenge, relay, then the caller's tag. The relay
  // value shows the host lower-cased from Relay.Example.com.
  EXPECT_EQ(with_extra->tags,
            (relay::nostr::Tags{{"challenge", "chal"}, {"relay", "wss://relay.example.com"}, extra}));
  // The tags are part of the text that is hashed into the id, so the extra tag has to be in place
  // before signing; adding it afterwards would leave the id and signature covering a different
  // event.
  EXPECT_TRUE(relay::mirel_core::verify_event(*with_extra));

  // Without the extra argument just the challenge and relay tags remain; no empty tag takes its
  // place.
  auto without = build_auth_event("chal", "wss://relay.example.com", keys);
  ASSERT_TRUE(without);
  EXPECT_EQ(without->tags.size(), 2u);
}

TEST(BuildAuthEvent, RelayTagKeepsAFinalSlashOnlyWhenTheUrlHadOne) {
  auto keys = relay::nostr::Keys::generate();
  // The tag is the normalised URL, except that no slash is added to a bare host. Scheme and host
  // become lower case, and port 443 disappears because it is the default for wss, while 8080
  // stays. In /a/./b/../c the single dot vanishes and the double dot removes b, leaving /a/c.
  // Doubled slashes and an empty query are kept.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"wss://relay.example.com", "wss://relay.example.com"},
      {"wss://relay.example.com/", "wss://relay.example.com/"},
      {"WSS://Relay.Example.com:443", "wss://relay.example.com"},
      {"ws://relay.example.com:8080/path//", "ws://relay.example.com:8080/path//"},
      {"ws://relay.example.com:8080/path//?", "ws://relay.example.com:8080/path//?"},
      {"wss://relay.example.com/a/b", "wss://relay.example.com/a/b"},
      {"wss://relay.example.com/a/./b/../c", "wss://relay.example.com/a/c"},
  };
  for (const auto& [url, tag] : cases) {
    auto event = build_auth_event("c", url, keys);
    ASSERT_TRUE(event) << url;
    // Index 1 relies on the challenge tag coming first.
    EXPECT_EQ(event->tags[1], (relay::nostr::Tag{"relay", tag})) << url;
  }
}

TEST(BuildAuthEvent, UrlErrorsInOrder) {
  auto keys = relay::nostr::Keys::generate();
  // The separator count is checked before the URL is parsed: the first row would parse, and the
  // second has no valid scheme, yet both report the repeated separator. The https and http rows
  // parse but are refused for their scheme. A bare host has no scheme at all, and port 99999 is
  // above the limit of 65535.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"wss://relay.example.com/?next=wss://other", "URL parse error: Multiple scheme separators"},
      {"not a url://x://", "URL parse error: Multiple scheme separators"},
      {"https://relay.example.com", "URL parse error: Unsupported scheme"},
      {"http://relay.example.com", "URL parse error: Unsupported scheme"},
      {"relay.example.com", "URL parse error: relative URL without a base"},
      {"wss://relay.example.com:99999", "URL parse error: invalid port number"},
  };
  for (const auto& [url, message] : cases) {
    auto event = build_auth_event("c", url, keys);
    ASSERT_FALSE(event) << url;
    EXPECT_EQ(event.error().kind(), Kind::Url);
    EXPECT_EQ(event.error().message(), message) << url;
  }
}

}  // namespace
