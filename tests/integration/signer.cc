#include "signer.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <ctime>
#include <stdexcept>

#include "base/random.h"

namespace itest {
namespace {

[[noreturn]] void fail(const std::string& what) {
  char buf[256] = "";
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  ERR_clear_error();
  throw std::runtime_error("signer: " + what + ": " + buf);
}

}  // namespace

Signer::Signer() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {
  if (!key_) fail("Ed25519 key generation");
}

std::string Signer::publicPem() const {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), key_.get()) != 1) fail("writing the public key");
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

std::string Signer::rawPublicKey() const {
  std::string raw(32, '\0');
  std::size_t len = raw.size();
  if (EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(raw.data()), &len) !=
          1 ||
      len != raw.size()) {
    fail("reading the raw public key");
  }
  return raw;
}

std::string Signer::sign(std::string_view bytes) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::string sig(64, '\0');
  std::size_t len = sig.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) != 1 ||
      len != sig.size()) {
    fail("signing");
  }
  return sig;
}

std::string Signer::envelope(const proto::Command& cmd) const {
  return envelopeOf(proto::WriteCommand(cmd));
}

std::string Signer::envelopeOf(std::string_view payload) const {
  proto::Envelope env;
  env.Payload = std::string(payload);
  env.Sig = sign(payload);
  return proto::WriteEnvelope(env);
}

proto::Command newCommand(const std::string& agent, std::vector<std::string> argv) {
  proto::Command cmd;
  cmd.ID = base::randHex(8);
  cmd.Agent = agent;
  cmd.Ts = static_cast<std::int64_t>(std::time(nullptr));
  cmd.Nonce = base::randHex(16);
  cmd.Argv = std::move(argv);
  return cmd;
}

std::map<std::string, std::string> agentEnv(const Mosquitto& broker, Transport t,
                                            const Signer& signer) {
  const std::string pem = signer.publicPem();
  // One file per key, so agents trusting different signers can share a broker.
  std::string name = "sign-pub-";
  for (char c : signer.rawPublicKey().substr(0, 6)) {
    const auto byte = static_cast<unsigned char>(c);
    name += "0123456789abcdef"[static_cast<unsigned>(byte >> 4)];
    name += "0123456789abcdef"[static_cast<unsigned>(byte & 15)];
  }
  const std::filesystem::path keyFile = broker.dir() / (name + ".pem");
  writeFile(keyFile, pem);
  std::map<std::string, std::string> env = {{"TOVA_BROKER", broker.url(t)},
                                            {"TOVA_CA", broker.caFile().string()},
                                            {"TOVA_SIGN_PUB", keyFile.string()},
                                            {"PATH", "/usr/bin:/bin"}};
  if (t == Transport::mtls) {
    env["TOVA_CERT"] = broker.pki().clientCertFile.string();
    env["TOVA_KEY"] = broker.pki().clientKeyFile.string();
  }
  return env;
}

}  // namespace itest
