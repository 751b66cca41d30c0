// The published BIP-340 vectors: signing rows reproduce their signature from their aux_rand and
// every row's verification result agrees (messages of any length).

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/encode/encode.hpp"
#include "relay/nostr/keys.hpp"

namespace {

using relay::nostr::Keys;
using relay::nostr::PublicKey;
using relay::nostr::SchnorrCheck;

// Reads a comma-separated table of Schnorr test vectors and runs its rows through signing and
// verification. load_rows turns each line into a Row of plain text cells, and the test decodes the
// hex as it needs it. Rows with a secret key are signed again with their given randomness, which
// makes the signature reproducible; each row is then verified against its expected result.
struct Row {
  std::string index, secret, pubkey, aux, message, signature, result, comment;
};

// The vectors write hex in upper case and hex_encode writes lower case. The cast matters because
// tolower is undefined for negative char values.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::vector<Row> load_rows() {
  std::string path = VRELL_VECTORS_DIR;
  path.append("/bip340-test-vectors.csv");
  std::ifstream in(path);
  std::vector<Row> rows;
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    // getline leaves the carriage return of a CRLF file, which would end up in the last cell and
    // make a blank line look filled.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    std::vector<std::string> cells;
    std::stringstream ss(line);
    std::string cell;
    while (std::getline(ss, cell, ',')) cells.push_back(cell);
    // Splitting yields no cell after a final comma, so a row with an empty comment has seven
    // cells. Padding to eight keeps cells[7] in range.
    cells.resize(8);
    rows.push_back({cells[0], cells[1], cells[2], cells[3], cells[4], cells[5], cells[6], cells[7]});
  }
  return rows;
}

TEST(Bip340Vectors, SigningRowsReproduceTheirSignatureAndEveryRowVerifiesAsPublished) {
  auto rows = load_rows();
  ASSERT_GE(rows.size(), 19u) << "vectors not found under " << VRELL_VECTORS_DIR;
  int signed_rows = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE("row " + row.index + " " + row.comment);
    auto message = base::encode::hex_decode(row.message);
    ASSERT_TRUE(message);
    auto signature = base::encode::hex_decode_array<64>(row.signature);
    ASSERT_TRUE(signature);

    if (!row.secret.empty()) {
      auto keys = Keys::parse(row.secret);
      ASSERT_TRUE(keys) << keys.error().message();
      EXPECT_EQ(base::encode::hex_encode(keys->public_key().bytes()), lower(row.pubkey));
      auto aux = base::encode::hex_decode_array<32>(row.aux);
      ASSERT_TRUE(aux);
      auto made = keys->sign_with_aux(*message, *aux);
      ASSERT_TRUE(made);
      EXPECT_EQ(*made, *signature);
      ++signed_rows;
    }

    auto key = base::encode::hex_decode_array<32>(row.pubkey);
    ASSERT_TRUE(key);
    // A bad key and a bad signature both count as FALSE in the table.
    bool valid = relay::nostr::verify_schnorr(PublicKey(*key), *message, *signature) == SchnorrCheck::kValid;
    EXPECT_EQ(valid, row.result == "TRUE");
  }
  // Guards against a run where the secret column is empty and nothing is signed.
  EXPECT_GE(signed_rows, 7);
}

TEST(Bip340Vectors, AKeyOffTheCurveIsReportedAsABadKey) {
  // Row 5 of the vectors: a public key that is not on the curve.
  auto key = PublicKey::from_hex("EEFDEA4CDB677750A420FEE807EACF21EB9898AE79B9768766E4FAA04A2D4A34");
  // from_hex accepts this key, so being on the curve is decided at verification.
  ASSERT_TRUE(key);
  std::array<std::uint8_t, 64> sig{};
  std::array<std::uint8_t, 32> msg{};
  EXPECT_EQ(relay::nostr::verify_schnorr(*key, msg, sig), SchnorrCheck::kBadKey);
}

}  // namespace
