// The Windows side of a process: the program search, the environment block, CreateProcessW on
// overlapped named pipes, and the end of the process seen on the loop through its handle.
#include <algorithm>
#include <atomic>
#include <boost/asio/windows/object_handle.hpp>
#include <string_view>
#include <system_error>

#include "base/format.h"
#include "platform/process_seam.h"
#include "platform/sysinfo.h"
#include "platform/windows_util.h"  // first: windows.h before the headers that need it
#include "platform/winrules.h"

namespace platform {
namespace {

using windows::lastErrorText;
using windows::narrow;
using windows::UniqueHandle;
using windows::widen;
namespace asio = boost::asio;
using seam::hasNul;

// A pipe whose read end (ours) allows overlapped reads and whose write end (the child's) is an
// ordinary handle. Anonymous pipes cannot do overlapped reads, so it is a named pipe with a
// name of its own that accepts exactly one client, from this machine only.
// input: the other way round, the write end ours (overlapped) and the read end the child's.
base::Status makePipe(UniqueHandle& readEnd, UniqueHandle& writeEnd, bool input = false) {
  static std::atomic<unsigned long> counter{0};
  const std::wstring name = widen(base::format(
      "\\\\.\\pipe\\tova-%d-%d-%d", ::GetCurrentProcessId(), ++counter, ::GetTickCount64()));
  constexpr DWORD kBuffer = 65536;
  UniqueHandle server(::CreateNamedPipeW(
      name.c_str(),
      (input ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND) | FILE_FLAG_OVERLAPPED |
          FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, kBuffer,
      kBuffer, 0, nullptr));
  if (!server.valid()) return base::errorf("pipe: %s", lastErrorText());
  UniqueHandle client(::CreateFileW(name.c_str(), input ? GENERIC_READ : GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!client.valid()) return base::errorf("pipe: %s", lastErrorText());
  readEnd = std::move(input ? client : server);
  writeEnd = std::move(input ? server : client);
  return {};
}

bool isFile(const std::string& path) {
  const DWORD attrs = ::GetFileAttributesW(widen(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The agent's own environment as UTF-8 entries.
std::vector<std::string> ownEnvironment() {
  std::vector<std::string> entries;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return entries;
  for (const wchar_t* p = block; *p != L'\0';) {
    const std::wstring_view entry(p);
    entries.push_back(narrow(entry));
    p += entry.size() + 1;
  }
  ::FreeEnvironmentStringsW(block);
  return entries;
}

// The Unicode environment block: each entry closed by a NUL, the block by one more.
std::wstring environmentBlock(const std::vector<std::string>& entries) {
  std::wstring block;
  for (const std::string& entry : entries) {
    block += widen(entry);
    block += L'\0';
  }
  if (block.empty()) block += L'\0';
  block += L'\0';
  return block;
}

// The attribute list that names the only handles the child inherits.
class HandleListAttribute {
 public:
  explicit HandleListAttribute(std::vector<HANDLE> handles) : handles_(std::move(handles)) {}
  ~HandleListAttribute() {
    if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
  }
  HandleListAttribute(const HandleListAttribute&) = delete;
  HandleListAttribute& operator=(const HandleListAttribute&) = delete;

  base::Result<LPPROC_THREAD_ATTRIBUTE_LIST> make() {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (::InitializeProcThreadAttributeList(list, 1, 0, &size) == 0) {
      return base::errorf("exec: attribute list: %s", lastErrorText());
    }
    list_ = list;
    if (::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                    handles_.size() * sizeof(HANDLE), nullptr, nullptr) == 0) {
      return base::errorf("exec: handle list: %s", lastErrorText());
    }
    return list_;
  }

 private:
  std::vector<HANDLE> handles_;
  std::vector<unsigned char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

base::Status openNul(UniqueHandle& h, DWORD access) {
  h = UniqueHandle(::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return base::errorf("open NUL: %s", lastErrorText());
  return {};
}

class WindowsPipe final : public seam::StreamPipe {
 public:
  WindowsPipe(asio::io_context& io, UniqueHandle readEnd, UniqueHandle writeEnd)
      : StreamPipe(seam::PipeStream(io, readEnd.release())), write_(std::move(writeEnd)) {}
  void closeWriteEnd() override { write_.reset(); }
  const UniqueHandle& writeEnd() const { return write_; }

 private:
  UniqueHandle write_;
};

class WindowsInputPipe final : public seam::StreamInputPipe {
 public:
  WindowsInputPipe(asio::io_context& io, UniqueHandle readEnd, UniqueHandle writeEnd)
      : StreamInputPipe(seam::PipeStream(io, writeEnd.release())), read_(std::move(readEnd)) {}
  void closeReadEnd() override { read_.reset(); }
  const UniqueHandle& readEnd() const { return read_; }

 private:
  UniqueHandle read_;
};

// The process handle is held until the end, so the process id is never someone else's.
class WindowsChild final : public seam::Child {
 public:
  WindowsChild(asio::io_context& io, HANDLE process) : process_(io, process) {}

  // Only the process itself; the processes it started go on.
  void terminate() override {
    if (!collected_) ::TerminateProcess(process_.native_handle(), 1);
  }

  void onExit(std::function<void()> done) override {
    process_.async_wait([done = std::move(done)](const boost::system::error_code& ec) {
      if (ec != asio::error::operation_aborted) done();
    });
  }

  WaitOutcome collect() override {
    collected_ = true;
    WaitOutcome out;
    DWORD code = 0;
    if (::WaitForSingleObject(process_.native_handle(), INFINITE) != WAIT_OBJECT_0) {
      out.kind = WaitOutcome::Kind::kError;
      out.error = base::errorf("wait: %s", lastErrorText());
    } else if (::GetExitCodeProcess(process_.native_handle(), &code) == 0) {
      out.kind = WaitOutcome::Kind::kError;
      out.error = base::errorf("GetExitCodeProcess: %s", lastErrorText());
    } else {
      out.exitCode = code;
      out.kind = code == 0 ? WaitOutcome::Kind::kSuccess : WaitOutcome::Kind::kExitCode;
    }
    return out;
  }

 private:
  asio::windows::object_handle process_;
  bool collected_ = false;
};

}  // namespace

namespace seam {

// Console control events come on a thread of their own; the loop has nothing to prepare.
void prepareLoopThread() {}

std::size_t available(PipeStream& readEnd) {
  DWORD n = 0;
  if (::PeekNamedPipe(readEnd.native_handle(), nullptr, 0, nullptr, &n, nullptr) == 0) return 0;
  return n;
}

base::Result<std::unique_ptr<Pipe>> makePipe(asio::io_context& io) {
  UniqueHandle readEnd;
  UniqueHandle writeEnd;
  if (auto st = platform::makePipe(readEnd, writeEnd); !st) return st.error();
  try {
    return std::unique_ptr<Pipe>(
        std::make_unique<WindowsPipe>(io, std::move(readEnd), std::move(writeEnd)));
  } catch (const std::exception& e) {
    return base::errorf("pipe: %s", e.what());
  }
}

base::Result<std::unique_ptr<InputPipe>> makeInputPipe(asio::io_context& io) {
  UniqueHandle readEnd;
  UniqueHandle writeEnd;
  if (auto st = platform::makePipe(readEnd, writeEnd, true); !st) return st.error();
  try {
    return std::unique_ptr<InputPipe>(
        std::make_unique<WindowsInputPipe>(io, std::move(readEnd), std::move(writeEnd)));
  } catch (const std::exception& e) {
    return base::errorf("pipe: %s", e.what());
  }
}

base::Result<std::unique_ptr<Child>> spawn(const ProcessSpec& desc, InputPipe* inPipe,
                                           Pipe* outPipe, Pipe* errPipe, asio::io_context& io) {
  if (desc.rawCommandLine && hasNul(*desc.rawCommandLine)) {
    return base::Error("exec: command line contains a NUL character");
  }
  if (!desc.dir.empty()) {
    const DWORD attrs = ::GetFileAttributesW(widen(desc.dir).c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
      return base::errorf("chdir %s: %s", desc.dir, lastErrorText());
    }
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return base::errorf("chdir %s: %s", desc.dir, windows::errorText(ERROR_DIRECTORY));
    }
  }

  // The program is searched with the agent's own PATH and PATHEXT, never in the current
  // directory; the command's additions do not take part.
  auto program = win::searchPath(desc.argv.front(), getEnv("PATH").value_or(""),
                                 getEnv("PATHEXT").value_or(""), desc.dir, isFile);
  if (!program) return program.error();
  // A batch file's command line is read by cmd.exe, which no quoting of the arguments can keep
  // from acting on its special characters. The verbatim form hands cmd.exe its line on purpose.
  if (!desc.rawCommandLine) {
    if (base::Status st = win::checkBatchArguments(*program, desc.argv); !st) return st.error();
  }

  std::vector<std::string> entries = ownEnvironment();
  for (const auto& [key, value] : desc.env) entries.push_back(key + "=" + value);
  auto env = win::mergeEnvironment(std::move(entries), getEnv("SYSTEMROOT").value_or(""),
                                   desc.withheldEnv);
  if (!env) return env.error();
  std::wstring envBlock = environmentBlock(*env);

  std::wstring cmdLine =
      widen(desc.rawCommandLine ? *desc.rawCommandLine : win::commandLine(desc.argv));
  const std::wstring app = widen(*program);
  const std::wstring dir = widen(desc.dir);

  UniqueHandle noPipe;
  const UniqueHandle& stdoutWrite =
      outPipe != nullptr ? static_cast<WindowsPipe*>(outPipe)->writeEnd() : noPipe;
  const UniqueHandle& stderrWrite =
      errPipe != nullptr ? static_cast<WindowsPipe*>(errPipe)->writeEnd() : noPipe;
  UniqueHandle nulIn;
  UniqueHandle nulOut;
  UniqueHandle nulErr;
  const UniqueHandle& stdinRead =
      inPipe != nullptr ? static_cast<WindowsInputPipe*>(inPipe)->readEnd() : noPipe;
  if (!stdinRead.valid()) {
    if (auto st = openNul(nulIn, GENERIC_READ); !st) return st.error();
  }
  if (!stdoutWrite.valid()) {
    if (auto st = openNul(nulOut, GENERIC_WRITE); !st) return st.error();
  }
  if (!stderrWrite.valid()) {
    if (auto st = openNul(nulErr, GENERIC_WRITE); !st) return st.error();
  }
  const HANDLE in = stdinRead.valid() ? stdinRead.get() : nulIn.get();
  const HANDLE out = stdoutWrite.valid() ? stdoutWrite.get() : nulOut.get();
  const HANDLE err = stderrWrite.valid() ? stderrWrite.get() : nulErr.get();
  // Inheritable only for this child: the handle list keeps them from any other one.
  for (HANDLE h : {in, out, err}) {
    if (::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT) == 0) {
      return base::errorf("exec: %s", lastErrorText());
    }
  }
  HandleListAttribute attribute({in, out, err});
  auto list = attribute.make();
  if (!list) return list.error();

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = err;
  si.lpAttributeList = *list;
  PROCESS_INFORMATION pi{};
  const BOOL created = ::CreateProcessW(
      app.c_str(), cmdLine.data(), nullptr, nullptr, TRUE,
      CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT, envBlock.data(),
      dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi);
  if (created == 0) return base::errorf("fork/exec %s: %s", *program, lastErrorText());
  ::CloseHandle(pi.hThread);
  try {
    return std::unique_ptr<Child>(std::make_unique<WindowsChild>(io, pi.hProcess));
  } catch (const std::exception& e) {
    ::TerminateProcess(pi.hProcess, 1);
    ::WaitForSingleObject(pi.hProcess, INFINITE);
    ::CloseHandle(pi.hProcess);
    return base::errorf("exec: %s", e.what());
  }
}

}  // namespace seam
}  // namespace platform
