#include "control/totp.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace control {
namespace {

std::vector<unsigned char> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The key of the HOTP and TOTP (SHA-1) reference vectors.
const std::vector<unsigned char> kKey = bytes("12345678901234567890");

TEST(Base32, ReferenceVectors) {
  const struct {
    std::string plain, encoded;
  } cases[] = {
      {"", ""},
      {"f", "MY======"},
      {"fo", "MZXQ===="},
      {"foo", "MZXW6==="},
      {"foob", "MZXW6YQ="},
      {"fooba", "MZXW6YTB"},
      {"foobar", "MZXW6YTBOI======"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base32Encode(bytes(c.plain)), c.encoded);
    auto back = base32Decode(c.encoded);
    ASSERT_TRUE(back) << c.encoded << ": " << back.error().text();
    EXPECT_EQ(std::string(back->begin(), back->end()), c.plain);
    // Without padding, as authenticator apps and otpauth URIs write it.
    std::string bare = c.encoded.substr(0, c.encoded.find('='));
    EXPECT_EQ(base32Encode(bytes(c.plain), false), bare);
    auto fromBare = base32Decode(bare);
    ASSERT_TRUE(fromBare) << bare;
    EXPECT_EQ(std::string(fromBare->begin(), fromBare->end()), c.plain);
  }
}

TEST(Base32, TypedFormsAndDamagedText) {
  const struct {
    std::string text;
    bool ok;
    std::string plain;
  } cases[] = {
      {"mzxw6ytboi", true, "foobar"},      // lower case
      {"MZXW 6YTB-OI", true, "foobar"},    // groups
      {"MZXW6YTBOI==", false, ""},         // too little padding
      {"MY=======", false, ""},            // too much
      {"MY==MY==", false, ""},             // text after the padding
      {"M", false, ""},                    // cut off: one character is no byte
      {"MZX", false, ""},
      {"MZXW6Y", false, ""},
      {"MZ", false, ""},                   // bits set beyond the last byte
      {"MZXW1===", false, ""},             // not in the alphabet
      {"MZXW0===", false, ""},
      {"========", false, ""},
  };
  for (const auto& c : cases) {
    auto r = base32Decode(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    if (r && c.ok) {
      EXPECT_EQ(std::string(r->begin(), r->end()), c.plain) << c.text;
    }
  }
}

TEST(Totp, HotpReferenceVectors) {
  const char* expected[] = {"755224", "287082", "359152", "969429", "338314",
                            "254676", "287922", "162583", "399871", "520489"};
  for (std::uint64_t i = 0; i < 10; ++i) EXPECT_EQ(hotp(kKey, i), expected[i]) << i;
}

TEST(Totp, Sha1ReferenceVectors) {
  const struct {
    std::int64_t time;
    std::int64_t step;
    std::string code;
  } cases[] = {
      {59, 0x1, "94287082"},
      {1111111109, 0x23523EC, "07081804"},
      {1111111111, 0x23523ED, "14050471"},
      {1234567890, 0x273EF07, "89005924"},
      {2000000000, 0x3F940AA, "69279037"},
      {20000000000, 0x27BC86AA, "65353130"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(totpStep(c.time), c.step) << c.time;
    EXPECT_EQ(totpCode(kKey, c.time, 8), c.code) << c.time;
    // Six digits are the last six of the eight.
    EXPECT_EQ(totpCode(kKey, c.time), c.code.substr(2)) << c.time;
  }
}

TEST(Totp, VerifyTakesOneStepEitherSideOnceEach) {
  const std::int64_t now = 1111111111;  // in step 0x23523ED, 1 s into it
  const std::int64_t step = totpStep(now);
  const auto code = [&](std::int64_t s) { return hotp(kKey, static_cast<std::uint64_t>(s)); };
  const struct {
    std::string what, code;
    std::int64_t lastUsed;
    std::optional<std::int64_t> matched;
  } cases[] = {
      {"this step", code(step), -1, step},
      {"the step before", code(step - 1), -1, step - 1},
      {"the step after", code(step + 1), -1, step + 1},
      {"two before", code(step - 2), -1, std::nullopt},
      {"two after", code(step + 2), -1, std::nullopt},
      {"this step again", code(step), step, std::nullopt},
      {"an older step after this one was used", code(step - 1), step, std::nullopt},
      {"this step after the one before was used", code(step), step - 1, step},
      {"with a space", code(step).substr(0, 3) + " " + code(step).substr(3), -1, step},
      {"five digits", code(step).substr(1), -1, std::nullopt},
      {"seven digits", code(step) + "0", -1, std::nullopt},
      {"not digits", "12a456", -1, std::nullopt},
      {"empty", "", -1, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verifyTotp(kKey, c.code, now, c.lastUsed), c.matched) << c.what;
  }
}

TEST(Totp, EnrolmentUriAndTypedSecret) {
  EXPECT_EQ(otpauthUri("Tova Team", "anna.b@example", kKey),
            "otpauth://totp/Tova%20Team:anna.b%40example?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"
            "&issuer=Tova%20Team&algorithm=SHA1&digits=6&period=30");
  EXPECT_EQ(groupedSecret(kKey), "GEZD GNBV GY3T QOJQ GEZD GNBV GY3T QOJQ");
  auto back = base32Decode(groupedSecret(kKey));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, kKey);
  const auto a = newTotpSecret();
  EXPECT_EQ(a.size(), kTotpSecretBytes);
  EXPECT_NE(a, newTotpSecret());
}

TEST(RecoveryCodes, ShownOnceStoredHashedMatchedAsTyped) {
  const auto codes = newRecoveryCodes();
  ASSERT_EQ(codes.size(), static_cast<std::size_t>(kRecoveryCodes));
  std::set<std::string> shown;
  std::vector<std::string> hashes;
  // xxxx-xxxx-xxxx-xxxx of Base32's lower-case letters and digits 2-7; the hash 64 hex digits.
  const auto shownForm = [](const std::string& t) {
    if (t.size() != 19) return false;
    for (std::size_t i = 0; i < t.size(); ++i) {
      const char c = t[i];
      if (i % 5 == 4 ? c != '-' : !((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'))) return false;
    }
    return true;
  };
  const auto hexForm = [](const std::string& t) {
    return t.size() == 64 && t.find_first_not_of("0123456789abcdef") == std::string::npos;
  };
  for (const auto& c : codes) {
    EXPECT_TRUE(shownForm(c.shown)) << c.shown;
    EXPECT_TRUE(hexForm(c.hash)) << c.hash;
    EXPECT_EQ(c.hash.find(c.shown), std::string::npos);
    shown.insert(c.shown);
    hashes.push_back(c.hash);
  }
  EXPECT_EQ(shown.size(), codes.size());

  std::string upper = codes[3].shown;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string bare = codes[7].shown;
  std::erase(bare, '-');
  std::string wrong = codes[0].shown;
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  const struct {
    std::string typed;
    std::optional<std::size_t> index;
  } cases[] = {
      {codes[0].shown, 0},
      {upper, 3},
      {bare, 7},
      {" " + codes[9].shown + " ", 9},
      {wrong, std::nullopt},
      {codes[0].shown.substr(0, 14), std::nullopt},
      {"", std::nullopt},
      {"0000-0000-0000-0000", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(matchRecoveryCode(hashes, c.typed), c.index) << c.typed;
  EXPECT_EQ(recoveryCodeHash(""), "");
}

}  // namespace
}  // namespace control
