#include "platform/windows_util.h"  // first: windows.h before the headers that need it

#include <shellapi.h>
#include <wincrypt.h>
#define SECURITY_WIN32
#include <secext.h>

#include <vector>

#include "platform/sysinfo.h"

namespace platform {

using windows::narrow;
using windows::widen;

std::optional<std::string> userName() {
  // DOMAIN\user as the logon knows it.
  ULONG size = 256;
  std::vector<wchar_t> buf(size);
  if (::GetUserNameExW(NameSamCompatible, buf.data(), &size) == 0 &&
      ::GetLastError() == ERROR_MORE_DATA) {
    buf.resize(size + 1);
    size = static_cast<ULONG>(buf.size());
    if (::GetUserNameExW(NameSamCompatible, buf.data(), &size) == 0) size = 0;
  }
  if (size > 0 && buf[0] != L'\0') return narrow(std::wstring_view(buf.data(), size));

  // Without the logon's name: the account name, behind the domain when one is known.
  DWORD n = 257;
  std::vector<wchar_t> user(n);
  if (::GetUserNameW(user.data(), &n) == 0 || n <= 1) return std::nullopt;
  std::string name = narrow(std::wstring_view(user.data(), n - 1));
  auto domain = getEnv("USERDOMAIN");
  if (domain && !domain->empty()) return *domain + "\\" + name;
  return name;
}

std::optional<std::string> userFullName() {
  ULONG size = 256;
  std::vector<wchar_t> buf(size);
  if (::GetUserNameExW(NameDisplay, buf.data(), &size) == 0) {
    if (::GetLastError() != ERROR_MORE_DATA) size = 0;
    else {
      buf.resize(size + 1);
      size = static_cast<ULONG>(buf.size());
      if (::GetUserNameExW(NameDisplay, buf.data(), &size) == 0) size = 0;
    }
  }
  if (size > 0 && buf[0] != L'\0') return narrow(std::wstring_view(buf.data(), size));
  // Without a display name (a local account not in a directory): the account name alone.
  DWORD n = 257;
  std::vector<wchar_t> user(n);
  if (::GetUserNameW(user.data(), &n) == 0 || n <= 1) return std::nullopt;
  return narrow(std::wstring_view(user.data(), n - 1));
}

std::optional<std::string> hostName() {
  DWORD size = 0;
  ::GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);
  if (size == 0) return std::nullopt;
  std::vector<wchar_t> buf(size);
  if (::GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf.data(), &size) == 0 || size == 0) {
    return std::nullopt;
  }
  return narrow(std::wstring_view(buf.data(), size));
}

std::int64_t processId() { return ::GetCurrentProcessId(); }

std::vector<std::string> programArguments(int, char**) {
  int n = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  std::vector<std::string> out;
  if (wide == nullptr) return out;
  for (int i = 1; i < n; ++i) out.push_back(narrow(wide[i]));
  ::LocalFree(wide);
  return out;
}

std::optional<std::string> getEnv(const char* name) {
  const std::wstring wname = widen(name);
  ::SetLastError(ERROR_SUCCESS);
  DWORD size = ::GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (size == 0) {
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  for (;;) {
    std::wstring value(size, L'\0');
    const DWORD n = ::GetEnvironmentVariableW(wname.c_str(), value.data(), size);
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < size) {
      value.resize(n);
      return narrow(value);
    }
    size = n;  // it grew in between
  }
}

std::optional<std::vector<std::string>> systemRootCertificates() {
  std::vector<std::string> out;
  // The user's view of ROOT holds the machine's roots too. Where the user has no such store yet
  // (a new wine prefix), the machine's own is read.
  constexpr DWORD kOpen = CERT_STORE_OPEN_EXISTING_FLAG | CERT_STORE_READONLY_FLAG;
  HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                     CERT_SYSTEM_STORE_CURRENT_USER | kOpen, L"ROOT");
  if (store == nullptr) {
    store = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                            CERT_SYSTEM_STORE_LOCAL_MACHINE | kOpen, L"ROOT");
  }
  if (store == nullptr) return out;
  for (PCCERT_CONTEXT cert = ::CertEnumCertificatesInStore(store, nullptr); cert != nullptr;
       cert = ::CertEnumCertificatesInStore(store, cert)) {
    if ((cert->dwCertEncodingType & X509_ASN_ENCODING) != 0) {
      out.emplace_back(reinterpret_cast<const char*>(cert->pbCertEncoded), cert->cbCertEncoded);
    }
  }
  ::CertCloseStore(store, 0);
  return out;
}

const char* osName() { return "windows"; }

const char* archName() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__i386__) || defined(_M_IX86)
  return "386";
#else
  return "unknown";
#endif
}

}  // namespace platform
