/*
 * Turns relay text frames into typed messages and builds the signed event that answers an
 * authentication challenge. parse_relay_message first tries read_event_frame, which runs the
 * tokenizer with an EventFrameHandler that fills an EventMessage as tokens arrive. If that gives
 * nothing, the frame is read again from its start into a JSON document and sorted by its first
 * element. A refusal by the first reader is therefore no error in itself; errors come from the
 * second reading. build_auth_event shares no state with the parsing.
 */
#include "relay/mirel_ws_client/message.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include "base/encode/encode.hpp"
#include "base/json/json.hpp"
#include "relay/nostr/relay_url.hpp"

namespace relay::mirel_ws_client {

namespace {

using base::json::Value;

// Null stands both for a missing element and for one that is not a string, so callers need no size
// check of their own.
const std::string* string_at(const base::json::Array& items, std::size_t i) {
  return i < items.size() ? items[i].if_string() : nullptr;
}

// The direct reader of the frame a busy relay sends most: ["EVENT", "<subscription>", {event}]
// with the event's seven members once each, straight into an Event without a document in
// between. It follows the shape strictly and gives up on anything else (another type, extra
// elements or members, a repeated member, a number that is not a plain non-negative integer, a
// malformed hex member, any syntax error); the general reader then decides, so the two agree on
// every frame. Boost.JSON's tokenizer with the general reader's options does the syntax, escapes
// and UTF-8 checks.
class EventFrameHandler {
 public:
  // Boost.JSON's basic_parser requires these four limits of its handler. The largest size_t leaves
  // sizes unrestricted here.
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  EventMessage message;
  // A well-formed end is not enough: ["EVENT","s"] closes without a syntax error, but with
  // element_ at 2 and seen_ at 0.
  bool complete() const { return seen_ == kAll && element_ == 3 && depth_ == 0; }

  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }

  bool on_array_begin(boost::json::error_code& ec) {
    if (depth_ == 0) return enter(1);
    if (depth_ == 2 && member_ == Member::Tags) return enter(3);
    if (depth_ == 3) {
      // The new tag is added when its array opens, so an empty tag [] is kept as an empty entry,
      // and on_string can append to tags.back().
      message.event.tags.emplace_back();
      return enter(4);
    }
    return give_up(ec);
  }
  bool on_array_end(std::size_t, boost::json::error_code&) {
    --depth_;
    // Closing one tag takes the depth from 4 to 3 and records nothing; closing the whole list
    // takes it from 3 to 2 and marks Tags as seen, even when the list is empty.
    if (depth_ == 2) done(Member::Tags);
    return true;
  }
  bool on_object_begin(boost::json::error_code& ec) {
    if (depth_ == 1 && element_ == 2) return enter(2);
    return give_up(ec);
  }
  bool on_object_end(std::size_t, boost::json::error_code& ec) {
    --depth_;
    // A missing member shows up only here, once the object ends.
    if (seen_ != kAll) return give_up(ec);
    ++element_;
    return true;
  }

  bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    buffer_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code& ec) {
    const std::string_view key = piece(s);
    member_ = key == "id"           ? Member::Id
              : key == "pubkey"     ? Member::Pubkey
              : key == "created_at" ? Member::CreatedAt
              : key == "kind"       ? Member::Kind
              : key == "tags"       ? Member::Tags
              : key == "content"    ? Member::Content
              : key == "sig"        ? Member::Sig
                                    : Member::None;
    // key may be a view into buffer_, so the buffer is cleared only after the comparisons. Left
    // uncleared, its text would run into the next string.
    buffer_.clear();
    // A member's bit is set when its value ends, so it is already set when the same key comes a
    // second time.
    if (member_ == Member::None || (seen_ & bit(member_))) return give_up(ec);
    return true;
  }

  bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    buffer_.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::json::error_code& ec) {
    const std::string_view text = piece(s);
    bool ok = true;
    if (depth_ == 1) {
      if (element_ == 0) ok = text == "EVENT";
      else if (element_ == 1) message.subscription_id.assign(text);
      else ok = false;
      // Counts the finished elements of the outer array: "EVENT" takes it to 1 and the
      // subscription to 2, the one position where on_object_begin accepts the event.
      ++element_;
    } else if (depth_ == 4) {
      message.event.tags.back().emplace_back(text);
    } else if (depth_ == 2) {
      switch (member_) {
        case Member::Id: ok = hex_into(text, message.event.id); break;
        case Member::Pubkey: {
          nostr::Bytes32 key{};
          ok = hex_into(text, key);
          message.event.pubkey = nostr::PublicKey(key);
          break;
        }
        case Member::Sig: ok = hex_into(text, message.event.sig); break;
        case Member::Content: message.event.content.assign(text); break;
        default: ok = false;
      }
      done(member_);
    } else {
      ok = false;
    }
    buffer_.clear();
    return ok ? true : give_up(ec);
  }

  bool on_number_part(boost::json::string_view, boost::json::error_code&) { return true; }
  // Boost.JSON reports a non-negative integer here if it fits in int64 and through on_uint64 if it
  // is larger, so both lead to integer().
  bool on_int64(std::int64_t v, boost::json::string_view, boost::json::error_code& ec) {
    return v < 0 ? give_up(ec) : integer(static_cast<std::uint64_t>(v), ec);
  }
  bool on_uint64(std::uint64_t v, boost::json::string_view, boost::json::error_code& ec) { return integer(v, ec); }
  // Numbers written as 1.0 or 1e3 arrive here and are left to the general reader.
  bool on_double(double, boost::json::string_view, boost::json::error_code& ec) { return give_up(ec); }
  bool on_bool(bool, boost::json::error_code& ec) { return give_up(ec); }
  bool on_null(boost::json::error_code& ec) { return give_up(ec); }
  // Part of the handler interface; read_event_frame leaves comments switched off, as they are by
  // default in Boost.JSON.
  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

 private:
  enum class Member { None, Id, Pubkey, CreatedAt, Kind, Tags, Content, Sig };
  static unsigned bit(Member m) { return 1u << static_cast<unsigned>(m); }
  // Id is 1 and Sig is 7, so their bits run from 2 to 128 and add up to 254, which is 0xFE. Bit 0
  // belongs to None and stays out. A new member needs its bit added here.
  static constexpr unsigned kAll = 0xFE;  // the seven members

  bool enter(int depth) {
    depth_ = depth;
    return true;
  }
  void done(Member m) { seen_ |= bit(m); }
  // Boost.JSON expects a handler that returns false to have set ec. The code chosen does not reach
  // callers, since read_event_frame turns any error into nullopt.
  static bool give_up(boost::json::error_code& ec) {
    ec = boost::json::error::syntax;
    return false;
  }
  // The whole text of a string or key that may have come in parts.
  std::string_view piece(boost::json::string_view last) {
    // Text that came whole is returned as the tokenizer's own view, without a copy. Otherwise the
    // view is into buffer_ and holds only until the caller clears it.
    if (buffer_.empty()) return {last.data(), last.size()};
    buffer_.append(last.data(), last.size());
    return buffer_;
  }
  bool integer(std::uint64_t v, boost::json::error_code& ec) {
    if (depth_ != 2) return give_up(ec);
    // The bound on kind is tested before the cast, because 65536 would wrap to 0 in 16 bits.
    if (member_ == Member::CreatedAt) message.event.created_at = v;
    else if (member_ == Member::Kind && v <= 65535) message.event.kind = static_cast<std::uint16_t>(v);
    else return give_up(ec);
    done(member_);
    return true;
  }
  // Lower-case hexadecimal of exactly the array's size, as the general reader demands.
  template <std::size_t N>
  static bool hex_into(std::string_view text, std::array<std::uint8_t, N>& out) {
    if (text.size() != 2 * N) return false;
    auto digit = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;
    };
    for (std::size_t i = 0; i < N; ++i) {
      const int hi = digit(text[2 * i]), lo = digit(text[2 * i + 1]);
      if (hi < 0 || lo < 0) return false;
      // For "4f", hi is 4 and lo is 15, giving 4 * 16 + 15 = 79. A bad digit further on leaves out
      // partly written, which does no harm because the message is then dropped.
      out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return true;
  }

  // 0 is outside the frame, 1 in the outer array, 2 in the event object, 3 in its tags list and 4
  // in a single tag. The callbacks use it to tell what a token belongs to.
  int depth_ = 0;
  int element_ = 0;  // of the outer array
  Member member_ = Member::None;
  unsigned seen_ = 0;
  std::string buffer_;
};

