// Operators' passwords: Argon2id hashes in libsodium's string form, and the buffer that holds a
// password while it is needed.
//
// The limits are libsodium's "interactive" ones (2 passes over 64 MiB): about a tenth of a second
// per login on one core. The "moderate" ones (3 passes, 256 MiB) cost about 0.7 s and 256 MiB per
// login in progress; a server that many people log in to at once, and that anyone can send wrong
// passwords to, would be made to run out of memory by a burst of logins long before a guesser
// gains from the extra cost. 64 MiB is above the 19 MiB usually recommended for Argon2id; the
// rate limiter of the logins does the rest.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace control {

// A password or other secret text in memory of its own, wiped when it goes: never copied, and
// never in a std::string whose old buffers the allocator keeps. At most kMaxSecret bytes.
class Secret {
 public:
  static constexpr std::size_t kMaxSecret = 1024;

  Secret();
  ~Secret();
  Secret(Secret&& other) noexcept;
  Secret& operator=(Secret&& other) noexcept;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;

  // Takes the text and wipes the string it came in. Longer than kMaxSecret: an error, and the
  // string is wiped all the same.
  static base::Result<Secret> take(std::string& text);
  // Appends one byte; false when the secret is full.
  bool push(char c);
  // Removes the last byte (a backspace); nothing when empty.
  void pop();

  std::string_view view() const { return {data_, size_}; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  void release();
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

struct PasswordLimits {
  unsigned long long ops;
  std::size_t memBytes;
};
// What new hashes are made with; a stored hash made with other limits needs a rehash.
extern const PasswordLimits kPasswordLimits;
// libsodium's smallest limits: for tests that hash many passwords, never for stored ones.
extern const PasswordLimits kPasswordLimitsTest;

// A new password has at least kMinPasswordChars characters (of UTF-8 text). No rules of
// character classes: length is what makes a password hard to guess.
inline constexpr std::size_t kMinPasswordChars = 8;
base::Status acceptablePassword(const Secret& password);

// The Argon2id hash of the password with a fresh random salt, as
// "$argon2id$v=19$m=65536,t=2,p=1$<salt>$<hash>". An empty password is refused.
base::Result<std::string> hashPassword(const Secret& password,
                                       const PasswordLimits& limits = kPasswordLimits);

// True when the password is the one the hash was made of. A hash that is not one (empty,
// damaged) never matches. The comparison takes the same time wherever the first difference is.
bool verifyPassword(std::string_view hash, const Secret& password);

// True when the hash was made with other limits than these (or is not a hash): after a login
// that verified, the password is hashed anew and stored.
bool passwordNeedsRehash(std::string_view hash, const PasswordLimits& limits = kPasswordLimits);

// Spends the time of one verification without a stored hash: a login for a name that has no
// operator takes as long as one with a wrong password, so the time does not tell which names
// exist.
void spendPasswordTime(const Secret& password);

}  // namespace control
