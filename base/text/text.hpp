#pragma once
// Unicode helpers over UTF-8 byte strings.

#include <cstddef>
#include <string>
#include <string_view>

namespace base::text {

// True when `bytes` is well-formed UTF-8 (no surrogates, no overlong forms, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Byte offset of the first ill-formed sequence, or npos when the whole text is valid.
std::size_t utf8_error_offset(std::string_view bytes);

// Valid UTF-8 with every maximal ill-formed subpart replaced by U+FFFD (the WHATWG decoder rule).
std::string from_utf8_lossy(std::string_view bytes);

// Unicode White_Space trimmed from the ends (the text must be valid UTF-8; invalid bytes stop trimming).
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
bool is_unicode_whitespace(char32_t c);

// The longest prefix of at most `max_bytes` bytes that ends on a character boundary.
std::string_view truncate_bytes(std::string_view text, std::size_t max_bytes);
// The prefix made of the first `max_chars` code points (the whole text when it has fewer).
std::string_view truncate_chars(std::string_view text, std::size_t max_chars);

// Number of code points (valid UTF-8 expected; each ill-formed byte counts as one).
std::size_t char_count(std::string_view text);
// Number of UTF-16 code units the text takes (code points above U+FFFF count twice).
std::size_t utf16_length(std::string_view text);

// ASCII-only case folding: other bytes compare as they are.
bool iequals_ascii(std::string_view a, std::string_view b);
std::string to_lower_ascii(std::string_view text);
std::string to_upper_ascii(std::string_view text);

// Appends the UTF-8 form of `c` (a scalar value; surrogates and values above U+10FFFF become U+FFFD).
void append_utf8(std::string& out, char32_t c);

}  // namespace base::text
