#include "base/url/url.hpp"

#include <boost/url/ipv6_address.hpp>

#include <array>
#include <charconv>
#include <cstdint>

#include "base/text/text.hpp"
#include "base/url/idna.hpp"

namespace base::url {
namespace {

constexpr std::string_view kHex = "0123456789ABCDEF";

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The WHATWG percent-encode sets, each a superset of the C0 control set (C0 controls and bytes
// above '~').
enum class Set { kC0, kFragment, kQuery, kSpecialQuery, kPath, kUserinfo };

bool in_set(unsigned char c, Set set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case Set::kC0:
      return false;
    case Set::kFragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case Set::kQuery:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case Set::kSpecialQuery:
      return in_set(c, Set::kQuery) || c == '\'';
    case Set::kPath:
      return in_set(c, Set::kQuery) || c == '?' || c == '`' || c == '{' || c == '}';
    case Set::kUserinfo:
      return in_set(c, Set::kPath) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' ||
             c == '\\' || c == ']' || c == '^' || c == '|';
  }
  return false;
}

void encode_into(std::string& out, std::string_view in, Set set) {
  for (char ch : in) {
    const auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
}

std::string encode(std::string_view in, Set set) {
  std::string out;
  encode_into(out, in, set);
  return out;
}

bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// --- hosts

std::string serialize_ipv6(const std::array<std::uint8_t, 16>& b) {
  std::array<std::uint16_t, 8> pieces{};
  for (int i = 0; i < 8; ++i) pieces[i] = static_cast<std::uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  // The first longest run of two or more zero pieces is compressed.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && pieces[i] == 0) continue;
    ignore0 = false;
    if (i == best) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[8];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, pieces[i], 16);
    out.append(buf, end);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// One part of a WHATWG IPv4 address: decimal, octal with a leading 0, hex with 0x.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  if (part.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : part) {
    const int d = hex_value(c);
    if (d < 0 || d >= radix || (radix == 10 && !is_digit(c))) return std::nullopt;
    v = v * radix + d;
    if (v > 0xFFFFFFFFFFull) v = 0xFFFFFFFFFFull;  // saturate: far beyond any valid value
  }
  return v;
}

bool ends_in_number(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  const auto dot = host.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  if (last.empty()) return false;
  bool digits = true;
  for (char c : last) digits = digits && is_digit(c);
  return digits || ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  if (parts.size() > 4) return fail("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return fail("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return fail("invalid IPv4 address");
  if (numbers.back() >= (1ull << (8 * (5 - numbers.size())))) return fail("invalid IPv4 address");
  std::uint64_t v = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) v += numbers[i] << (8 * (3 - i));
  return std::to_string(v >> 24 & 255) + '.' + std::to_string(v >> 16 & 255) + '.' + std::to_string(v >> 8 & 255) +
         '.' + std::to_string(v & 255);
}

bool forbidden_host_char(unsigned char c) {
  return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' || c == ':' ||
         c == '<' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
}

bool forbidden_domain_char(unsigned char c) { return forbidden_host_char(c) || c < 0x20 || c == '%' || c == 0x7F; }

Result<std::string> parse_host(std::string_view input, bool special) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']')) return fail("invalid IPv6 address");
    auto addr = boost::urls::parse_ipv6_address(input.substr(1, input.size() - 2));
    if (!addr) return fail("invalid IPv6 address");
    return serialize_ipv6(addr->to_bytes());
  }
  if (!special) {
    for (char c : input)
      if (forbidden_host_char(static_cast<unsigned char>(c))) return fail("invalid domain character");
    return encode(input, Set::kC0);
  }
  const std::string decoded = percent_decode(input);
  if (decoded.empty()) return fail("empty host");
  auto ascii = domain_to_ascii(decoded);
  if (!ascii) return std::unexpected(std::move(ascii.error()));
  const std::string& domain = *ascii;
  for (char c : domain)
    if (forbidden_domain_char(static_cast<unsigned char>(c))) return fail("invalid domain character");
  if (ends_in_number(domain)) return parse_ipv4(domain);
  return domain;
}

// --- paths

