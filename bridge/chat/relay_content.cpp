// The relay side of a chat turn's content: the message context and media blocks of an incoming
// relay message, and the signed reply published on the relay connection.

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cctype>
#include <limits>

#include "adapters/mirel/media.hpp"
#include "base/async/oneshot.hpp"
#include "base/encode/encode.hpp"
#include "base/json/json.hpp"
#include "bridge/chat/content.hpp"

namespace bridge::chat {

namespace {

namespace asio = boost::asio;
namespace mirel = adapters::mirel;
using base::json::Object;
using base::json::Value;

// The value of the first "name value" entry of an imeta tag that starts with `prefix`.
std::optional<std::string_view> entry(const mirel::nostr::Tag& tag, std::string_view prefix) {
  for (std::size_t i = 1; i < tag.size(); ++i)
    if (std::string_view(tag[i]).starts_with(prefix)) return std::string_view(tag[i]).substr(prefix.size());
  return std::nullopt;
}

// An unsigned decimal with an optional leading "+", with the texts of the usual integer reader.
Result<std::uint64_t> unsigned_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return fail("cannot parse integer from empty string");
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
      return fail("number too large to fit in target type");
    value = value * 10 + digit;
  }
  return value;
}

constexpr std::string_view kOpaqueMime = "application/octet-stream";

bool is_image(const Value& block) {
  const Value* type = block.find("type");
  return type && *type == Value("image");
}

// The image format of `bytes` by its signature: PNG, JPEG, GIF or WebP.
std::optional<std::string_view> image_type(std::string_view bytes) {
  using namespace std::string_view_literals;
  if (bytes.starts_with("\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (bytes.starts_with("\xff\xd8\xff"sv)) return "image/jpeg";
  if (bytes.starts_with("GIF87a"sv) || bytes.starts_with("GIF89a"sv)) return "image/gif";
  if (bytes.size() >= 12 && bytes.starts_with("RIFF"sv) && bytes.substr(8, 4) == "WEBP"sv) return "image/webp";
  return std::nullopt;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string relay_context(const MirelInput& in) {
  Object context{{"source", in.input.external_url(*in.config)},
                 {"author", in.input.author.to_hex()},
                 {"message", base::encode::hex_encode(in.input.event.id)},
                 {"thread", base::encode::hex_encode(in.input.root)}};
  return "message context: " + base::json::write_compact(Value(std::move(context)));
}

asio::awaitable<Result<void>> incoming_relay(const MirelInput& in, Prompt& prompt, const Value& capabilities) {
  prompt.append(text_block(relay_context(in)));
  const std::uint64_t used = prompt.size();
  const std::uint64_t budget = used > kLineBudget ? 0 : kLineBudget - used;
  auto blocks = co_await content::incoming_mirel(in.input, in.adapter, capabilities, budget);
  if (!blocks) co_return std::unexpected(std::move(blocks.error()));
  for (Value& block : *blocks) prompt.append(std::move(block));
  co_return Result<void>{};
}

namespace content {

asio::awaitable<Result<std::vector<Value>>> incoming_mirel(const mirel::relay::Input& input,
                                                           const mirel::MirelAdapter& adapter,
                                                           const Value& capabilities, std::uint64_t budget) {
  std::vector<Value> blocks;
  blocks.push_back(text_block(input.event.content));
  // "[" block "]", and the room kept for the request around the prompt.
  std::uint64_t used = base::json::write_compact(blocks.front()).size() + 2 + kEnvelopeHeadroom;
  if (used >= budget) co_return fail("incoming text exceeds native pipe limit");
  for (const auto& tag : input.event.tags) {
    if (tag.empty() || tag[0] != "imeta") continue;
    auto mime = entry(tag, "m ");
    if (!mime) co_return fail("incoming media lacks MIME");
    auto url = entry(tag, "url ");
    if (!url) co_return fail("incoming media lacks URL");
    auto digest = entry(tag, "x ");
    if (!digest) co_return fail("incoming media lacks hash");
    if (auto allowed = mirel::media::check_mime(*mime); !allowed) co_return fail(allowed.error().message());
    auto block = file_block(*mime, *url, capabilities);
    if (!block) co_return std::unexpected(std::move(block.error()));
    const std::uint64_t cost = base::json::write_compact(*block).size() + 1;
    const std::uint64_t taken = used + cost + 1;
    const std::uint64_t limit = byte_budget(taken > budget ? 0 : budget - taken);
    if (limit == 0) co_return fail("incoming media exceeds native pipe limit");
    if (auto size = entry(tag, "size ")) {
      auto announced = unsigned_decimal(*size);
      if (!announced) co_return std::unexpected(std::move(announced.error()));
      if (*announced > limit) co_return fail("incoming media exceeds native pipe limit");
    }
    std::string address(*url);
    std::string sha(*digest);
    auto downloading = adapter.download_bounded(std::move(address), std::move(sha), limit);
    auto bytes = co_await std::move(downloading);
    if (!bytes) co_return fail(bytes.error().message());
    const std::string actual = base::encode::hex_encode(base::encode::sha256(*bytes));
    if (actual != ascii_lower(*digest)) co_return fail("downloaded media hash mismatch");
    if (auto ok = mirel::media::check_media(bytes->size(), *mime); !ok) co_return fail(ok.error().message());
    std::uint64_t placed = cost;
    if (is_image(*block)) {
      // The agent decodes an image block as the image its bytes are, whatever the tag claims: bytes
      // of none of the image formats go as a file.
      if (auto sniffed = image_type(*bytes)) {
        block->as_object().set("mimeType", std::string(*sniffed));
      } else {
        auto file = file_block(kOpaqueMime, *url, capabilities);
        if (!file) co_return std::unexpected(std::move(file.error()));
        block = std::move(file);
        placed = base::json::write_compact(*block).size() + 1;
      }
    }
    used += placed + embed(*block, *bytes);
    blocks.push_back(std::move(*block));
  }
  if (used >= budget) co_return fail("incoming media exceeds native pipe limit");
  co_return blocks;
}

}  // namespace content

asio::awaitable<Result<void>> publish_relay(TurnOutput output) {
  auto text = completed_text(output.content, true);
  if (!text) co_return std::unexpected(std::move(text.error()));
  MirelInput& in = std::get<MirelInput>(output.input);
  auto event = in.adapter.completed(in.input, std::move(*text));
  if (!event) co_return fail(event.error().message());
  // The reply waits for the relay's answer: a refused or uncertain publication is a failed reply,
  // never one counted as published.
  auto [receipt_tx, receipt_rx] = base::async::oneshot::make<mirel::relay::Outcome>();
  mirel::relay::Publication publication{std::move(receipt_tx), std::move(*event), {}};
  auto sending = in.publications.send(std::move(publication));
  auto sent = co_await std::move(sending);
  if (!sent) co_return fail("Mirel publication writer closed");
  auto receiving = receipt_rx.recv();
  auto outcome = co_await std::move(receiving);
  if (!outcome) co_return fail("Relay disconnected; publication outcome uncertain");
  if (!*outcome) co_return fail(outcome->error().message());
  co_return Result<void>{};
}

}  // namespace bridge::chat
