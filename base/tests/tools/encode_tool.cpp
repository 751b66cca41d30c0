// Bech32 from the command line, for tests against other implementations:
//   encode_tool encode <hrp> <hex bytes> [max length]   prints the bech32 text
//   encode_tool decode <text> [max length]              prints "<hrp> <hex bytes>"
// A refusal prints "error: <message>" on stderr and exits with 1.
#include <cstdlib>
#include <iostream>
#include <string>

#include "base/encode/encode.hpp"

namespace {

std::size_t max_length(int argc, char** argv, int index) {
  return argc > index ? std::strtoul(argv[index], nullptr, 10) : base::encode::kBech32MaxLength;
}

int refuse(const base::Error& error) {
  std::cerr << "error: " << error.message() << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace base::encode;
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "encode" && argc >= 4) {
    auto bytes = hex_decode(argv[3]);
    if (!bytes) return refuse(bytes.error());
    auto text = bech32_encode_bytes(argv[2], *bytes, max_length(argc, argv, 4));
    if (!text) return refuse(text.error());
    std::cout << *text << "\n";
    return 0;
  }
  if (command == "decode" && argc >= 3) {
    auto decoded = bech32_decode_bytes(argv[2], max_length(argc, argv, 3));
    if (!decoded) return refuse(decoded.error());
    std::cout << decoded->hrp << " " << hex_encode(decoded->bytes) << "\n";
    return 0;
  }
  std::cerr << "usage: encode_tool encode <hrp> <hex> [max] | decode <text> [max]\n";
  return 2;
}
