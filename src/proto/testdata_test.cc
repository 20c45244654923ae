// Envelopes made from public Ed25519 test data (Project Wycheproof, C2SP CCTV): OpenEnvelope
// must accept exactly the signatures that the control side's verifier accepts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "proto/proto.h"
#include "proto/test_json.h"

namespace proto {
namespace {

using testjson::Value;

std::filesystem::path testdataDir() {
  const char* env = std::getenv("TESTDATA_DIR");
  if (env != nullptr && *env != '\0') return std::filesystem::path(env) / "ed25519";
  const auto shared =
      std::filesystem::path(TOVA_REPO_ROOT) / ".." / "shared" / "testdata" / "ed25519";
  if (std::filesystem::is_directory(shared)) return shared;
  return std::filesystem::path(TOVA_REPO_ROOT) / "tests" / "data" / "testdata" / "ed25519";
}

Value load(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  Value v;
  EXPECT_TRUE(testjson::Parser(text.str()).parse(v)) << file;
  return v;
}

std::string hex(const std::string& h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  }
  return out;
}

// Opens an envelope carrying sig over msg. The messages are not commands, so a signature that
// verifies ends in "auftrag unlesbar" (or, for a message that happens to read, in a Command).
bool verifies(const std::string& pub, const std::string& msg, const std::string& sig) {
  base::Result<Command> got = OpenEnvelope(pub, WriteEnvelope(Envelope{msg, sig}));
  if (got.ok() || got.error().text().starts_with("auftrag unlesbar: ")) return true;
  const std::string want =
      sig.size() == 64 ? "signatur stimmt nicht" : "signatur fehlt oder hat falsche länge";
  EXPECT_EQ(got.error().text(), want);
  return false;
}

TEST(Ed25519TestData, Wycheproof) {
  const Value doc = load(testdataDir() / "wycheproof" / "ed25519_test.json");
  std::size_t count = 0;
  for (const Value& group : doc["testGroups"].array) {
    const std::string pub = hex(group["publicKey"]["pk"].text);
    for (const Value& t : group["tests"].array) {
      ++count;
      SCOPED_TRACE("tcId " + t["tcId"].text + ": " + t["comment"].text);
      EXPECT_EQ(verifies(pub, hex(t["msg"].text), hex(t["sig"].text)), t["result"].text == "valid");
    }
  }
  EXPECT_GT(count, 0u);
}

// The control side's verifier checks [S]B = R + [k]A without the cofactor, hashes the key and
// R as given, compares R by its encoding, and decodes non-canonical key encodings. So it
// refuses a low-order residue, a non-canonical R, and a k computed over re-encoded points --
// except where the key has low order and the hash happens to give the same multiple of it:
// those cases, worked out with an independent implementation of these rules, verify.
const std::set<std::string> kLowOrderKeyReencodedKAccepted = {
    "35", "166", "167", "188", "255", "308", "311", "314", "838", "904"};

TEST(Ed25519TestData, CCTV) {
  const Value doc = load(testdataDir() / "cctv" / "ed25519vectors.json");
  ASSERT_GT(doc.array.size(), 0u);
  for (const Value& v : doc.array) {
    bool accept = true;
    std::string flags;
    for (const Value& f : v["flags"].array) {
      flags += f.text + " ";
      if (f.text == "low_order_residue" || f.text == "non_canonical_R" || f.text == "reencoded_k") {
        accept = false;
      }
    }
    if (kLowOrderKeyReencodedKAccepted.count(v["number"].text) != 0) accept = true;
    SCOPED_TRACE("number " + v["number"].text + ": " + flags);
    EXPECT_EQ(verifies(hex(v["key"].text), v["msg"].text, hex(v["sig"].text)), accept);
  }
}

}  // namespace
}  // namespace proto
