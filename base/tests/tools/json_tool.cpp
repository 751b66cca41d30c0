// Reads one JSON text from stdin and writes it back in the form argv[1] names: compact, pretty or
// canonical. Lets tests hold the writers against an independent implementation.

#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "base/json/json.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: json_tool compact|pretty|canonical < input\n");
    return 2;
  }
  std::string_view mode = argv[1];
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  auto value = base::json::parse(input);
  if (!value) {
    std::fprintf(stderr, "%s\n", value.error().message.c_str());
    return 1;
  }
  std::string out;
  if (mode == "compact") {
    out = base::json::write_compact(*value);
  } else if (mode == "pretty") {
    out = base::json::write_pretty(*value);
  } else if (mode == "canonical") {
    out = base::json::write_canonical(*value);
  } else {
    std::fprintf(stderr, "unknown mode %s\n", argv[1]);
    return 2;
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
