// Signed command envelopes and the control side's public key, on OpenSSL 3.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <string_view>

#include "base/format.h"
#include "proto/proto.h"

namespace proto {
namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kSigSize = 64;

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

const unsigned char* bytesOf(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// ---- PEM, as the control side's decoder finds a block: "-----BEGIN " at the start of the text
// or of a line, optional "Key: value" headers, Base64 lines (blanks and tabs removed) and a
// matching "-----END <label>-----" line. A malformed block is passed over.

constexpr std::string_view kPemStart = "\n-----BEGIN ";
constexpr std::string_view kPemEnd = "\n-----END ";
constexpr std::string_view kPemEndOfLine = "-----";

std::string_view trimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The first line (without its line end and trailing blanks) and what follows it.
std::pair<std::string_view, std::string_view> getLine(std::string_view data) {
  std::size_t i = data.find('\n');
  std::size_t j = 0;
  if (i == std::string_view::npos) {
    i = j = data.size();
  } else {
    j = i + 1;
    if (i > 0 && data[i - 1] == '\r') --i;
  }
  return {trimRight(data.substr(0, i)), data.substr(j)};
}

// The content bytes of the first well-formed PEM block, or nothing.
std::optional<std::string> firstPemBlock(std::string_view data) {
  std::string_view rest = data;
  for (;;) {
    if (rest.starts_with(kPemStart.substr(1))) {
      rest.remove_prefix(kPemStart.size() - 1);
    } else if (const std::size_t at = rest.find(kPemStart); at != std::string_view::npos) {
      rest.remove_prefix(at + kPemStart.size());
    } else {
      return std::nullopt;
    }
    auto [typeLine, afterType] = getLine(rest);
    rest = afterType;
    if (!typeLine.ends_with(kPemEndOfLine)) continue;
    typeLine.remove_suffix(kPemEndOfLine.size());

    bool headers = false;
    for (;;) {
      if (rest.empty()) return std::nullopt;
      const auto [line, next] = getLine(rest);
      if (line.find(':') == std::string_view::npos) break;
      headers = true;
      rest = next;
    }

    std::size_t endIndex = 0;
    std::size_t endTrailerIndex = 0;
    if (!headers && rest.starts_with(kPemEnd.substr(1))) {
      endTrailerIndex = kPemEnd.size() - 1;
    } else {
      endIndex = rest.find(kPemEnd);
      if (endIndex == std::string_view::npos) continue;
      endTrailerIndex = endIndex + kPemEnd.size();
    }
    std::string_view endTrailer = rest.substr(endTrailerIndex);
    const std::size_t endTrailerLen = typeLine.size() + kPemEndOfLine.size();
    if (endTrailer.size() < endTrailerLen) continue;
    const std::string_view restOfEndLine = endTrailer.substr(endTrailerLen);
    endTrailer = endTrailer.substr(0, endTrailerLen);
    if (!endTrailer.starts_with(typeLine) || !endTrailer.ends_with(kPemEndOfLine)) continue;
    if (!getLine(restOfEndLine).first.empty()) continue;

    std::string base64;
    for (const char c : rest.substr(0, endIndex)) {
      if (c != ' ' && c != '\t') base64 += c;
    }
    base::Result<std::string> content = DecodeBase64(base64);
    if (!content) continue;
    return std::move(*content);
  }
}

// OpenSSL's own description of the first error in this thread's queue.
std::string opensslError() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "ungültiger pkix-schlüssel";
  const char* lib = ERR_lib_error_string(e);
  const char* reason = ERR_reason_error_string(e);
  std::string text = lib != nullptr ? lib : "openssl";
  text += ": ";
  text += reason != nullptr ? reason : base::format("fehler %d", ERR_GET_REASON(e));
  return text;
}

}  // namespace

bool VerifyEd25519(std::string_view pub32, std::string_view message, std::string_view sig64) {
  if (pub32.size() != kKeySize || sig64.size() != kSigSize) return false;
  const Pkey key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytesOf(pub32), pub32.size()));
  const MdCtx ctx(EVP_MD_CTX_new());
  bool ok = key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), bytesOf(sig64), sig64.size(), bytesOf(message),
                             message.size()) == 1;
  ERR_clear_error();
  return ok;
}

base::Result<Command> OpenEnvelope(std::string_view pub32, std::string_view message) {
  base::Result<Envelope> env = ReadEnvelope(message);
  if (!env) return base::errorf("envelope unlesbar: %w", env.error());
  if (env->Sig.size() != kSigSize) return base::Error("signatur fehlt oder hat falsche länge");
  if (!VerifyEd25519(pub32, env->Payload, env->Sig)) return base::Error("signatur stimmt nicht");
  base::Result<Command> cmd = ReadCommand(env->Payload);
  if (!cmd) return base::errorf("auftrag unlesbar: %w", cmd.error());
  return cmd;
}

base::Result<std::string> ParseSignPub(std::string_view pem) {
  const std::optional<std::string> der = firstPemBlock(pem);
  if (!der) return base::Error("kein PEM");
  ERR_clear_error();
  const unsigned char* p = bytesOf(*der);
  const Pkey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size())));
  if (!key) return base::Error(opensslError());
  if (p != bytesOf(*der) + der->size()) {
    return base::Error("überzählige daten nach dem öffentlichen schlüssel");
  }
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) {
    return base::Error("schlüssel ist kein Ed25519");
  }
  std::string raw(kKeySize, '\0');
  std::size_t len = raw.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(raw.data()), &len) != 1 ||
      len != kKeySize) {
    return base::Error(opensslError());
  }
  return raw;
}

}  // namespace proto
