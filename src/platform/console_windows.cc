#include "platform/windows_util.h"  // first: windows.h before the headers that need it

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>

#include "base/console.h"
#include "platform/console.h"

namespace platform {
namespace {

using windows::narrow;
using windows::widen;

bool isConsole(HANDLE h) {
  DWORD mode = 0;
  return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode) != 0;
}

// Each piece as one write: Unicode text to a console window, the UTF-8 bytes unchanged to
// anything else (a file, a pipe). A failed write is dropped. A long piece goes out in several
// calls; the sink's own lock keeps them together, held only for the write calls themselves.
class StderrSink final : public base::ConsoleSink {
 public:
  StderrSink() : handle_(::GetStdHandle(STD_ERROR_HANDLE)), console_(isConsole(handle_)) {}

  void write(std::string_view bytes) override {
    if (handle_ == nullptr || handle_ == INVALID_HANDLE_VALUE) return;
    std::lock_guard lock(mu_);
    if (console_) {
      const std::wstring text = widen(bytes);
      std::wstring_view rest = text;
      while (!rest.empty()) {
        DWORD n = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 16384));
        if (::WriteConsoleW(handle_, rest.data(), chunk, &n, nullptr) == 0 || n == 0) return;
        rest.remove_prefix(n);
      }
      return;
    }
    while (!bytes.empty()) {
      DWORD n = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
      if (::WriteFile(handle_, bytes.data(), chunk, &n, nullptr) == 0 || n == 0) return;
      bytes.remove_prefix(n);
    }
  }

 private:
  std::mutex mu_;
  HANDLE handle_;
  bool console_;
};

// Console input arrives as UTF-16 and is handed on as UTF-8. A surrogate pair split between
// two reads waits for its second half; UTF-8 that does not fit the caller's buffer waits for
// the next call.
class ConsoleInput {
 public:
  std::size_t read(HANDLE h, char* buf, std::size_t size) {
    std::lock_guard lock(mu_);
    while (pending_.empty()) {
      wchar_t wide[512];
      DWORD n = 0;
      if (::ReadConsoleW(h, wide, 512, &n, nullptr) == 0 || n == 0) return 0;
      std::wstring text = std::move(highSurrogate_);
      highSurrogate_.clear();
      text.append(wide, n);
      // Ctrl-Z at the start of a line is the end of input, as for the C runtime.
      if (text.front() == L'\x1a') return 0;
      if (text.back() >= 0xD800 && text.back() <= 0xDBFF) {
        highSurrogate_ = text.back();
        text.pop_back();
      }
      pending_ = narrow(text);
    }
    const std::size_t n = std::min(size, pending_.size());
    std::copy_n(pending_.data(), n, buf);
    pending_.erase(0, n);
    return n;
  }

 private:
  std::mutex mu_;
  std::wstring highSurrogate_;
  std::string pending_;
};

ConsoleInput& consoleInput() {
  static ConsoleInput input;
  return input;
}

using GetConsoleProcessListFn = DWORD(WINAPI*)(LPDWORD, DWORD);

// Looked up in kernel32.dll at the first call; later calls reuse what was found.
GetConsoleProcessListFn consoleProcessListFunction() {
  static const GetConsoleProcessListFn fn = [] () -> GetConsoleProcessListFn {
    const HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll");
    if (kernel32 == nullptr) return nullptr;
    const FARPROC proc = ::GetProcAddress(kernel32, "GetConsoleProcessList");
    // Through the generic function type, as the compiler asks for a cast between signatures.
    return reinterpret_cast<GetConsoleProcessListFn>(reinterpret_cast<void (*)()>(proc));
  }();
  return fn;
}

// What the session changed on the console, to be put back at its end.
struct ConsoleBefore {
  std::mutex mu;
  bool saved = false;
  UINT outputCP = 0;
  UINT inputCP = 0;
  std::wstring title;
  bool haveTitle = false;
};

ConsoleBefore& consoleBefore() {
  static ConsoleBefore* before = new ConsoleBefore;  // never destroyed: atexit uses it last
  return *before;
}

}  // namespace

std::thread consoleWriterThread(std::function<void()> fn) { return std::thread(std::move(fn)); }

void startConsoleSession(std::string_view title) {
  if (::GetConsoleOutputCP() == 0) return;  // no console
  ConsoleBefore& b = consoleBefore();
  {
    std::lock_guard lock(b.mu);
    if (!b.saved) {
      b.outputCP = ::GetConsoleOutputCP();
      b.inputCP = ::GetConsoleCP();
      wchar_t buf[1024];
      const DWORD n = ::GetConsoleTitleW(buf, 1024);
      b.haveTitle = n > 0;
      b.title.assign(buf, n);
      b.saved = true;
      std::atexit(restoreConsole);
    }
  }
  ::SetConsoleOutputCP(CP_UTF8);
  ::SetConsoleCP(CP_UTF8);
  if (!title.empty()) ::SetConsoleTitleW(widen(title).c_str());
}

void restoreConsole() {
  ConsoleBefore& b = consoleBefore();
  std::lock_guard lock(b.mu);
  if (!b.saved) return;
  b.saved = false;
  if (b.outputCP != 0) ::SetConsoleOutputCP(b.outputCP);
  if (b.inputCP != 0) ::SetConsoleCP(b.inputCP);
  if (b.haveTitle) ::SetConsoleTitleW(b.title.c_str());
}

void installConsole() {
  static StderrSink sink;
  base::setConsoleSink(&sink);
}

void binaryStandardStreams() {
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
}

bool standardOutputIsTerminal() {
  return isConsole(::GetStdHandle(STD_OUTPUT_HANDLE));
}
bool standardErrorIsTerminal() {
  return isConsole(::GetStdHandle(STD_ERROR_HANDLE));
}
bool standardInputIsTerminal() {
  return isConsole(::GetStdHandle(STD_INPUT_HANDLE));
}

std::size_t readInput(char* buf, std::size_t size) {
  if (size == 0) return 0;
  const HANDLE h = ::GetStdHandle(STD_INPUT_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return 0;
  if (isConsole(h)) return consoleInput().read(h, buf, size);
  DWORD n = 0;
  const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 20));
  if (::ReadFile(h, buf, chunk, &n, nullptr) == 0) return 0;
  return n;
}

std::uint32_t consoleProcessCount() {
  const GetConsoleProcessListFn fn = consoleProcessListFunction();
  // Without the function no console can be told apart: no keep-open wait.
  if (fn == nullptr) return 0;
  DWORD ids[2] = {0, 0};
  return fn(ids, 2);
}

void waitForEnter() {
  const HANDLE h = ::GetStdHandle(STD_INPUT_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  if (isConsole(h)) {
    // The console hands over typed input only when Enter was pressed.
    for (;;) {
      wchar_t wide[256];
      DWORD n = 0;
      if (::ReadConsoleW(h, wide, 256, &n, nullptr) == 0 || n == 0) return;
      if (std::find_if(wide, wide + n, [](wchar_t c) { return c == L'\r' || c == L'\n'; }) !=
          wide + n) {
        return;
      }
    }
  }
  for (;;) {
    char buf[256];
    DWORD n = 0;
    if (::ReadFile(h, buf, sizeof buf, &n, nullptr) == 0 || n == 0) return;
    if (std::find(buf, buf + n, '\n') != buf + n) return;
  }
}

}  // namespace platform
