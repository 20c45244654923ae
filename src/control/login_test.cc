#include "control/login.h"

#include <gtest/gtest.h>

#include "control/totp.h"

namespace control {
namespace {

Secret secret(std::string text) { return std::move(Secret::take(text).value()); }

class LoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Operator anna;
    anna.name = "anna";
    anna.displayName = "Anna Beispiel";
    anna.role = Role::kOperator;
    // Made with other limits than those of stored hashes: the first login makes it anew.
    anna.passwordHash = hashPassword(secret("richtig-123"), kPasswordLimitsTest).value();
    ASSERT_TRUE(store_.add(anna));
  }

  std::string codeAt(const std::string& secretText, std::int64_t t) {
    return totpCode(base32Decode(secretText).value(), t);
  }
  LoginOutcome::Kind pw(const std::string& name, const std::string& password,
                        const std::string& address = "10.0.0.1") {
    auto r = auth_.password(name, secret(password), address);
    EXPECT_TRUE(r) << r.error().text();
    return r ? r->kind : LoginOutcome::kRefused;
  }

  MemoryOperatorStore store_;
  LoginLimiter::Clock::time_point steady_{std::chrono::hours(1)};
  LoginLimiter limiter_{LoginLimiter::Policy{}, [this] { return steady_; }};
  std::int64_t now_ = 1'800'000'000;
  Authenticator auth_{store_, limiter_, [this] { return now_; }};
};

TEST_F(LoginTest, FirstLoginEnrolsThenCodesAreUsedOnce) {
  EXPECT_EQ(pw("anna", "richtig-123"), LoginOutcome::kEnrol);
  // The stale hash was made anew with the current limits.
  const std::string hash = (*store_.find("anna"))->passwordHash;
  EXPECT_FALSE(passwordNeedsRehash(hash));
  EXPECT_TRUE(verifyPassword(hash, secret("richtig-123")));

  auto e = auth_.beginEnrolment("anna", "Tova Team");
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(e->uri.rfind("otpauth://totp/Tova%20Team:anna?secret=", 0), 0u) << e->uri;
  EXPECT_NE(e->qrSvg.find("<svg"), std::string::npos);
  // Not in force until confirmed: the password step still asks for enrolment.
  EXPECT_EQ(pw("anna", "richtig-123"), LoginOutcome::kEnrol);
  auto again = auth_.beginEnrolment("anna", "Tova Team");  // a reload of the page
  ASSERT_TRUE(again);
  EXPECT_NE(again->secretText, e->secretText);

  auto wrong = auth_.confirmEnrolment("anna", codeAt(e->secretText, now_), "10.0.0.1");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->kind, LoginOutcome::kRefused);  // the first secret was replaced
  auto in = auth_.confirmEnrolment("anna", codeAt(again->secretText, now_), "10.0.0.1");
  ASSERT_TRUE(in);
  ASSERT_EQ(in->kind, LoginOutcome::kIn);
  ASSERT_EQ(in->recoveryCodes.size(), static_cast<std::size_t>(kRecoveryCodes));
  EXPECT_FALSE(auth_.beginEnrolment("anna", "Tova Team"));  // set up: only reset-2fa undoes it

  const std::string s = again->secretText;
  const struct {
    std::string what;
    std::int64_t advance;
    std::string code;
    LoginOutcome::Kind kind;
  } steps[] = {
      {"the code used to enrol, again", 0, codeAt(s, now_), LoginOutcome::kRefused},
      {"the next step's code", 30, codeAt(s, now_ + 30), LoginOutcome::kIn},
      {"that one again", 0, codeAt(s, now_ + 30), LoginOutcome::kRefused},
      {"a code of two steps later", 0, codeAt(s, now_ + 90), LoginOutcome::kRefused},
      {"a recovery code", 0, in->recoveryCodes[4], LoginOutcome::kIn},
      {"the recovery code again", 0, in->recoveryCodes[4], LoginOutcome::kRefused},
      {"a recovery code typed in upper case", 0, "", LoginOutcome::kIn},
      {"nonsense", 0, "hello", LoginOutcome::kRefused},
  };
  std::string upper = in->recoveryCodes[0];
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const auto& st : steps) {
    now_ += st.advance;
    EXPECT_EQ(pw("anna", "richtig-123"), LoginOutcome::kSecondFactor) << st.what;
    auto r = auth_.secondFactor("anna", st.code.empty() ? upper : st.code, "10.0.0.1");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->kind, st.kind) << st.what;
    if (r->kind == LoginOutcome::kIn) {
      ASSERT_TRUE(r->op);
      EXPECT_EQ(r->op->displayName, "Anna Beispiel");
    }
  }
  EXPECT_EQ((*store_.find("anna"))->recoveryHashes.size(),
            static_cast<std::size_t>(kRecoveryCodes - 2));
}

TEST_F(LoginTest, WrongNamesAndPasswordsLookAlikeAndLockOut) {
  const struct {
    std::string name, password;
  } attempts[] = {{"anna", "falsch"}, {"nobody", "richtig-123"}, {"anna", ""},
                  {"anna", "richtig-1234"}, {"anna", "Richtig-123"}};
  for (const auto& a : attempts) {
    EXPECT_EQ(pw(a.name, a.password, "10.9.9.9"), LoginOutcome::kRefused) << a.name;
  }
  // The second step for a name that never passed the first, or without a second factor.
  for (const std::string name : {"anna", "nobody"}) {
    auto r = auth_.secondFactor(name, "123456", "10.9.9.9");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->kind, LoginOutcome::kRefused);
  }
  // anna has had five failures (four passwords, one code): locked, the right password too.
  auto r = auth_.password("anna", secret("richtig-123"), "10.0.0.2");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, LoginOutcome::kLocked);
  EXPECT_EQ(r->lockedFor, std::chrono::minutes(15));
  EXPECT_FALSE(r->op);
  steady_ += std::chrono::minutes(15);
  EXPECT_EQ(pw("anna", "richtig-123", "10.0.0.2"), LoginOutcome::kEnrol);
}

}  // namespace
}  // namespace control
