// The control side's signing, for tests: an Ed25519 key pair made at construction and command
// envelopes signed with it exactly as the control side signs them. Failures throw
// std::runtime_error.
#pragma once

#include <openssl/evp.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "broker_fixture.h"
#include "proto/proto.h"

namespace itest {

class Signer {
 public:
  Signer();  // a fresh key pair; every Signer has its own

  // The public key as a PKIX "PUBLIC KEY" PEM block (what TOVA_SIGN_PUB names).
  std::string publicPem() const;
  // The 32 bytes of the public key.
  std::string rawPublicKey() const;
  // The 64-byte Ed25519 signature of bytes.
  std::string sign(std::string_view bytes) const;

  // The envelope JSON for cmd: payload = proto::WriteCommand(cmd), sig = its signature, both
  // Base64 in {"payload":...,"sig":...}.
  std::string envelope(const proto::Command& cmd) const;
  // The envelope JSON for arbitrary payload bytes, signed as they are.
  std::string envelopeOf(std::string_view payload) const;

 private:
  struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };
  std::unique_ptr<EVP_PKEY, KeyFree> key_;
};

// A command as the control side issues it: a fresh random ID and nonce, the current time.
proto::Command newCommand(const std::string& agent, std::vector<std::string> argv);

// The environment of an agent under test that logs in to broker over transport t and trusts
// signer: TOVA_BROKER, TOVA_CA (the test CA), TOVA_SIGN_PUB (signer's key, written to a file in
// the broker's temp dir) and PATH=/usr/bin:/bin; for Transport::mtls also TOVA_CERT and
// TOVA_KEY (the test client certificate). Tests add TOVA_USER, TOVA_PASS and the rest.
std::map<std::string, std::string> agentEnv(const Mosquitto& broker, Transport t,
                                            const Signer& signer);

}  // namespace itest
