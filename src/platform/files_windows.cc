#include "platform/windows_util.h"  // first: windows.h before the headers that need it

#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <vector>

#include "base/format.h"
#include "platform/files.h"
#include "platform/sysinfo.h"

namespace platform {

using windows::lastErrorText;
using windows::narrow;
using windows::UniqueHandle;
using windows::widen;

namespace {

base::Result<std::string> readAll(HANDLE file, const std::string& path) {
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (::ReadFile(file, buf, sizeof buf, &n, nullptr) == 0) {
      return base::errorf("read %s: %s", path, lastErrorText());
    }
    if (n == 0) return out;
    out.append(buf, n);
  }
}

struct LocalFreeDeleter {
  void operator()(void* p) const { ::LocalFree(p); }
};

// The security identifier of the account this process runs as.
base::Result<std::vector<BYTE>> currentUserSid() {
  HANDLE raw = nullptr;
  if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw) == 0) {
    return base::errorf("process token: %s", lastErrorText());
  }
  const UniqueHandle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<BYTE> info(size);
  if (size == 0 || ::GetTokenInformation(token.get(), TokenUser, info.data(), size, &size) == 0) {
    return base::errorf("process token: %s", lastErrorText());
  }
  const PSID sid = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;
  const BYTE* bytes = static_cast<const BYTE*>(sid);
  return std::vector<BYTE>(bytes, bytes + ::GetLengthSid(sid));
}

// "DOMAIN\name" of an account, or its S-1-… form when it has no name here.
std::string accountName(PSID sid) {
  wchar_t name[256];
  wchar_t domain[256];
  DWORD nameLen = 256;
  DWORD domainLen = 256;
  SID_NAME_USE use{};
  if (::LookupAccountSidW(nullptr, sid, name, &nameLen, domain, &domainLen, &use) != 0) {
    const std::string n = narrow(name);
    return domainLen > 0 && domain[0] != L'\0' ? narrow(domain) + "\\" + n : n;
  }
  wchar_t* text = nullptr;
  if (::ConvertSidToStringSidW(sid, &text) == 0) return "?";
  const std::unique_ptr<wchar_t, LocalFreeDeleter> owned(text);
  return narrow(text);
}

}  // namespace

