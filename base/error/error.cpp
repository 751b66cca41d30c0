/*
 * Builds errors from system codes and renders an error with its chain of causes. Both chain() and
 * report() follow cause() from the outermost error inward until it returns null.
 */
#include "base/error/error.hpp"

#include <fmt/format.h>

#include <cerrno>

namespace base {

Error Error::from_code(std::error_code code) {
  // Only the generic and system categories carry errno-style numbers, so only they get the "(os
  // error N)" suffix.
  Error e(code.category() == std::generic_category() || code.category() == std::system_category()
              ? fmt::format("{} (os error {})", code.message(), code.value())
              : code.message());
  e.code_ = code;
  return e;
}

Error Error::from_errno(int err) { return from_code(std::error_code(err, std::generic_category())); }

std::vector<std::string> Error::chain() const {
  std::vector<std::string> out;
  for (const Error* e = this; e != nullptr; e = e->cause()) out.push_back(e->message_);
  return out;
}

namespace {
// Copies text line by line, indenting every line but the first, whose prefix the caller has
// already written.
void append_indented(std::string& out, std::string_view text, std::string_view indent_rest) {
  std::size_t start = 0;
  bool first = true;
  while (true) {
    std::size_t nl = text.find('\n', start);
    if (!first) {
      out += '\n';
      out += indent_rest;
    }
    out.append(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
    first = false;
  }
}
}  // namespace

std::string Error::report() const {
  std::string out = message_;
  std::vector<const Error*> causes;
  for (const Error* e = cause(); e != nullptr; e = e->cause()) causes.push_back(e);
  if (causes.empty()) return out;
  out += "\n\nCaused by:";
  // A single cause is printed without a number; several are numbered from 0, the outermost first.
  if (causes.size() == 1) {
    out += "\n    ";
    append_indented(out, causes[0]->message_, "    ");
    return out;
  }
  for (std::size_t i = 0; i < causes.size(); ++i) {
    // The number is right-aligned to five columns and followed by ": ", which matches the
    // seven-space indent of continuation lines.
    out += fmt::format("\n{:>5}: ", i);
    append_indented(out, causes[i]->message_, "       ");
  }
  return out;
}

}  // namespace base
