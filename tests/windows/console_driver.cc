// console_driver.exe: drives a real console window for the tests under wine, the way a person
// at the keyboard would, and reads back what the window shows.
//
// It starts a program in a console window of its own (CREATE_NEW_CONSOLE, as Explorer does for
// a double-clicked program), then takes one command per line on standard input and answers on
// standard output; each answer ends with a line that starts with "ok", "timeout", "running",
// "ended" or "error". For every look at the window it attaches to the program's console, reads or
// types, and detaches again at once, so that it counts as a process of that console only for those
// few moments.
//
//   launch <command line>   starts the program in a new console window     -> ok <pid>
//   screen                  the screen buffer up to the cursor row, "| " before each line
//                           (rows that the console wrapped joined again)    -> ok
//   waitfor <ms> <text>     polls the screen until a row holds text         -> ok | timeout
//   waitlast <ms> <text>    polls until the cursor's row ends with text (a prompt) -> ok | timeout
//   type <text>             types text as key presses (no Enter)            -> ok
//   line <text>             types text and Enter                            -> ok
//   ctrlc                   presses Ctrl-C in the window                    -> ok
//   close                   clicks the window's close button (SC_CLOSE)     -> ok
//   exit <ms>               waits for the program to end                    -> ok <code> | running
//   count                   processes attached to the console, this one not counted -> ok <n>
//   hold / release          stays attached, so the window outlives the program, to read its
//                           last lines; attached, this program counts as one of the console's
//   idle <ms>               waits until the program used no processor time for ms -> ok | ended
//   rect                    the window's place on the screen: left top right bottom -> ok ...
//   title                   the window's title                              -> ok <title>
//   codepages               the console's output and input code pages       -> ok <out> <in>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

HANDLE gIn = INVALID_HANDLE_VALUE;   // this program's own standard input and output (pipes);
HANDLE gOut = INVALID_HANDLE_VALUE;  // kept, since attaching to a console may replace them
PROCESS_INFORMATION gChild{};
bool gHeld = false;  // attached by "hold" until "release"

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(const std::wstring& w) {
  if (w.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                      nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                        nullptr);
  return s;
}

void say(const std::string& text) {
  const std::string line = text + "\n";
  DWORD n = 0;
  ::WriteFile(gOut, line.data(), static_cast<DWORD>(line.size()), &n, nullptr);
}

std::optional<std::string> readCommand() {
  std::string line;
  for (;;) {
    char c = 0;
    DWORD n = 0;
    if (::ReadFile(gIn, &c, 1, &n, nullptr) == 0 || n == 0) {
      if (line.empty()) return std::nullopt;
      return line;
    }
    if (c == '\n') return line;
    if (c != '\r') line += c;
  }
}

// Attached to the child's console for the lifetime of the object, with its input and screen
// buffer opened by name.
class Attached {
 public:
  Attached() {
    if (!gHeld) {
      ::FreeConsole();
      ok_ = ::AttachConsole(gChild.dwProcessId) != 0;
      if (!ok_) return;
    }
    in_ = ::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        nullptr, OPEN_EXISTING, 0, nullptr);
    out_ = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    ok_ = in_ != INVALID_HANDLE_VALUE && out_ != INVALID_HANDLE_VALUE;
  }
  ~Attached() {
    if (in_ != INVALID_HANDLE_VALUE) ::CloseHandle(in_);
    if (out_ != INVALID_HANDLE_VALUE) ::CloseHandle(out_);
    if (!gHeld) ::FreeConsole();
  }
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;

  bool ok() const { return ok_; }
  HANDLE in() const { return in_; }
  HANDLE out() const { return out_; }

 private:
  bool ok_ = false;
  HANDLE in_ = INVALID_HANDLE_VALUE;
  HANDLE out_ = INVALID_HANDLE_VALUE;
};

