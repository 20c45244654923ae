// The child of the Windows process tests. The first argument picks what it does:
//   args ARGS...     writes each argument as the C runtime split it, each closed by a NUL
//   env NAMES...     writes NAME=value (or NAME unset) for each name, one per line
//   exit CODE        ends with the exit code (decimal, full 32 bits)
//   sleep MS         sleeps, then ends with 0
//   stderr TEXT      writes TEXT to standard error
//   hold MS          starts "sleep MS" as a grandchild that inherits the standard handles,
//                    writes its process id and ends at once
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

namespace {

void writeOut(const std::string& s) {
  DWORD n = 0;
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), s.data(), static_cast<DWORD>(s.size()), &n,
              nullptr);
}

std::string utf8(const wchar_t* w) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<std::size_t>(n - 1), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  const std::wstring mode = argv[1];
  if (mode == L"args") {
    for (int i = 2; i < argc; ++i) writeOut(utf8(argv[i]) + '\0');
    return 0;
  }
  if (mode == L"env") {
    for (int i = 2; i < argc; ++i) {
      wchar_t buf[32768];
      ::SetLastError(ERROR_SUCCESS);
      const DWORD n = ::GetEnvironmentVariableW(argv[i], buf, 32768);
      const bool unset = n == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND;
      writeOut(utf8(argv[i]) + (unset ? std::string(" unset") : "=" + utf8(n == 0 ? L"" : buf)) +
               "\n");
    }
    return 0;
  }
  if (mode == L"exit" && argc == 3) {
    ::ExitProcess(static_cast<UINT>(std::wcstoul(argv[2], nullptr, 10)));
  }
  if (mode == L"sleep" && argc == 3) {
    ::Sleep(static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)));
    return 0;
  }
  if (mode == L"stderr" && argc == 3) {
    const std::string text = utf8(argv[2]);
    DWORD n = 0;
    ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), text.data(), static_cast<DWORD>(text.size()),
                &n, nullptr);
    return 0;
  }
  if (mode == L"hold" && argc == 3) {
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring cmd = std::wstring(L"\"") + self + L"\" sleep " + argv[2];
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    for (HANDLE h : {si.hStdInput, si.hStdOutput, si.hStdError}) {
      ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    }
    PROCESS_INFORMATION pi{};
    if (::CreateProcessW(self, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                         &pi) == 0) {
      return 4;
    }
    writeOut(std::to_string(pi.dwProcessId) + "\n");
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    return 0;
  }
  return 2;
}
