#include "platform/windows_util.h"  // first: windows.h before the headers that need it

#include <sddl.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "base/random.h"
#include "platform/files.h"

namespace platform {
namespace {

using windows::widen;

// The current user's security identifier in its S-1-… form.
std::wstring userSidText() {
  HANDLE token = nullptr;
  EXPECT_NE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token), 0);
  const windows::UniqueHandle owned(token);
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> info(size);
  EXPECT_NE(::GetTokenInformation(token, TokenUser, info.data(), size, &size), 0);
  wchar_t* text = nullptr;
  EXPECT_NE(::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid, &text),
            0);
  std::wstring out(text);
  ::LocalFree(text);
  return out;
}

// Wine keeps no ACL of a file: it keeps the Unix mode, made from the ACL's entries for the owner
// and for Everyone, and shows that mode as an ACL again.
bool underWine() {
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

class WindowsFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("tova-files-" + base::randHex(8));
    ASSERT_TRUE(std::filesystem::create_directory(dir_));
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // A file whose ACL is written out in SDDL; "{me}" stands for the current user.
  std::string fileWithAcl(const std::string& name, std::wstring sddl) {
    const std::wstring me = userSidText();
    for (auto at = sddl.find(L"{me}"); at != std::wstring::npos; at = sddl.find(L"{me}")) {
      sddl.replace(at, 4, me);
    }
    PSECURITY_DESCRIPTOR sd = nullptr;
    EXPECT_NE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                     &sd, nullptr),
              0);
    SECURITY_ATTRIBUTES attrs{sizeof attrs, sd, FALSE};
    const std::string path = (dir_ / name).string();
    windows::UniqueHandle file(::CreateFileW(widen(path).c_str(), GENERIC_WRITE, 0, &attrs,
                                             CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    ::LocalFree(sd);
    EXPECT_TRUE(file.valid());
    DWORD n = 0;
    EXPECT_NE(::WriteFile(file.get(), "secret", 6, &n, nullptr), 0);
    return path;
  }
  std::filesystem::path dir_;
};

TEST_F(WindowsFilesTest, PrivateFileRefusedWhenAnotherAccountMayReadIt) {
  struct Case {
    const char* name;
    const wchar_t* sddl;
    const char* refusal;  // nullptr: accepted
    bool wineKeepsIt;     // false: an entry that wine drops
  };
  const Case cases[] = {
      {"user-only", L"D:P(A;;FA;;;{me})", nullptr, true},
      {"with-system-and-admins", L"D:P(A;;FA;;;{me})(A;;FA;;;SY)(A;;FA;;;BA)", nullptr, true},
      {"others-may-only-write", L"D:P(A;;FA;;;{me})(A;;FW;;;WD)", nullptr, true},
      {"others-denied", L"D:P(D;;FR;;;WD)(A;;FA;;;{me})", nullptr, true},
      {"everyone-reads", L"D:P(A;;FA;;;{me})(A;;FR;;;WD)", "readable by ", true},
      {"users-read", L"D:P(A;;FA;;;{me})(A;;GR;;;BU)", "readable by ", false},
      {"no-acl", L"D:NO_ACCESS_CONTROL", "readable by everyone (no ACL)", false},
  };
  const bool wine = underWine();
  for (const Case& c : cases) {
    if (wine && !c.wineKeepsIt) continue;
    const std::string path = fileWithAcl(c.name, c.sddl);
    auto got = readPrivateFile(path);
    if (c.refusal == nullptr) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
      EXPECT_EQ(*got, "secret");
      continue;
    }
    ASSERT_FALSE(got.ok()) << c.name;
    const std::string& text = got.error().text();
    EXPECT_EQ(text.rfind(path + ": " + c.refusal, 0), 0u) << c.name << ": " << text;
    EXPECT_NE(text.find("icacls \"" + path + "\" /inheritance:r /grant:r"), std::string::npos)
        << text;
  }
}

}  // namespace
}  // namespace platform
