/*
 * Checks the text encodings, digests, key derivation and random helpers against published vectors
 * and hand-made edge cases. Encoders are tested in both directions where they have a decoder, and
 * decoders are also fed malformed text, which must give an error and not a best guess. Bech32
 * vectors come from a file outside the source, and that test is skipped when no directory is
 * configured. The streaming SHA-256 is compared with the one-shot function over several chunk
 * sizes.
 */
#include "base/encode/encode.hpp"
#include "base/encode/sha256_stream.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

using namespace base::encode;

std::string str(const Bytes& b) { return std::string(as_text(b)); }

TEST(HexTest, RoundTripAndStrictness) {
  // The explicit length of 4 is needed because the data starts with a zero byte, at which a plain
  // C string would end.
  EXPECT_EQ(hex_encode(as_bytes(std::string("\x00\x01\xAB\xff", 4))), "0001abff");
  EXPECT_EQ(str(hex_decode("0001ABff").value()), std::string("\x00\x01\xAB\xff", 4));
  EXPECT_EQ(hex_decode("").value().size(), 0u);
  // Covers odd lengths, letters that are not hex digits, a 0x prefix, spaces at either end and a
  // sign, some of which common number parsers would let through.
  for (std::string_view bad : {"0", "abc", "zz", "0x00", " 00", "00 ", "+0"}) EXPECT_FALSE(hex_decode(bad)) << bad;
  EXPECT_TRUE((hex_decode_array<2>("beef")));
  // The array form wants an exact length: eight digits make four bytes, which do not fit the two
  // asked for.
  EXPECT_FALSE((hex_decode_array<2>("beefbeef")));
}

// RFC 4648 section 10.
TEST(Base64Test, Rfc4648Vectors) {
  const std::pair<std::string_view, std::string_view> vectors[] = {
      {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, encoded] : vectors) {
    EXPECT_EQ(base64_encode(as_bytes(plain)), encoded);
    auto decoded = base64_decode(encoded);
    ASSERT_TRUE(decoded) << encoded;
    EXPECT_EQ(str(*decoded), plain);
    // For text without padding find returns npos, and substr then keeps the whole string.
    std::string unpadded(encoded.substr(0, encoded.find('=')));
    EXPECT_EQ(base64url_encode(as_bytes(plain)), unpadded);
    EXPECT_EQ(base64url_encode(as_bytes(plain), true), encoded);
    EXPECT_EQ(str(base64url_decode(unpadded).value()), plain);
    // By default the URL decoder takes both padded and unpadded text, unlike base64_decode.
    EXPECT_EQ(str(base64url_decode(encoded).value()), plain);
  }
}

TEST(Base64Test, StrictDecodingRefusesNonCanonicalText) {
  const std::string_view bad[] = {
      "Zg",        // missing padding
      "Zg=",       // short padding
      "Zg===",     // too much padding
      "Zh==",      // trailing bits not zero
      "Zm9=",      // trailing bits not zero
      "Z===",      // a single sextet is never a byte
      "Zm9vY",     // same, unpadded
      "Zm 9v",     // white space
      "Zm9v\n",
      "Zm-v",      // URL alphabet in standard base64
      "Zm9v=Zm9",  // padding in the middle
      "=Zm9",
      "====",
  };
  for (auto text : bad) EXPECT_FALSE(base64_decode(text)) << text;
  // The URL alphabet mirrors it, with padding as an option.
  EXPECT_EQ(str(base64url_decode("-_8").value()), "\xfb\xff");
  EXPECT_FALSE(base64url_decode("+/8="));
  EXPECT_FALSE(base64url_decode("-_8=", Padding::kNone));
  EXPECT_FALSE(base64url_decode("-_8", Padding::kRequired));
  EXPECT_TRUE(base64url_decode("-_8=", Padding::kRequired));
  // Three symbols carry 18 bits for two bytes, so the last two must be zero. The 8 is 60, or
  // 111100, and passes; the 9 is 61, or 111101, and does not.
  EXPECT_FALSE(base64url_decode("-_9"));  // trailing bits
}

// Turns each \xNN of the vector file into one byte and copies other characters as they are, so
// \x20 becomes a space. The i += 3 and the loop's own step together pass the four characters.
std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s.substr(i, 2) == "\\x" && i + 3 < s.size() + 1) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 2, 2)), nullptr, 16));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

TEST(Bech32Test, PublishedVectors) {
  if (std::string_view(VRELL_VECTORS_DIR).empty()) GTEST_SKIP() << "published vectors not found beside the tree";
  const std::filesystem::path path = std::filesystem::path(VRELL_VECTORS_DIR) / "bech32-bip173.txt";
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  int valid = 0, invalid = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    // A line is a kind, a space and the text. For invalid entries the text ends at the next space
    // and the remainder is ignored, so a space within the text has to be written as an escape.
    const auto space = line.find(' ');
    const std::string kind = line.substr(0, space);
    std::string rest = line.substr(space + 1);
    if (kind == "valid") {
      auto decoded = bech32_decode(rest);
      ASSERT_TRUE(decoded) << rest << ": " << decoded.error().message();
      // Encoding gives the lower-case form back.
      std::string lower = rest;
      // The cast to unsigned char matters because tolower is undefined for negative values other
      // than EOF.
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      EXPECT_EQ(bech32_encode(decoded->hrp, decoded->data).value(), lower);
      ++valid;
    } else {
      const std::string text = unescape(rest.substr(0, rest.find(' ')));
      EXPECT_FALSE(bech32_decode(text)) << line;
      ++invalid;
    }
  }
  // Keeps an empty or misread file from passing: at least six vectors of each kind must have been
  // checked.
  EXPECT_GT(valid, 5);
  EXPECT_GT(invalid, 5);
}