std::optional<EventMessage> read_event_frame(std::string_view frame) {
  boost::json::parse_options options;
  // The nesting limit is the general reader's default, so both readers stop at the same depth.
  options.max_depth = base::json::ParseOptions{}.max_depth;
  boost::json::basic_parser<EventFrameHandler> parser(options);
  boost::json::error_code ec;
  // false says that no more input follows, so a frame cut short is an error instead of a pause.
  // write_some can stop before the end, hence the comparison of used with the frame size: text
  // after the closing bracket means nullopt.
  const std::size_t used = parser.write_some(false, frame.data(), frame.size(), ec);
  if (ec || used != frame.size() || !parser.done() || !parser.handler().complete()) return std::nullopt;
  return std::move(parser.handler().message);
}

}  // namespace

std::expected<RelayMessage, WsClientError> parse_relay_message(std::string_view frame) {
  if (auto event = read_event_frame(frame)) return std::move(*event);
  auto parsed = base::json::parse(frame);
  if (!parsed) return std::unexpected(WsClientError::json(parsed.error().message));
  const auto* items = parsed->if_array();
  if (items == nullptr) return std::unexpected(WsClientError::json("expected a JSON array"));
  // Used for an array of the wrong shape; the error carries the whole frame. Bad JSON, a text that
  // is no array and a malformed event give Json errors instead.
  auto frame_error = [&] { return std::unexpected(WsClientError::unexpected_message(std::string(frame))); };
  const std::string* type = string_at(*items, 0);
  if (type == nullptr) return frame_error();
  const std::string* first = string_at(*items, 1);

  if (*type == "EVENT") {
    if (first == nullptr || items->size() < 3) return frame_error();
    auto event = nostr::event_from_json((*items)[2]);
    if (!event) return std::unexpected(WsClientError::json(event.error().message()));
    return EventMessage{*first, std::move(*event)};
  }
  if (*type == "OK") {
    if (first == nullptr) return frame_error();
    // A missing or non-boolean third element counts as not accepted, and a missing message becomes
    // an empty string; only the event id is required.
    const bool* accepted = items->size() > 2 ? (*items)[2].if_bool() : nullptr;
    const std::string* message = string_at(*items, 3);
    return OkMessage{*first, accepted != nullptr && *accepted, message ? *message : std::string()};
  }
  if (*type == "EOSE") {
    if (first == nullptr) return frame_error();
    return EoseMessage{*first};
  }
  if (*type == "CLOSED") {
    if (first == nullptr) return frame_error();
    const std::string* message = string_at(*items, 2);
    return ClosedMessage{*first, message ? *message : std::string()};
  }
  // NOTICE has no required element: without a string it yields an empty text.
  if (*type == "NOTICE") return NoticeMessage{first ? *first : std::string()};
  if (*type == "AUTH") {
    if (first == nullptr) return frame_error();
    return AuthMessage{*first};
  }
  if (*type == "COUNT") {
    if (first == nullptr || items->size() < 3) return frame_error();
    const Value* count = (*items)[2].find("count");
    // Only a plain integer: "1.0" or "1e3" are not integers as written.
    const auto* number = count ? count->if_number() : nullptr;
    // number is also null when count is missing or is not a number, so this one test covers those
    // cases as well as fractions.
    if (number == nullptr || !number->is_integer()) return frame_error();
    auto value = number->as_uint();
    if (!value) return frame_error();
    return CountMessage{*first, *value};
  }
  return std::unexpected(WsClientError::unexpected_message("unknown message type: " + *type));
}

std::expected<nostr::Event, WsClientError> build_auth_event(std::string_view challenge, std::string_view relay_url,
                                                            const nostr::Keys& keys, const nostr::Tag* extra_tag) {
  auto url = nostr::RelayUrl::parse(relay_url);
  if (!url) return std::unexpected(WsClientError::url(url.error().message()));
  std::string relay = url->href();
  // If relay_url was written without a final slash, slashes at the end of the parsed form are
  // removed, so the signed tag follows the caller's spelling. If it was written with one, the
  // parsed form stays as it is.
  if (!relay_url.ends_with('/'))
    while (relay.ends_with('/')) relay.pop_back();

  nostr::EventTemplate tmpl;
  tmpl.kind = 22242;
  tmpl.tags.push_back({"challenge", std::string(challenge)});
  tmpl.tags.push_back({"relay", std::move(relay)});
  // The optional tag is copied in before signing, since an event's signature covers its tags.
  if (extra_tag != nullptr) tmpl.tags.push_back(*extra_tag);
  auto event = nostr::sign_event(std::move(tmpl), keys);
  if (!event) return std::unexpected(WsClientError::event_builder(event.error().message()));
  return std::move(*event);
}

}  // namespace relay::mirel_ws_client