// The rows of the screen buffer from the top to the cursor's row, blanks at their ends cut.
std::optional<std::vector<std::string>> screen() {
  Attached con;
  if (!con.ok()) return std::nullopt;
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (::GetConsoleScreenBufferInfo(con.out(), &info) == 0) return std::nullopt;
  std::vector<std::string> rows;
  bool continued = false;
  std::wstring row(static_cast<std::size_t>(info.dwSize.X), L' ');
  for (SHORT y = 0; y <= info.dwCursorPosition.Y; ++y) {
    DWORD n = 0;
    if (::ReadConsoleOutputCharacterW(con.out(), row.data(), static_cast<DWORD>(row.size()),
                                      COORD{0, y}, &n) == 0) {
      return std::nullopt;
    }
    std::wstring text(row.data(), n);
    // A row filled to its last column goes on in the next one: the console wrapped a long line
    // there (a line exactly as wide as the window is taken for one that wrapped).
    const bool wrapped = n == row.size() && n > 0 && text.back() != L' ';
    text.erase(text.find_last_not_of(L' ') + 1);
    if (continued) {
      rows.back() += narrow(text);
    } else {
      rows.push_back(narrow(text));
    }
    continued = wrapped;
  }
  return rows;
}

void sayScreen(const std::vector<std::string>& rows) {
  for (const std::string& r : rows) say("| " + r);
}

INPUT_RECORD key(bool down, WORD vk, wchar_t ch, DWORD state) {
  INPUT_RECORD r{};
  r.EventType = KEY_EVENT;
  r.Event.KeyEvent.bKeyDown = down ? TRUE : FALSE;
  r.Event.KeyEvent.wRepeatCount = 1;
  r.Event.KeyEvent.wVirtualKeyCode = vk;
  r.Event.KeyEvent.wVirtualScanCode = static_cast<WORD>(::MapVirtualKeyW(vk, MAPVK_VK_TO_VSC));
  r.Event.KeyEvent.uChar.UnicodeChar = ch;
  r.Event.KeyEvent.dwControlKeyState = state;
  return r;
}

// Key presses as the console window makes them from the keyboard: a down and an up record
// for each character.
bool typeKeys(const std::vector<INPUT_RECORD>& records) {
  Attached con;
  if (!con.ok()) return false;
  DWORD n = 0;
  return ::WriteConsoleInputW(con.in(), records.data(), static_cast<DWORD>(records.size()), &n) !=
             0 &&
         n == records.size();
}

std::vector<INPUT_RECORD> keysOf(const std::wstring& text, bool enter) {
  std::vector<INPUT_RECORD> records;
  for (wchar_t c : text) {
    const SHORT scan = ::VkKeyScanW(c);
    const WORD vk = scan == -1 ? 0 : static_cast<WORD>(scan & 0xff);
    const DWORD state = scan != -1 && (scan & 0x100) != 0 ? SHIFT_PRESSED : 0;
    records.push_back(key(true, vk, c, state));
    records.push_back(key(false, vk, c, state));
  }
  if (enter) {
    records.push_back(key(true, VK_RETURN, L'\r', 0));
    records.push_back(key(false, VK_RETURN, L'\r', 0));
  }
  return records;
}

HWND consoleWindow() {
  Attached con;
  return con.ok() ? ::GetConsoleWindow() : nullptr;
}

