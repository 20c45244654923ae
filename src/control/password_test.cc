#include "control/password.h"

#include <gtest/gtest.h>

#include <string>

namespace control {
namespace {

Secret secret(std::string text) { return std::move(Secret::take(text).value()); }

// The reference implementation's Argon2id vector: "password", salt "somesalt", t=2, 64 MiB, p=1.
constexpr const char* kReference =
    "$argon2id$v=19$m=65536,t=2,p=1$c29tZXNhbHQ$CTFhFdXPJO1aFaMaO6Mm5c8y7cJHAph8ArZWb2GRPPc";

TEST(Password, VerifiesAgainstStoredHashes) {
  const struct {
    std::string hash, password;
    bool ok;
  } cases[] = {
      {kReference, "password", true},
      {kReference, "Password", false},
      {kReference, "password ", false},
      {kReference, "", false},
      // One character of the hash changed, the hash cut short, not a hash at all.
      {"$argon2id$v=19$m=65536,t=2,p=1$c29tZXNhbHQ$DTFhFdXPJO1aFaMaO6Mm5c8y7cJHAph8ArZWb2GRPPc",
       "password", false},
      {"$argon2id$v=19$m=65536,t=2,p=1$c29tZXNhbHQ$CTFhFdXPJO1aFaMaO6Mm5c8y7cJHAph8ArZWb2GRPP",
       "password", false},
      {"", "password", false},
      {"password", "password", false},
      {std::string(200, 'x'), "password", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verifyPassword(c.hash, secret(c.password)), c.ok) << c.hash << " / " << c.password;
  }
}

TEST(Password, HashesWithFreshSaltsAndTellsWhenToRehash) {
  auto a = hashPassword(secret("correct horse"), kPasswordLimitsTest);
  auto b = hashPassword(secret("correct horse"), kPasswordLimitsTest);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->rfind("$argon2id$v=19$", 0), 0u) << *a;
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(verifyPassword(*a, secret("correct horse")));
  EXPECT_FALSE(verifyPassword(*a, secret("correct horsf")));

  EXPECT_FALSE(passwordNeedsRehash(*a, kPasswordLimitsTest));
  EXPECT_TRUE(passwordNeedsRehash(*a, kPasswordLimits));
  // The reference vector was made with the limits of stored hashes (2 passes, 64 MiB).
  EXPECT_FALSE(passwordNeedsRehash(kReference, kPasswordLimits));
  EXPECT_TRUE(passwordNeedsRehash("", kPasswordLimits));
  EXPECT_TRUE(passwordNeedsRehash("$2y$10$notargon", kPasswordLimits));

  auto stored = hashPassword(secret("x"));
  ASSERT_TRUE(stored);
  EXPECT_FALSE(passwordNeedsRehash(*stored));

  EXPECT_FALSE(hashPassword(secret(""), kPasswordLimitsTest));
}

TEST(Password, NewPasswordsHaveEightCharacters) {
  const struct {
    std::string password;
    bool ok;
  } cases[] = {
      {"", false}, {"1234567", false}, {"12345678", true},
      {"äöüäöüä", false},  // seven characters in fourteen bytes
      {"äöüäöüäö", true},
  };
  for (const auto& c : cases) EXPECT_EQ(acceptablePassword(secret(c.password)).ok(), c.ok) << c.password;
}

TEST(Password, SecretWipesWhatItTakes) {
  std::string text = "hunter2";
  auto s = Secret::take(text);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->view(), "hunter2");
  EXPECT_TRUE(text.empty());

  std::string tooLong(Secret::kMaxSecret + 1, 'a');
  EXPECT_FALSE(Secret::take(tooLong));
  EXPECT_TRUE(tooLong.empty());

  Secret typed;
  for (char c : std::string("abc")) EXPECT_TRUE(typed.push(c));
  typed.pop();
  typed.pop();
  typed.pop();
  typed.pop();  // one backspace more than there is
  EXPECT_TRUE(typed.push('z'));
  EXPECT_EQ(typed.view(), "z");
  for (std::size_t i = 1; i < Secret::kMaxSecret; ++i) ASSERT_TRUE(typed.push('a'));
  EXPECT_FALSE(typed.push('a'));

  Secret moved = std::move(typed);
  EXPECT_EQ(moved.size(), Secret::kMaxSecret);
}

}  // namespace
}  // namespace control