bool is_single_dot(std::string_view s) { return s == "." || text::iequals_ascii(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || text::iequals_ascii(s, ".%2e") || text::iequals_ascii(s, "%2e.") ||
         text::iequals_ascii(s, "%2e%2e");
}

// A hierarchical path: segments percent-encoded, dot segments resolved. `input` is what follows the
// authority (or the scheme), so it starts with a separator unless empty.
std::string normalize_path(std::string_view input, bool special) {
  std::vector<std::string> segments;
  if (!input.empty() && (input[0] == '/' || (special && input[0] == '\\'))) input.remove_prefix(1);
  else if (input.empty() && !special) return "";
  while (true) {
    std::size_t end = 0;
    while (end < input.size() && input[end] != '/' && !(special && input[end] == '\\')) ++end;
    const std::string_view segment = input.substr(0, end);
    const bool last = end == input.size();
    if (is_double_dot(segment)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (is_single_dot(segment)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(encode(segment, Set::kPath));
    }
    if (last) break;
    input.remove_prefix(end + 1);
  }
  std::string out;
  for (const auto& s : segments) {
    out += '/';
    out += s;
  }
  return out;
}

Result<std::optional<std::uint16_t>> parse_port(std::string_view text, std::string_view scheme) {
  if (text.empty()) return std::optional<std::uint16_t>{};
  std::uint32_t v = 0;
  for (char c : text) {
    if (!is_digit(c)) return fail("invalid port number");
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    if (v > 65535) return fail("invalid port number");
  }
  const auto port = static_cast<std::uint16_t>(v);
  if (default_port(scheme) == port) return std::optional<std::uint16_t>{};
  return std::optional<std::uint16_t>{port};
}

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) << 4 | hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

Result<Url> Url::parse(std::string_view raw) {
  if (raw.size() > 0xFFFFFFFFull) return fail("URLs more than 4 GB are not supported");
  // Leading and trailing C0 controls and spaces go, and so does every tab and newline.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string cleaned;
  cleaned.reserve(raw.size());
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
  std::string_view in = cleaned;

  Url url;
  std::size_t colon = 0;
  if (in.empty() || !is_alpha(in[0])) return fail("relative URL without a base");
  while (colon < in.size() && (is_alpha(in[colon]) || is_digit(in[colon]) || in[colon] == '+' ||
                               in[colon] == '-' || in[colon] == '.'))
    ++colon;
  if (colon == in.size() || in[colon] != ':') return fail("relative URL without a base");
  for (char c : in.substr(0, colon)) url.scheme_ += lower(c);
  in.remove_prefix(colon + 1);
  const bool special = url.is_special();
  const bool file = url.scheme_ == "file";
  auto is_slash = [special](char c) { return c == '/' || (special && c == '\\'); };

  // Fragment, then query, split off first: neither takes part in the structure before them.
  if (const auto hash = in.find('#'); hash != std::string_view::npos) {
    url.fragment_ = encode(in.substr(hash + 1), Set::kFragment);
    in = in.substr(0, hash);
  }
  if (const auto q = in.find('?'); q != std::string_view::npos) {
    url.query_ = encode(in.substr(q + 1), special ? Set::kSpecialQuery : Set::kQuery);
    in = in.substr(0, q);
  }

  std::optional<std::string_view> authority;
  if (special && !file) {
    while (!in.empty() && is_slash(in[0])) in.remove_prefix(1);
    std::size_t end = 0;
    while (end < in.size() && !is_slash(in[end])) ++end;
    authority = in.substr(0, end);
    in.remove_prefix(end);
  } else if (in.size() >= 2 && is_slash(in[0]) && is_slash(in[1])) {
    in.remove_prefix(2);
    std::size_t end = 0;
    while (end < in.size() && !is_slash(in[end])) ++end;
    authority = in.substr(0, end);
    in.remove_prefix(end);
  }

  if (authority) {
    std::string_view auth = *authority;
    if (const auto at = auth.rfind('@'); at != std::string_view::npos && !file) {
      const std::string_view info = auth.substr(0, at);
      const auto sep = info.find(':');
      url.username_ = encode(info.substr(0, sep), Set::kUserinfo);
      if (sep != std::string_view::npos) url.password_ = encode(info.substr(sep + 1), Set::kUserinfo);
      auth.remove_prefix(at + 1);
    }
    // The port follows the last ':' outside an IPv6 literal.
    std::string_view host_text = auth;
    std::string_view port_text;
    bool has_port = false;
    const auto close = auth.rfind(']');
    const auto last_colon = auth.rfind(':');
    if (last_colon != std::string_view::npos && (close == std::string_view::npos || last_colon > close)) {
      host_text = auth.substr(0, last_colon);
      port_text = auth.substr(last_colon + 1);
      has_port = true;
    }
    if (host_text.empty()) {
      if (special && !file) return fail("empty host");
      if (has_port || url.has_credentials()) return fail("empty host");
      url.has_host_ = true;
    } else {
      auto host = parse_host(host_text, special);
      if (!host) return std::unexpected(std::move(host.error()));
      url.host_ = std::move(*host);
      url.has_host_ = true;
      if (file && url.host_ == "localhost") url.host_.clear();
    }
    if (has_port) {
      if (file && !port_text.empty()) return fail("invalid port number");
      auto port = parse_port(port_text, url.scheme_);
      if (!port) return std::unexpected(std::move(port.error()));
      url.port_ = *port;
    }
  } else if (file) {
    url.has_host_ = true;  // file URLs always serialise an (empty) host
  }

  if (!special && !url.has_host_ && !in.starts_with('/')) {
    url.opaque_path_ = true;
    url.path_ = encode(in, Set::kC0);
  } else {
    url.path_ = normalize_path(in, special);
  }
  return url;
}

bool Url::is_special() const { return is_special_scheme(scheme_); }

std::string Url::hostname() const {
  if (host_.size() >= 2 && host_.front() == '[') return host_.substr(1, host_.size() - 2);
  return host_;
}

std::optional<std::uint16_t> Url::port_or_known_default() const {
  if (port_) return port_;
  return default_port(scheme_);
}

std::string Url::authority() const {
  std::string out = host_;
  if (port_) out += ':' + std::to_string(*port_);
  return out;
}

std::string Url::path_and_query() const {
  std::string out = path_;
  if (query_) out += '?' + *query_;
  return out;
}

Result<Url> Url::join(std::string_view raw) const {
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string ref;
  ref.reserve(raw.size());
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') ref += c;
  const bool special = is_special();
  auto slash = [&](char c) { return c == '/' || (special && c == '\\'); };

  // A scheme of its own makes the reference absolute, except the special-scheme quirk where
  // "http:x" against an http base is a relative path.
  std::size_t colon = 0;
  if (!ref.empty() && is_alpha(ref[0])) {
    while (colon < ref.size() && (is_alpha(ref[colon]) || is_digit(ref[colon]) || ref[colon] == '+' ||
                                  ref[colon] == '-' || ref[colon] == '.'))
      ++colon;
    if (colon < ref.size() && ref[colon] == ':') {
      std::string scheme;
      for (char c : std::string_view(ref).substr(0, colon)) scheme += lower(c);
      if (scheme != scheme_ || !special) return parse(ref);
      ref.erase(0, colon + 1);
      if (!ref.empty() && slash(ref[0]) && ref.size() > 1 && slash(ref[1])) return parse(scheme_ + ":" + ref);
    }
  }
  if (!has_host_) return fail("relative URL without a base");
  std::string prefix = scheme_ + "://";
  if (has_credentials()) prefix += username_ + (password_.empty() ? "" : ":" + password_) + "@";
  prefix += authority();
  if (ref.size() >= 2 && slash(ref[0]) && slash(ref[1])) return parse(scheme_ + ":" + ref);
  if (!ref.empty() && slash(ref[0])) return parse(prefix + ref);
  std::string query = query_ ? "?" + *query_ : "";
  if (ref.empty()) return parse(prefix + path_ + query);
  if (ref[0] == '?') return parse(prefix + path_ + ref);
  if (ref[0] == '#') return parse(prefix + path_ + query + ref);
  std::string dir = path_;
  auto cut = dir.rfind('/');
  dir = cut == std::string::npos ? "/" : dir.substr(0, cut + 1);
  return parse(prefix + dir + ref);
}

std::string Url::href() const {
  std::string out = scheme_ + ':';
  if (has_host_) {
    out += "//";
    if (has_credentials()) {
      out += username_;
      if (!password_.empty()) out += ':' + password_;
      out += '@';
    }
    out += authority();
  } else if (!opaque_path_ && path_.starts_with("//")) {
    out += "/.";  // keeps a path that starts with "//" from reading as an authority
  }
  out += path_and_query();
  if (fragment_) out += '#' + *fragment_;
  return out;
}

std::string Url::origin() const {
  if (scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" || scheme_ == "ftp")
    return scheme_ + "://" + authority();
  return "null";
}

void Url::set_path(std::string_view path) {
  if (opaque_path_) {
    path_ = encode(path, Set::kC0);
    return;
  }
  if (is_special() && !path.empty() && path[0] != '/' && path[0] != '\\') {
    path_ = normalize_path("/" + std::string(path), true);
  } else if (!is_special() && !path.empty() && path[0] != '/') {
    path_ = normalize_path("/" + std::string(path), false);
  } else {
    path_ = normalize_path(path, is_special());
  }
}

void Url::set_query(std::optional<std::string_view> query) {
  if (!query) {
    query_.reset();
    return;
  }
  if (query->starts_with('?')) query->remove_prefix(1);
  query_ = encode(*query, is_special() ? Set::kSpecialQuery : Set::kQuery);
}

void Url::set_fragment(std::optional<std::string_view> fragment) {
  if (!fragment) {
    fragment_.reset();
    return;
  }
  if (fragment->starts_with('#')) fragment->remove_prefix(1);
  fragment_ = encode(*fragment, Set::kFragment);
}

void Url::clear_credentials() {
  username_.clear();
  password_.clear();
}

Result<void> Url::set_scheme(std::string_view scheme) {
  const std::string lowered = text::to_lower_ascii(scheme);
  if (lowered.empty() || !is_alpha(lowered[0])) return fail("invalid scheme");
  for (char c : lowered)
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return fail("invalid scheme");
  if (is_special_scheme(lowered) != is_special() || lowered == "file" || scheme_ == "file")
    return fail("invalid scheme");
  scheme_ = lowered;
  if (port_ && default_port(scheme_) == port_) port_.reset();
  return {};
}

Result<void> Url::set_host(std::string_view host) {
  if (opaque_path_) return fail("invalid domain character");
  auto parsed = parse_host(host, is_special());
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  host_ = std::move(*parsed);
  has_host_ = true;
  return {};
}

void Url::set_port(std::optional<std::uint16_t> port) {
  port_ = port && default_port(scheme_) == port ? std::nullopt : port;
}

QueryPairs Url::query_pairs() const { return query_ ? form_urldecode(*query_) : QueryPairs{}; }

std::optional<std::string> Url::query_param(std::string_view name) const {
  for (auto& [k, v] : query_pairs())
    if (k == name) return v;
  return std::nullopt;
}

void Url::append_query_param(std::string_view name, std::string_view value) {
  std::string pair = form_urlencode(name) + '=' + form_urlencode(value);
  if (!query_ || query_->empty()) query_ = std::move(pair);
  else *query_ += '&' + pair;
}

void Url::remove_query_param(std::string_view name) {
  QueryPairs kept;
  for (auto& p : query_pairs())
    if (p.first != name) kept.push_back(std::move(p));
  set_query_pairs(kept);
}

void Url::set_query_pairs(const QueryPairs& pairs) {
  if (pairs.empty()) query_.reset();
  else query_ = form_urlencode_pairs(pairs);
}

std::string form_urlencode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_alpha(ch) || is_digit(ch) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string form_urlencode_pairs(const QueryPairs& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += form_urlencode(k);
    out += '=';
    out += form_urlencode(v);
  }
  return out;
}

QueryPairs form_urldecode(std::string_view text) {
  QueryPairs out;
  auto decode = [](std::string_view s) {
    std::string plus(s);
    for (auto& c : plus)
      if (c == '+') c = ' ';
    return text::from_utf8_lossy(percent_decode(plus));
  };
  while (!text.empty()) {
    const auto amp = text.find('&');
    const std::string_view piece = text.substr(0, amp);
    if (!piece.empty()) {
      const auto eq = piece.find('=');
      out.emplace_back(decode(piece.substr(0, eq)),
                       eq == std::string_view::npos ? std::string() : decode(piece.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    text.remove_prefix(amp + 1);
  }
  return out;
}

}  // namespace base::url
