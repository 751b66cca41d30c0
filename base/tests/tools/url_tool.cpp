// Reads one hex-encoded URL per line on stdin and prints one JSON object per line with the parse
// result: the serialisation and the parts, or the error message. A line "BASE<tab>REF" (both hex)
// resolves REF against BASE instead.
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "base/encode/encode.hpp"
#include "base/url/url.hpp"

namespace {

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", u);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + '"';
}

}  // namespace

int main() {
  for (std::string line; std::getline(std::cin, line);) {
    auto tab = line.find('\t');
    auto bytes = base::encode::hex_decode(line.substr(0, tab));
    std::optional<std::vector<std::uint8_t>> ref;
    if (tab != std::string::npos) {
      auto decoded = base::encode::hex_decode(line.substr(tab + 1));
      if (decoded) ref = std::move(*decoded);
    }
    if (!bytes || (tab != std::string::npos && !ref)) {
      std::cout << "{\"error\":\"bad hex\"}\n";
      continue;
    }
    auto url = base::url::Url::parse(base::encode::as_text(*bytes));
    if (url && ref) url = url->join(base::encode::as_text(*ref));
    if (!url) {
      std::cout << "{\"error\":" << quote(url.error().message()) << "}\n";
      continue;
    }
    std::cout << "{\"href\":" << quote(url->href()) << ",\"scheme\":" << quote(url->scheme())
              << ",\"username\":" << quote(url->username()) << ",\"password\":" << quote(url->password())
              << ",\"host\":" << quote(url->host()) << ",\"port\":"
              << (url->port() ? std::to_string(*url->port()) : "null") << ",\"path\":" << quote(url->path())
              << ",\"query\":" << (url->query() ? quote(*url->query()) : "null")
              << ",\"fragment\":" << (url->fragment() ? quote(*url->fragment()) : "null")
              << ",\"origin\":" << quote(url->origin()) << "}\n";
  }
  return 0;
}
