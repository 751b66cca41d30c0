// Domain to ASCII over libidn2. libidn2 applies IDNA2008's own rules to a label after its UTS #46
// processing (code points IDNA2008 disallows, such as emoji, and its context rules); WHATWG takes
// UTS #46 alone. Where only those rules refuse a label, transitional processing, which skips them,
// gives the same answer as long as the label holds none of the four code points the two modes
// treat apart (ß, ς, ZWNJ, ZWJ). Labels go to libidn2 one at a time, so that an ASCII label is
// never held to its DNS length limit.

#include "base/url/idna.hpp"

#include <idn2.h>

#include <cstdint>

namespace base::url {

namespace {

bool is_ascii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

std::string lowered(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) out += lower(c);
  return out;
}

bool begins_xn(std::string_view label) {
  return label.size() >= 4 && lower(label[0]) == 'x' && lower(label[1]) == 'n' && label[2] == '-' && label[3] == '-';
}

// ß, ς, ZWNJ and ZWJ: valid in non-transitional processing, mapped away in transitional.
bool has_deviation(std::string_view label) {
  for (std::string_view deviation : {"\xC3\x9F", "\xCF\x82", "\xE2\x80\x8C", "\xE2\x80\x8D"})
    if (label.find(deviation) != std::string_view::npos) return true;
  return false;
}

// Refusals of IDNA2008's own rules, which UTS #46 does not make.
bool idna2008_only(int rc) {
  return rc == IDN2_DISALLOWED || rc == IDN2_CONTEXTO || rc == IDN2_CONTEXTO_NO_RULE || rc == IDN2_UNASSIGNED;
}

struct Lookup {
  int rc = IDN2_OK;
  std::string ascii;
};

Lookup lookup(const std::string& label, int flags) {
  std::uint8_t* out = nullptr;
  Lookup result;
  result.rc = ::idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(label.c_str()), &out, flags);
  if (result.rc == IDN2_OK) {
    result.ascii = reinterpret_cast<const char*>(out);
    ::idn2_free(out);
  }
  return result;
}

Error refusal(int rc) { return Error("invalid international domain name", Error(::idn2_strerror(rc))); }

Result<std::string> label_to_ascii(std::string_view label) {
  if (is_ascii(label) && !begins_xn(label)) return lowered(label);
  // libidn2 reads a C string: a NUL would cut the label short.
  if (label.find('\0') != std::string_view::npos) return fail("invalid domain character");
  const std::string text(label);
  // An "xn--" label is decoded and checked as its Unicode form would be (the round trip).
  Lookup result = lookup(text, IDN2_NONTRANSITIONAL);
  if (idna2008_only(result.rc)) {
    if (is_ascii(label)) {
      result = lookup(text, IDN2_NONTRANSITIONAL | IDN2_NO_ALABEL_ROUNDTRIP);
    } else if (!has_deviation(label)) {
      result = lookup(text, IDN2_TRANSITIONAL | IDN2_NO_ALABEL_ROUNDTRIP);
    }
  }
  if (result.rc != IDN2_OK) return std::unexpected(refusal(result.rc));
  // One label gives one: a code point that maps to a full stop is not allowed in a label.
  if (result.ascii.find('.') != std::string::npos) return std::unexpected(refusal(IDN2_DISALLOWED));
  return lowered(result.ascii);
}

}  // namespace

Result<std::string> domain_to_ascii(std::string_view domain) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    // Full stops: U+002E and the three that UTS #46 maps to it (ideographic, full-width, half-width).
    std::size_t end = std::string_view::npos;
    std::size_t width = 0;
    for (std::string_view stop : {".", "\xE3\x80\x82", "\xEF\xBC\x8E", "\xEF\xBD\xA1"}) {
      if (const auto at = domain.find(stop, start); at < end) {
        end = at;
        width = stop.size();
      }
    }
    auto label = label_to_ascii(domain.substr(start, end == std::string_view::npos ? end : end - start));
    if (!label) return std::unexpected(std::move(label.error()));
    out += *label;
    if (end == std::string_view::npos) break;
    out += '.';
    start = end + width;
  }
  if (out.empty()) return fail("invalid international domain name");
  return out;
}

}  // namespace base::url