TEST(Bech32Test, LengthLimitIsAParameter) {
  // 80 bytes become 128 five-bit symbols; with the 8-letter prefix, the separator and 6 checksum
  // symbols that makes 143 characters, beyond the default limit of 90.
  Bytes payload(80, 0x5a);
  EXPECT_FALSE(bech32_encode_bytes("nprofile", payload));
  auto long_text = bech32_encode_bytes("nprofile", payload, 5000);
  ASSERT_TRUE(long_text);
  EXPECT_GT(long_text->size(), 90u);
  EXPECT_FALSE(bech32_decode(*long_text));
  auto back = bech32_decode_bytes(*long_text, 5000);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->hrp, "nprofile");
  EXPECT_EQ(back->bytes, payload);
}

TEST(Bech32Test, BitConversion) {
  // 0xff -> 11111 111(00): padding on the way out, refused without it.
  EXPECT_EQ(convert_bits(Bytes{0xff}, 8, 5, true).value(), (Bytes{31, 28}));
  EXPECT_FALSE(convert_bits(Bytes{0xff}, 8, 5, false));
  // 31 and 28 are 11111 11100: the first eight bits give 0xff and the two left over are zero, so
  // they count as padding.
  EXPECT_EQ(convert_bits(Bytes{31, 28}, 5, 8, false).value(), (Bytes{0xff}));
  EXPECT_FALSE(convert_bits(Bytes{31, 29}, 5, 8, false));  // non-zero padding bits
  // Padding is allowed here, so the refusal can only come from the value: five bits reach no
  // further than 31.
  EXPECT_FALSE(convert_bits(Bytes{32}, 5, 8, true));       // not a 5-bit value
  // A known key: the npub of NIP-19's example.
  auto pub = hex_decode("3bf0c63fcb93463407af97a5e5ee64fa883d107ef9e558472c4eb9aaaefa459d").value();
  EXPECT_EQ(bech32_encode_bytes("npub", pub).value(), "npub180cvv07tjdrrgpa0j7j7tmnyl2yr6yr7l8j4s3evf6u64th6gkwsyjh6w6");
  auto back = bech32_decode_bytes("npub180cvv07tjdrrgpa0j7j7tmnyl2yr6yr7l8j4s3evf6u64th6gkwsyjh6w6").value();
  EXPECT_EQ(back.bytes, pub);
}

TEST(DigestTest, KnownAnswers) {
  EXPECT_EQ(hex_encode(sha1(as_bytes("abc"))), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(hex_encode(sha256(std::string_view(""))),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex_encode(sha256(std::string_view("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231 test cases 1 and 2.
  const Bytes key1(20, 0x0b);
  EXPECT_EQ(hex_encode(hmac_sha256(key1, as_bytes("Hi There"))),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(hex_encode(hmac_sha256(as_bytes("Jefe"), as_bytes("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(DigestTest, HkdfRfc5869) {
  const Bytes ikm(22, 0x0b);
  const Bytes salt = hex_decode("000102030405060708090a0b0c").value();
  const Bytes info = hex_decode("f0f1f2f3f4f5f6f7f8f9").value();
  // 42 bytes need two SHA-256 blocks, 32 from the first and 10 from the second, so both chaining
  // and truncation are covered.
  EXPECT_EQ(hex_encode(hkdf_sha256(ikm, salt, info, 42).value()),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // Test case 3: empty salt and info.
  EXPECT_EQ(hex_encode(hkdf_sha256(ikm, {}, {}, 42).value()),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
  // HKDF numbers its blocks with a single byte, which caps the output at 255 * 32 = 8160 bytes;
  // this asks for 8161.
  EXPECT_FALSE(hkdf_sha256(ikm, salt, info, 255 * 32 + 1));
}

TEST(RandomTest, BytesDifferAndWipeClears) {
  auto a = random_bytes(32), b = random_bytes(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  std::string secret = "nsec-material";
  secure_wipe(secret);
  // Wiping a string also empties it, whereas the pointer form below keeps the size and leaves four
  // zero bytes.
  EXPECT_TRUE(secret.empty());
  char buf[4] = {'a', 'b', 'c', 'd'};
  secure_wipe(buf, sizeof buf);
  EXPECT_EQ(std::string(buf, 4), std::string(4, '\0'));
}

}  // namespace

TEST(Sha256Stream, AnyChunkingGivesTheOneShotDigest) {
  std::string text;
  // The pattern repeats every 251 bytes, which does not line up with the 64-byte hash block, so
  // swapped or repeated blocks would change the digest.
  for (int i = 0; i < 5000; ++i) text.push_back(static_cast<char>(i * 131 % 251));
  // SHA-256 works on 64-byte blocks: 63 leaves a partial block to carry over, 64 fits exactly,
  // 4096 spans many blocks and the last step passes everything at once.
  for (std::size_t step : {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{4096}, text.size()}) {
    base::encode::Sha256Stream stream;
    // The last piece may be shorter, as substr stops at the end: with a step of 4096 the second
    // update gets 904 bytes.
    for (std::size_t at = 0; at < text.size(); at += step) stream.update(std::string_view(text).substr(at, step));
    EXPECT_EQ(stream.finish(), base::encode::sha256(std::string_view(text))) << step;
  }
  // Finishing without a single update must give the digest of empty input.
  base::encode::Sha256Stream empty;
  EXPECT_EQ(hex_encode(empty.finish()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}