base::Result<std::string> readFile(const std::string& path) {
  const UniqueHandle file(::CreateFileW(widen(path).c_str(), GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return base::errorf("open %s: %s", path, lastErrorText());
  return readAll(file.get(), path);
}

base::Status writeNewFile(const std::string& path, std::string_view bytes, FileAccess access) {
  SECURITY_ATTRIBUTES attrs{sizeof attrs, nullptr, FALSE};
  std::unique_ptr<void, LocalFreeDeleter> descriptor;
  if (access == FileAccess::kOwnerOnly) {
    // A protected ACL of its own: nothing is inherited from the folder, the user alone may use it.
    auto sid = currentUserSid();
    if (!sid) return base::errorf("%s: %w", path, sid.error());
    wchar_t* sidText = nullptr;
    if (::ConvertSidToStringSidW(sid->data(), &sidText) == 0) {
      return base::errorf("%s: %s", path, lastErrorText());
    }
    const std::unique_ptr<wchar_t, LocalFreeDeleter> ownedSid(sidText);
    const std::wstring sddl = L"D:P(A;;FA;;;" + std::wstring(sidText) + L")";
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd,
                                                               nullptr) == 0) {
      return base::errorf("%s: %s", path, lastErrorText());
    }
    descriptor.reset(sd);
    attrs.lpSecurityDescriptor = sd;
  }
  UniqueHandle file(::CreateFileW(widen(path).c_str(), GENERIC_WRITE, 0, &attrs, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return base::errorf("%s: %s", path, lastErrorText());
  // A half-written file would only stand in the way of the next try, so it goes again.
  const auto failed = [&](const std::string& why) {
    file.reset();
    ::DeleteFileW(widen(path).c_str());
    return base::errorf("%s: %s", path, why);
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    DWORD n = 0;
    if (::WriteFile(file.get(), bytes.data() + done, want, &n, nullptr) == 0 || n == 0) {
      return failed(lastErrorText());
    }
    done += n;
  }
  if (::CloseHandle(file.release()) == 0) return failed(lastErrorText());
  return {};
}

base::Result<std::string> readPrivateFile(const std::string& path) {
  const UniqueHandle file(::CreateFileW(widen(path).c_str(), GENERIC_READ | READ_CONTROL,
                                        FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return base::errorf("%s: %s", path, lastErrorText());
  auto user = currentUserSid();
  if (!user) return base::errorf("%s: %w", path, user.error());

  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc = ::GetSecurityInfo(file.get(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                     nullptr, nullptr, &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return base::errorf("%s: %s", path, windows::errorText(rc));
  const std::unique_ptr<void, LocalFreeDeleter> ownedSd(sd);

  // As OpenSSH on Windows judges key files: besides the user, only SYSTEM and the
  // Administrators may be allowed to read.
  const std::string fix =
      "; run: icacls \"" + path + "\" /inheritance:r /grant:r \"%USERNAME%:F\"";
  if (dacl == nullptr) return base::errorf("%s: readable by everyone (no ACL)%s", path, fix);
  constexpr ACCESS_MASK kRead = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (::GetAce(dacl, i, &ace) == 0) return base::errorf("%s: %s", path, lastErrorText());
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) {
      continue;
    }
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if ((allowed->Mask & kRead) == 0) continue;
    const PSID sid = &allowed->SidStart;
    if (::EqualSid(sid, user->data()) != 0 || ::IsWellKnownSid(sid, WinLocalSystemSid) != 0 ||
        ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid) != 0) {
      continue;
    }
    return base::errorf("%s: readable by %s%s", path, accountName(sid), fix);
  }
  return readAll(file.get(), path);
}

base::Result<std::string> readOwnerWritableFile(const std::string& path) {
  const UniqueHandle file(::CreateFileW(widen(path).c_str(), GENERIC_READ | READ_CONTROL,
                                        FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return base::errorf("%s: %s", path, lastErrorText());
  auto user = currentUserSid();
  if (!user) return base::errorf("%s: %w", path, user.error());
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc = ::GetSecurityInfo(file.get(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                     nullptr, nullptr, &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return base::errorf("%s: %s", path, windows::errorText(rc));
  const std::unique_ptr<void, LocalFreeDeleter> ownedSd(sd);
  const std::string fix =
      "; run: icacls \"" + path + "\" /inheritance:r /grant:r \"%USERNAME%:F\"";
  if (dacl == nullptr) return base::errorf("%s: writable by everyone (no ACL)%s", path, fix);
  constexpr ACCESS_MASK kWrite = FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_WRITE |
                                 GENERIC_ALL | WRITE_DAC | WRITE_OWNER | DELETE;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (::GetAce(dacl, i, &ace) == 0) return base::errorf("%s: %s", path, lastErrorText());
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) {
      continue;
    }
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if ((allowed->Mask & kWrite) == 0) continue;
    const PSID sid = &allowed->SidStart;
    if (::EqualSid(sid, user->data()) != 0 || ::IsWellKnownSid(sid, WinLocalSystemSid) != 0 ||
        ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid) != 0) {
      continue;
    }
    return base::errorf("%s: writable by %s%s", path, accountName(sid), fix);
  }
  return readAll(file.get(), path);
}

std::optional<std::string> userConfigDirectory() {
  if (auto roaming = getEnv("APPDATA"); roaming && !roaming->empty()) return roaming;
  return std::nullopt;
}

base::Status setOwnerAndMode(const std::string& path, const std::string&, const std::string&,
                             int) {
  return base::errorf("%s: service accounts are set up on the broker's Linux machine", path);
}

bool mayChangeOwners() {
  return false;
}

std::optional<std::string> userStateDirectory() {
  if (auto local = getEnv("LOCALAPPDATA"); local && !local->empty()) return local;
  return std::nullopt;
}

std::optional<std::string> userRuntimeDirectory() {
  return userStateDirectory();
}

}  // namespace platform
