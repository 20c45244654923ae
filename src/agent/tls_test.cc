#include "agent/tls.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

namespace tova {
namespace {

// An EC P-256 certificate and its key, as PEM texts.
struct CertAndKey {
  std::string certPEM;
  std::string keyPEM;
};

std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

void markCA(X509* cert) {
  X509_EXTENSION* ext =
      X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints, "critical,CA:TRUE");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for cn with a new key, a CA when ca is set: signed by issuer (its certificate and
// key as PEM), or by itself without one.
CertAndKey makeCert(const char* cn, bool ca = false, const CertAndKey* issuer = nullptr) {
  using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
  using Cert = std::unique_ptr<X509, decltype(&X509_free)>;
  Pkey key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  Cert cert(X509_new(), X509_free);
  Cert issuerCert(nullptr, X509_free);
  Pkey issuerKey(nullptr, EVP_PKEY_free);
  if (issuer != nullptr) {
    std::unique_ptr<BIO, decltype(&BIO_free)> ib(
        BIO_new_mem_buf(issuer->certPEM.data(), static_cast<int>(issuer->certPEM.size())),
        BIO_free);
    issuerCert.reset(PEM_read_bio_X509(ib.get(), nullptr, nullptr, nullptr));
    std::unique_ptr<BIO, decltype(&BIO_free)> kb(
        BIO_new_mem_buf(issuer->keyPEM.data(), static_cast<int>(issuer->keyPEM.size())), BIO_free);
    issuerKey.reset(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
  }
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), issuer != nullptr ? 2 : 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509_set_issuer_name(cert.get(),
                       issuer != nullptr ? X509_get_subject_name(issuerCert.get()) : name);
  X509_set_pubkey(cert.get(), key.get());
  if (ca) markCA(cert.get());
  X509_sign(cert.get(), issuer != nullptr ? issuerKey.get() : key.get(), EVP_sha256());
  std::unique_ptr<BIO, decltype(&BIO_free)> c(BIO_new(BIO_s_mem()), BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> k(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(c.get(), cert.get());
  PEM_write_bio_PrivateKey(k.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return {bioText(c.get()), bioText(k.get())};
}

// Whether a TLS handshake of a client made from clientCtx succeeds against a server that presents
// the certificates of chainPEM (leaf first) with keyPEM. Both ends run in memory.
bool handshakeSucceeds(const std::shared_ptr<ssl_ctx_st>& clientCtx, const std::string& chainPEM,
                       const std::string& keyPEM) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> serverCtx(SSL_CTX_new(TLS_server_method()),
                                                              SSL_CTX_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> cb(
      BIO_new_mem_buf(chainPEM.data(), static_cast<int>(chainPEM.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> leaf(
      PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr), X509_free);
  SSL_CTX_use_certificate(serverCtx.get(), leaf.get());
  while (X509* extra = PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr)) {
    SSL_CTX_add0_chain_cert(serverCtx.get(), extra);
  }
  std::unique_ptr<BIO, decltype(&BIO_free)> kb(
      BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  SSL_CTX_use_PrivateKey(serverCtx.get(), key.get());
  ERR_clear_error();

  std::unique_ptr<SSL, decltype(&SSL_free)> client(SSL_new(clientCtx.get()), SSL_free);
  std::unique_ptr<SSL, decltype(&SSL_free)> server(SSL_new(serverCtx.get()), SSL_free);
  BIO* clientEnd = nullptr;
  BIO* serverEnd = nullptr;
  BIO_new_bio_pair(&clientEnd, 0, &serverEnd, 0);
  SSL_set_bio(client.get(), clientEnd, clientEnd);
  SSL_set_bio(server.get(), serverEnd, serverEnd);
  SSL_set_connect_state(client.get());
  SSL_set_accept_state(server.get());
  for (int round = 0; round < 20; ++round) {
    const int c = SSL_do_handshake(client.get());
    const int s = SSL_do_handshake(server.get());
    if (c == 1 && s == 1) return true;
    const int ce = SSL_get_error(client.get(), c);
    if (c != 1 && ce != SSL_ERROR_WANT_READ && ce != SSL_ERROR_WANT_WRITE) break;
  }
  ERR_clear_error();
  return false;
}

// keyPEM encrypted with a pass phrase, as PKCS#8 or in the traditional form with PEM headers.
std::string encryptedKeyPEM(const std::string& keyPEM, bool traditional) {
  std::unique_ptr<BIO, decltype(&BIO_free)> in(
      BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  static char passPhrase[] = "geheim";
  if (traditional) {
    PEM_write_bio_PrivateKey_traditional(out.get(), key.get(), EVP_aes_128_cbc(), nullptr, 0,
                                         nullptr, passPhrase);
  } else {
    PEM_write_bio_PrivateKey(out.get(), key.get(), EVP_aes_128_cbc(), nullptr, 0, nullptr,
                             passPhrase);
  }
  return bioText(out.get());
}

// While it lives, standard input reads from /dev/null and standard error goes into a file, so
// that what a library asks on the terminal by itself can be seen.
class QuietStdio {
 public:
  explicit QuietStdio(std::string errFile)
      : errFile_(std::move(errFile)), savedIn_(::dup(0)), savedErr_(::dup(2)) {
    const int devNull = ::open("/dev/null", O_RDONLY);
    ::dup2(devNull, 0);
    ::close(devNull);
    const int err = ::open(errFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(err, 2);
    ::close(err);
  }
  ~QuietStdio() { restore(); }
  QuietStdio(const QuietStdio&) = delete;
  QuietStdio& operator=(const QuietStdio&) = delete;

  // Restores both and returns what was written to standard error meanwhile.
  std::string restore() {
    if (savedIn_ >= 0) {
      std::fflush(stderr);
      ::dup2(savedIn_, 0);
      ::dup2(savedErr_, 2);
      ::close(savedIn_);
      ::close(savedErr_);
      savedIn_ = savedErr_ = -1;
      std::clearerr(stdin);
    }
    std::ifstream f(errFile_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }

 private:
  std::string errFile_;
  int savedIn_;
  int savedErr_;
};

int rootCount(const std::shared_ptr<ssl_ctx_st>& ctx) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
  STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(store);
  return sk_X509_OBJECT_num(objs);
}

class BuildTLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("tova-tls-test-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string file(const std::string& name, const std::string& content) {
    const std::filesystem::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  std::filesystem::path dir_;
  const CertAndKey ca_ = makeCert("test CA");
  const CertAndKey other_ = makeCert("other");
};

TEST_F(BuildTLSTest, DefaultsVerifyFromTLS12On) {
  auto ctx = buildTLS(config{});
  ASSERT_TRUE(ctx.ok()) << ctx.error().text();
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx->get()), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx->get()), 0);
  EXPECT_EQ(SSL_CTX_get_verify_mode(ctx->get()), SSL_VERIFY_PEER);
  EXPECT_EQ(SSL_CTX_get0_certificate(ctx->get()), nullptr);

  config insecure;
  insecure.insecure = true;
  auto off = buildTLS(insecure);
  ASSERT_TRUE(off.ok());
  EXPECT_EQ(SSL_CTX_get_verify_mode(off->get()), SSL_VERIFY_NONE);
}

// Whether cert verifies against the roots of ctx (a self-signed certificate is its own chain).
bool verifies(const std::shared_ptr<ssl_ctx_st>& ctx, const std::string& certPEM) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(certPEM.data(), static_cast<int>(certPEM.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> vctx(X509_STORE_CTX_new(),
                                                                       X509_STORE_CTX_free);
  X509_STORE_CTX_init(vctx.get(), SSL_CTX_get_cert_store(ctx.get()), cert.get(), nullptr);
  return X509_verify_cert(vctx.get()) == 1;
}

TEST_F(BuildTLSTest, SystemRootsAreLookedUpWhenNeeded) {
  const std::filesystem::path certs = dir_ / "certs";
  std::filesystem::create_directories(certs);
  setenv("SSL_CERT_DIR", certs.c_str(), 1);
  unsetenv("SSL_CERT_FILE");
  auto ctx = buildTLS(config{});
  ASSERT_TRUE(ctx.ok()) << ctx.error().text();
  // Nothing is loaded up front; a root put into the directory later is found when verifying.
  EXPECT_EQ(rootCount(*ctx), 0);
  EXPECT_FALSE(verifies(*ctx, ca_.certPEM));
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(ca_.certPEM.data(), static_cast<int>(ca_.certPEM.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  char hashName[16];
  std::snprintf(hashName, sizeof hashName, "%08lx.0", X509_subject_name_hash(cert.get()));
  file("certs/" + std::string(hashName), ca_.certPEM);
  EXPECT_TRUE(verifies(*ctx, ca_.certPEM));
  EXPECT_FALSE(verifies(*ctx, other_.certPEM));

  // A bundle named by SSL_CERT_FILE is loaded as well.
  setenv("SSL_CERT_FILE", file("bundle.pem", other_.certPEM).c_str(), 1);
  auto withFile = buildTLS(config{});
  ASSERT_TRUE(withFile.ok());
  EXPECT_TRUE(verifies(*withFile, other_.certPEM));
  EXPECT_TRUE(verifies(*withFile, ca_.certPEM));
  unsetenv("SSL_CERT_FILE");
  unsetenv("SSL_CERT_DIR");
}

TEST_F(BuildTLSTest, RootPoolTakesOnlyPlainCertificateBlocks) {
  config cfg;
  cfg.caPEM = "some text before\n" + other_.keyPEM + ca_.certPEM +
              "-----BEGIN CERTIFICATE-----\nnot base64 !!\n-----END CERTIFICATE-----\n" +
              "-----BEGIN CERTIFICATE-----\nProc-Type: 4,ENCRYPTED\n\n" +
              other_.certPEM.substr(other_.certPEM.find('\n') + 1);
  auto ctx = buildTLS(cfg);
  ASSERT_TRUE(ctx.ok()) << ctx.error().text();
  EXPECT_EQ(rootCount(*ctx), 1);
}

// Every certificate of the CA file is trusted as it stands, an intermediate CA as well as a root.
TEST_F(BuildTLSTest, EveryCertificateOfTheCAFileIsAnAnchor) {
  const CertAndKey root = makeCert("root CA", true);
  const CertAndKey intermediate = makeCert("intermediate CA", true, &root);
  const CertAndKey server = makeCert("server", false, &intermediate);
  const struct {
    const char* name;
    std::string caPEM;
    std::string chainPEM;  // what the server presents, leaf first
    bool ok;
  } cases[] = {
      {"root, server sends the intermediate", root.certPEM, server.certPEM + intermediate.certPEM,
       true},
      {"intermediate, server sends the leaf only", intermediate.certPEM, server.certPEM, true},
      {"intermediate, server sends the whole chain", intermediate.certPEM,
       server.certPEM + intermediate.certPEM + root.certPEM, true},
      {"unrelated CA", other_.certPEM, server.certPEM + intermediate.certPEM, false},
      {"root, server sends the leaf only", root.certPEM, server.certPEM, false},
  };
  for (const auto& c : cases) {
    config cfg;
    cfg.caPEM = c.caPEM;
    auto ctx = buildTLS(cfg);
    ASSERT_TRUE(ctx.ok()) << c.name << ": " << ctx.error().text();
    EXPECT_EQ(handshakeSucceeds(*ctx, c.chainPEM, server.keyPEM), c.ok) << c.name;
  }
}

TEST_F(BuildTLSTest, CAWithoutCertificateIsRefused) {
  const std::string cases[] = {
      other_.keyPEM,
      "no PEM at all",
      "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
  };
  for (const std::string& pem : cases) {
    config cfg;
    cfg.caPEM = pem;
    auto ctx = buildTLS(cfg);
    ASSERT_FALSE(ctx.ok()) << pem;
    EXPECT_EQ(ctx.error().text(), "CA-Datei enthält kein Zertifikat");
  }
}

TEST_F(BuildTLSTest, ClientCertificateFromBothFiles) {
  const CertAndKey client = makeCert("client");
  config cfg;
  cfg.certFile = file("client.pem", client.certPEM + ca_.certPEM);
  cfg.keyFile = file("client.key", client.keyPEM);
  auto ctx = buildTLS(cfg);
  ASSERT_TRUE(ctx.ok()) << ctx.error().text();
  EXPECT_NE(SSL_CTX_get0_certificate(ctx->get()), nullptr);
}

TEST_F(BuildTLSTest, OnlyOneOfCertificateAndKeyMeansNone) {
  config certOnly;
  certOnly.certFile = file("client.pem", ca_.certPEM);
  auto a = buildTLS(certOnly);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(SSL_CTX_get0_certificate(a->get()), nullptr);

  config keyOnly;
  keyOnly.keyFile = (dir_ / "missing.key").string();
  auto b = buildTLS(keyOnly);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(SSL_CTX_get0_certificate(b->get()), nullptr);
}

TEST_F(BuildTLSTest, UnusableCertificateOrKey) {
  const struct {
    const char* name;
    std::string cert;
    std::string key;
    std::string inText;
  } cases[] = {
      {"missing certificate file", "", ca_.keyPEM, "client.pem"},
      {"no certificate in file", "garbage", ca_.keyPEM, "client.pem"},
      {"no key in file", ca_.certPEM, ca_.certPEM, "client.key"},
      {"key of another certificate", ca_.certPEM, other_.keyPEM, "Schlüssel passt nicht"},
      {"encrypted key (PKCS#8)", ca_.certPEM, encryptedKeyPEM(ca_.keyPEM, false), "client.key"},
      {"encrypted key (traditional)", ca_.certPEM, encryptedKeyPEM(ca_.keyPEM, true), "client.key"},
  };
  for (const auto& c : cases) {
    config cfg;
    cfg.certFile = c.cert.empty() ? (dir_ / "client.pem").string() : file("client.pem", c.cert);
    if (c.cert.empty()) std::filesystem::remove(dir_ / "client.pem");
    cfg.keyFile = file("client.key", c.key);
    // Nothing is asked on the terminal: the agent's console belongs to its own screens.
    QuietStdio quiet((dir_ / "stderr.txt").string());
    auto ctx = buildTLS(cfg);
    EXPECT_EQ(quiet.restore(), "") << c.name;
    ASSERT_FALSE(ctx.ok()) << c.name;
    EXPECT_NE(ctx.error().text().find(c.inText), std::string::npos)
        << c.name << ": " << ctx.error().text();
  }
}

}  // namespace
}  // namespace tova