void run(const std::string& verb, const std::string& arg) {
  if (verb == "launch") {
    std::wstring cmdline = widen(arg);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    if (::CreateProcessW(nullptr, cmdline.data(), nullptr, nullptr, FALSE, CREATE_NEW_CONSOLE,
                         nullptr, nullptr, &si, &gChild) == 0) {
      say("error CreateProcessW " + std::to_string(::GetLastError()));
      return;
    }
    say("ok " + std::to_string(gChild.dwProcessId));
  } else if (verb == "screen") {
    const auto rows = screen();
    if (!rows) return say("error cannot read the console");
    sayScreen(*rows);
    say("ok");
  } else if (verb == "waitfor" || verb == "waitlast") {
    const std::size_t blank = arg.find(' ');
    const DWORD ms = static_cast<DWORD>(std::strtoul(arg.substr(0, blank).c_str(), nullptr, 10));
    const std::string needle = blank == std::string::npos ? "" : arg.substr(blank + 1);
    const DWORD start = ::GetTickCount();
    std::vector<std::string> last;
    for (;;) {
      if (const auto rows = screen()) {
        last = *rows;
        bool found = false;
        if (verb == "waitlast") {
          found =
              !last.empty() && last.back().size() >= needle.size() &&
              last.back().compare(last.back().size() - needle.size(), needle.size(), needle) == 0;
        } else {
          for (const std::string& r : last) found = found || r.find(needle) != std::string::npos;
        }
        if (found) {
          sayScreen(last);
          return say("ok");
        }
      }
      if (::GetTickCount() - start >= ms) break;
      ::Sleep(100);
    }
    sayScreen(last);
    say("timeout");
  } else if (verb == "type" || verb == "line") {
    if (!typeKeys(keysOf(widen(arg), verb == "line"))) return say("error cannot type");
    say("ok");
  } else if (verb == "ctrlc") {
    if (!typeKeys({key(true, 'C', L'\x03', LEFT_CTRL_PRESSED),
                   key(false, 'C', L'\x03', LEFT_CTRL_PRESSED)})) {
      return say("error cannot type");
    }
    say("ok");
  } else if (verb == "close") {
    const HWND w = consoleWindow();
    if (w == nullptr) return say("error no console window");
    // What the window's close button does: the system menu's Close command.
    if (::PostMessageW(w, WM_SYSCOMMAND, SC_CLOSE, 0) == 0) return say("error PostMessageW");
    say("ok");
  } else if (verb == "rect") {
    const HWND w = consoleWindow();
    RECT r{};
    if (w == nullptr || ::GetWindowRect(w, &r) == 0) return say("error no console window");
    say("ok " + std::to_string(r.left) + " " + std::to_string(r.top) + " " +
        std::to_string(r.right) + " " + std::to_string(r.bottom));
  } else if (verb == "title") {
    Attached con;
    if (!con.ok()) return say("error cannot attach");
    wchar_t title[1024];
    const DWORD n = ::GetConsoleTitleW(title, 1024);
    say("ok " + narrow(std::wstring(title, n)));
  } else if (verb == "codepages") {
    Attached con;
    if (!con.ok()) return say("error cannot attach");
    say("ok " + std::to_string(::GetConsoleOutputCP()) + " " + std::to_string(::GetConsoleCP()));
  } else if (verb == "exit") {
    const DWORD ms = static_cast<DWORD>(std::strtoul(arg.c_str(), nullptr, 10));
    if (::WaitForSingleObject(gChild.hProcess, ms) != WAIT_OBJECT_0) return say("running");
    DWORD code = 0;
    ::GetExitCodeProcess(gChild.hProcess, &code);
    say("ok " + std::to_string(code));
  } else if (verb == "hold") {
    ::FreeConsole();
    if (::AttachConsole(gChild.dwProcessId) == 0) return say("error cannot attach");
    gHeld = true;
    say("ok");
  } else if (verb == "release") {
    gHeld = false;
    ::FreeConsole();
    say("ok");
  } else if (verb == "idle") {
    // Waits until the program has used no processor time for ms milliseconds: then it waits
    // for something (input), and a look at its console cannot come between its own steps.
    const DWORD ms = static_cast<DWORD>(std::strtoul(arg.c_str(), nullptr, 10));
    ULONGLONG last = ~0ULL;
    DWORD since = ::GetTickCount();
    for (;;) {
      FILETIME created, ended, kernel, user;
      if (::GetProcessTimes(gChild.hProcess, &created, &ended, &kernel, &user) == 0) {
        return say("error GetProcessTimes");
      }
      if (::WaitForSingleObject(gChild.hProcess, 0) == WAIT_OBJECT_0) return say("ended");
      const ULONGLONG used = (ULONGLONG{kernel.dwHighDateTime} << 32 | kernel.dwLowDateTime) +
                             (ULONGLONG{user.dwHighDateTime} << 32 | user.dwLowDateTime);
      if (used != last) {
        last = used;
        since = ::GetTickCount();
      } else if (::GetTickCount() - since >= ms) {
        return say("ok " + std::to_string(used));
      }
      ::Sleep(50);
    }
  } else if (verb == "count") {
    Attached con;
    if (!con.ok()) return say("error cannot attach");
    DWORD ids[16];
    const DWORD n = ::GetConsoleProcessList(ids, 16);
    say("ok " + std::to_string(n == 0 ? 0 : n - 1));
  } else {
    say("error unknown command " + verb);
  }
}

}  // namespace

int main() {
  gIn = ::GetStdHandle(STD_INPUT_HANDLE);
  gOut = ::GetStdHandle(STD_OUTPUT_HANDLE);
  // Console events of a console attached for a moment are not meant for this program.
  ::SetConsoleCtrlHandler(nullptr, TRUE);
  ::SetConsoleCtrlHandler([](DWORD) -> BOOL { return TRUE; }, TRUE);
  while (const auto command = readCommand()) {
    const std::size_t blank = command->find(' ');
    run(command->substr(0, blank), blank == std::string::npos ? "" : command->substr(blank + 1));
  }
  return 0;
}
