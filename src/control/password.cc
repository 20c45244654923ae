#include "control/password.h"

#include <sodium.h>

#include <cstdlib>
#include <mutex>
#include <utility>

namespace control {
namespace {

void initSodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Fails only when no random source can be opened; nothing here can go on without one.
    if (sodium_init() < 0) std::abort();
  });
}

}  // namespace

const PasswordLimits kPasswordLimits = {crypto_pwhash_OPSLIMIT_INTERACTIVE,
                                        crypto_pwhash_MEMLIMIT_INTERACTIVE};
const PasswordLimits kPasswordLimitsTest = {crypto_pwhash_OPSLIMIT_MIN, 8192};

Secret::Secret() {
  initSodium();
  // Guarded pages, locked out of swap where the system allows; wiped by sodium_free.
  data_ = static_cast<char*>(sodium_malloc(kMaxSecret));
  if (data_ == nullptr) std::abort();
}

Secret::~Secret() { release(); }

void Secret::release() {
  if (data_ != nullptr) sodium_free(data_);
  data_ = nullptr;
  size_ = 0;
}

Secret::Secret(Secret&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

base::Result<Secret> Secret::take(std::string& text) {
  Secret s;
  const bool fits = text.size() <= kMaxSecret;
  if (fits) {
    for (char c : text) s.push(c);
  }
  sodium_memzero(text.data(), text.size());
  text.clear();
  if (!fits) return base::Error("longer than 1024 bytes");
  return s;
}

bool Secret::push(char c) {
  if (data_ == nullptr || size_ == kMaxSecret) return false;
  data_[size_++] = c;
  return true;
}

void Secret::pop() {
  if (size_ == 0) return;
  data_[--size_] = 0;
}

base::Status acceptablePassword(const Secret& password) {
  std::size_t chars = 0;
  for (char c : password.view()) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++chars;
  }
  if (chars < kMinPasswordChars) return base::Error("a password has at least 8 characters");
  return {};
}

base::Result<std::string> hashPassword(const Secret& password, const PasswordLimits& limits) {
  initSodium();
  if (password.empty()) return base::Error("the password is empty");
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str_alg(out, password.view().data(), password.size(), limits.ops,
                            limits.memBytes, crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return base::Error("hashing the password: out of memory");
  }
  return std::string(out);
}

bool verifyPassword(std::string_view hash, const Secret& password) {
  initSodium();
  // libsodium wants the hash as a C string of at most crypto_pwhash_STRBYTES - 1 characters.
  if (hash.empty() || hash.size() >= crypto_pwhash_STRBYTES) return false;
  char str[crypto_pwhash_STRBYTES] = {};
  hash.copy(str, hash.size());
  return crypto_pwhash_str_verify(str, password.view().data(), password.size()) == 0;
}

bool passwordNeedsRehash(std::string_view hash, const PasswordLimits& limits) {
  initSodium();
  if (hash.empty() || hash.size() >= crypto_pwhash_STRBYTES) return true;
  char str[crypto_pwhash_STRBYTES] = {};
  hash.copy(str, hash.size());
  // 0: made with these limits; 1: other limits; -1: not an Argon2id hash.
  return crypto_pwhash_str_needs_rehash(str, limits.ops, limits.memBytes) != 0;
}

void spendPasswordTime(const Secret& password) {
  // A hash of a password no one types, made once with the limits of stored hashes.
  static const std::string dummy = [] {
    std::string text = "no operator has this password";
    auto s = Secret::take(text);
    auto h = hashPassword(*s);
    return h ? *h : std::string();
  }();
  (void)verifyPassword(dummy, password);
}

}  // namespace control
