// Participant labels, quoted message lines and the History and Held records of a room.
#include "bridge/room_gate/history.hpp"

#include <algorithm>

#include "base/text/text.hpp"

namespace bridge::room_gate {

namespace {

using base::json::Value;

const Value* member(const Value& v, std::string_view key) { return v.is_object() ? v.find(key) : nullptr; }

const std::string* text_member(const Value& v, std::string_view key) {
  const Value* m = member(v, key);
  return m ? m->if_string() : nullptr;
}

bool label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// Steps over the inserted text. Without that, replacing "\n" with "\n> " would find its own
// newline again and not end. `from` must not be empty.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

}  // namespace

// The allowed characters exclude spaces, line breaks, "@" and brackets, so an id cannot imitate
// the punctuation of a label.
bool is_label_id(std::string_view text) {
  return !text.empty() && text.size() <= 64 && std::all_of(text.begin(), text.end(), label_char);
}

std::optional<std::string> agent_handle(std::string_view id, std::string_view display) {
  if (!is_label_id(id)) return std::nullopt;
  std::string prefix = "agent@";
  prefix += id;
  prefix += " (@";
  if (!display.starts_with(prefix) || !display.ends_with(")")) return std::nullopt;
  // The prefix ends in "@" and the display in ")", so the display is at least one longer and the
  // subtraction cannot wrap. For id "a1" and "agent@a1 (@bob)" it is 15 - 11 - 1 = 3, giving
  // "bob".
  std::string_view handle = display.substr(prefix.size(), display.size() - prefix.size() - 1);
  if (!is_label_id(handle)) return std::nullopt;
  return std::string(handle);
}

std::string label(std::string_view kind, const Value* id, const Value* display) {
  const std::string* text = id ? id->if_string() : nullptr;
  if (!text || !is_label_id(*text)) return std::string(kind);
  std::string base = std::string(kind) + "@" + *text;
  if (kind == "agent") {
    const std::string* shown = display ? display->if_string() : nullptr;
    if (shown) {
      if (auto handle = agent_handle(*text, *shown)) return base + " (@" + *handle + ")";
    }
  }
  return base;
}

// A missing or unknown kind becomes "Participant". Only a user whose class is "owner" is called
// owner, so id "u7" gives "owner@u7" or "user@u7".
std::string sender_label(const Value& message) {
  static const Value null;
  const Value* sender = member(message, "sender");
  const Value& s = sender ? *sender : null;
  std::string_view kind = "Participant";
  if (const std::string* k = text_member(s, "kind")) {
    if (*k == "user") {
      const std::string* c = text_member(s, "class");
      kind = c && *c == "owner" ? "owner" : "user";
    } else if (*k == "agent") {
      kind = "agent";
    }
  }
  return label(kind, member(s, "id"), member(s, "displayName"));
}

std::string lines(std::string_view text) {
  std::string out(text);
  // Must run before the lone "\r" step, or "a\r\nb" would end up with two line breaks.
  replace_all(out, "\r\n", "\n");
  replace_all(out, "\r", "\n");
  replace_all(out, "\u0085", "\n");
  replace_all(out, "\u2028", "\n");
  replace_all(out, "\u2029", "\n");
  return out;
}

// Counts characters, not bytes. A cut text is one character longer than the limit because of the
// ellipsis.
std::string clipped(std::string_view text, std::size_t limit) {
  if (base::text::char_count(text) <= limit) return std::string(text);
  std::string out(base::text::truncate_chars(text, limit));
  out += "\u2026";
  return out;
}

// The view points into the message, which must outlive it.
std::string_view body_of(const Value& message) {
  const std::string* body = text_member(message, "body");
  return body ? std::string_view(*body) : std::string_view{};
}

std::optional<std::int64_t> seq_of(const Value& message) {
  const Value* seq = member(message, "seq");
  const base::json::Number* n = seq ? seq->if_number() : nullptr;
  if (!n || !n->is_integer()) return std::nullopt;
  return n->as_int();
}

std::string marked(const Value& message, std::size_t limit) {
  std::string body = lines(clipped(body_of(message), limit));
  // Quotes the second and later lines; the first gets its mark from the return below. "a\nb"
  // becomes "> a\n> b", so body text cannot pass for a "From:" line.
  replace_all(body, "\n", "\n> ");
  return "From: " + sender_label(message) + ":\n> " + body;
}

// Messages without an integer seq are ignored, and the first one seen for a seq is kept.
void History::observe(const Value& message) {
  auto seq = seq_of(message);
  if (!seq || lines_.contains(*seq)) return;
  lines_.emplace(*seq, std::make_shared<const std::string>(marked(message, kHistoryLineChars)));
  // Drops the lowest seq, not the earliest seen. With 10 to 25 stored, a late 5 is inserted and
  // removed again.
  if (lines_.size() > kHistoryLines) lines_.erase(lines_.begin());
}

// The map is ordered by seq, so the walk can stop at the first line not below it. The result
// shares ownership of the lines, which stay valid after the history drops them.
Lines History::before(std::int64_t seq) const {
  Lines out;
  for (auto it = lines_.begin(); it != lines_.end() && it->first < seq; ++it) out.push_back(it->second);
  return out;
}

bool Held::push_if_fits(const Value& message) {
  std::string_view body = body_of(message);
  // bytes_ stays within kHeldBytes, so the subtraction cannot wrap. Only body bytes count, not
  // labels.
  if (entries_.size() >= kHeldEntries || body.size() > kHeldBytes - bytes_) return false;
  // A message without a seq is stored as 0 and so sorts ahead of positive ones.
  entries_.push_back(Entry{sender_label(message), seq_of(message).value_or(0), std::string(body)});
  bytes_ += body.size();
  return true;
}

// Makes room by dropping entries in order of arrival and returns how many messages were lost. A
// body over the whole limit counts itself as the one loss and leaves the list untouched; with 256
// small entries, another small message costs one old entry and returns 1.
std::size_t Held::refused(const Value& message) {
  if (body_of(message).size() > kHeldBytes) return 1;
  std::size_t removed = 0;
  while (!push_if_fits(message)) {
    if (entries_.empty()) return removed + 1;  // cannot happen: an empty list takes any fitting body
    // The size must be taken off before the entry holding it is popped.
    bytes_ -= entries_.front().body.size();
    entries_.pop_front();
    ++removed;
  }
  return removed;
}

void Held::render(std::string& out) const {
  std::vector<const Entry*> ordered;
  ordered.reserve(entries_.size());
  for (const Entry& e : entries_) ordered.push_back(&e);
  // Sorts pointers, leaving the eviction order of entries_ alone. Stability keeps equal seqs, such
  // as the zeros of messages without one, in order of arrival.
  std::stable_sort(ordered.begin(), ordered.end(), [](const Entry* a, const Entry* b) { return a->seq < b->seq; });
  out += "Held room messages (" + std::to_string(entries_.size()) +
         ", oldest first; each arrived earlier and was not put to you as a turn):\n";
  std::size_t number = 0;
  for (const Entry* e : ordered) {
    std::string body = lines(e->body);
    // Indents continuation lines so that they stay visibly inside their numbered entry.
    replace_all(body, "\n", "\n    ");
    out += "[" + std::to_string(++number) + "] From: " + e->label + ":\n    " + body + "\n";
  }
  out += "End held room messages.\n";
}

}  // namespace bridge::room_gate
