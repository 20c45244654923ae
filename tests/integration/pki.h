// A throwaway certificate authority for integration tests, and the temporary directory it lives in.
// Failures throw std::runtime_error; the test that made the object fails with its text.
#pragma once

#include <filesystem>
#include <string>

namespace itest {

// A fresh directory under the system's temporary directory, removed with everything in it when
// the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Reads a whole file; throws when it cannot.
std::string readFile(const std::filesystem::path& file);
// Writes a whole file (created or truncated); throws when it cannot.
void writeFile(const std::filesystem::path& file, std::string_view content);

// A CA made at construction with EC P-256 keys, a server certificate for the IP address 127.0.0.1
// and the name localhost, and a client certificate for mutual TLS, all signed by the CA and valid
// from an hour ago for a day. The PEM files are written into dir, which must exist and outlive
// the object's use. Every Pki has its own CA, so a second one serves as "some other CA".
class Pki {
 public:
  explicit Pki(const std::filesystem::path& dir);

  std::filesystem::path caFile;          // CA certificate (PEM)
  std::filesystem::path serverCertFile;  // server certificate (PEM)
  std::filesystem::path serverKeyFile;   // server private key (PKCS#8 PEM)
  std::filesystem::path clientCertFile;  // client certificate (PEM), CN "tova-test-client"
  std::filesystem::path clientKeyFile;   // client private key (PKCS#8 PEM)

  std::string caPem;  // content of caFile
};

}  // namespace itest
