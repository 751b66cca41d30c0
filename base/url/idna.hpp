#pragma once
// International domain names: WHATWG's domain to ASCII.

#include <string>
#include <string_view>

#include "base/error/error.hpp"

namespace base::url {

// A host's domain (UTF-8, percent-decoded) in ASCII, as WHATWG's URL parser makes it: UTS #46
// processing, non-transitional, with CheckBidi and CheckJoiners but neither CheckHyphens, the
// STD3 rules nor DNS length limits, then Punycode for labels that are not ASCII. ASCII labels that
// do not begin with "xn--" are only lower-cased. Fails with "invalid international domain name"
// (libidn2's reason beneath it), and when the result is empty.
Result<std::string> domain_to_ascii(std::string_view domain);

}  // namespace base::url
