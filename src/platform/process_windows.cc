#include "platform/windows_util.h"  // first: windows.h before the headers that need it

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include "base/format.h"
#include "platform/process.h"
#include "platform/sysinfo.h"
#include "platform/winrules.h"

namespace platform {
namespace {

using windows::lastErrorText;
using windows::narrow;
using windows::UniqueHandle;
using windows::widen;
using Clock = std::chrono::steady_clock;

// The moment the process ended or was first terminated, told to the pipe readers through a
// manual-reset event that stays set.
class EndSignal {
 public:
  static base::Result<std::shared_ptr<EndSignal>> make() {
    UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event.valid()) return base::errorf("CreateEvent: %s", lastErrorText());
    return std::make_shared<EndSignal>(std::move(event));
  }
  explicit EndSignal(UniqueHandle event) : event_(std::move(event)) {}

  void mark() {
    {
      std::lock_guard lock(mu_);
      if (since_) return;
      since_ = Clock::now();
    }
    ::SetEvent(event_.get());
  }

  std::optional<Clock::time_point> since() {
    std::lock_guard lock(mu_);
    return since_;
  }

  HANDLE event() const { return event_.get(); }

 private:
  UniqueHandle event_;
  std::mutex mu_;
  std::optional<Clock::time_point> since_;
};

DWORD millisecondsLeft(Clock::time_point until) {
  const auto left = until - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  return static_cast<DWORD>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

// The read end of a pipe, opened for overlapped reads so that a read can wait for data and for
// the end of the process at once, and be cancelled when the grace time is over.
class PipeReader final : public Reader {
 public:
  PipeReader(UniqueHandle pipe, UniqueHandle readEvent, std::shared_ptr<EndSignal> end)
      : pipe_(std::move(pipe)), readEvent_(std::move(readEvent)), end_(std::move(end)) {}

  ReadResult read(char* buf, std::size_t size) override {
    if (ended_) return {0, true};
    if (size == 0) return {0, false};
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 20));
    for (;;) {
      const std::optional<Clock::time_point> since = end_->since();
      if (since && Clock::now() >= *since + kPipeGrace) return drain(buf, want);
      OVERLAPPED ov{};
      ov.hEvent = readEvent_.get();
      ::ResetEvent(readEvent_.get());
      DWORD n = 0;
      if (::ReadFile(pipe_.get(), buf, want, &n, &ov) == 0) {
        if (::GetLastError() != ERROR_IO_PENDING) return finish();
        if (!awaitRead(ov)) {
          // The grace time ran out while waiting: stop the read; what it got still counts.
          ::CancelIoEx(pipe_.get(), &ov);
          n = 0;
          ::GetOverlappedResult(pipe_.get(), &ov, &n, TRUE);
          if (n > 0) return {n, false};
          return drain(buf, want);
        }
        if (::GetOverlappedResult(pipe_.get(), &ov, &n, FALSE) == 0) return finish();
      }
      if (n > 0) return {n, false};
    }
  }

 private:
  // Waits for the pending read; false when the grace time after the process's end ran out.
  bool awaitRead(OVERLAPPED& ov) {
    for (;;) {
      const std::optional<Clock::time_point> since = end_->since();
      if (since) {
        return ::WaitForSingleObject(ov.hEvent, millisecondsLeft(*since + kPipeGrace)) ==
               WAIT_OBJECT_0;
      }
      const HANDLE events[2] = {ov.hEvent, end_->event()};
      const DWORD got = ::WaitForMultipleObjects(2, events, FALSE, INFINITE);
      if (got == WAIT_OBJECT_0) return true;
      if (got != WAIT_OBJECT_0 + 1) return false;
    }
  }

  // After the grace time: what the pipe held at that moment, then the end, without waiting.
  ReadResult drain(char* buf, DWORD want) {
    if (!budget_) {
      DWORD available = 0;
      if (::PeekNamedPipe(pipe_.get(), nullptr, 0, nullptr, &available, nullptr) == 0) {
        available = 0;
      }
      budget_ = available;
    }
    if (*budget_ == 0) return finish();
    OVERLAPPED ov{};
    ov.hEvent = readEvent_.get();
    ::ResetEvent(readEvent_.get());
    DWORD n = 0;
    const DWORD chunk = std::min(want, *budget_);
    if (::ReadFile(pipe_.get(), buf, chunk, &n, &ov) == 0) {
      if (::GetLastError() != ERROR_IO_PENDING) return finish();
      // The bytes are in the pipe already; a read that still waits is stopped at once.
      if (::WaitForSingleObject(ov.hEvent, 0) != WAIT_OBJECT_0) ::CancelIoEx(pipe_.get(), &ov);
      if (::GetOverlappedResult(pipe_.get(), &ov, &n, TRUE) == 0 && n == 0) return finish();
    }
    if (n == 0) return finish();
    *budget_ -= std::min(*budget_, n);
    return {n, false};
  }

  ReadResult finish() {
    ended_ = true;
    return {0, true};
  }

  UniqueHandle pipe_;
  UniqueHandle readEvent_;
  std::shared_ptr<EndSignal> end_;
  bool ended_ = false;
  std::optional<DWORD> budget_;
};

bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// A pipe whose read end (ours) allows overlapped reads and whose write end (the child's) is an
// ordinary handle. Anonymous pipes cannot do overlapped reads, so it is a named pipe with a
// name of its own that accepts exactly one client, from this machine only.
base::Status makePipe(UniqueHandle& readEnd, UniqueHandle& writeEnd) {
  static std::atomic<unsigned long> counter{0};
  const std::wstring name = widen(base::format(
      "\\\\.\\pipe\\tova-%d-%d-%d", ::GetCurrentProcessId(), ++counter, ::GetTickCount64()));
  constexpr DWORD kBuffer = 65536;
  UniqueHandle server(::CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, kBuffer,
      kBuffer, 0, nullptr));
  if (!server.valid()) return base::errorf("pipe: %s", lastErrorText());
  UniqueHandle client(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!client.valid()) return base::errorf("pipe: %s", lastErrorText());
  readEnd = std::move(server);
  writeEnd = std::move(client);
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

base::Error contextError(const base::Context& ctx) {
  return base::Error(ctx.state() == base::Context::State::kDeadline ? "context deadline exceeded"
                                                                    : "context canceled");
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

}  // namespace

struct Process::Impl {
  Impl(ProcessSpec s, base::Context c) : desc(std::move(s)), ctx(std::move(c)) {}

  base::Result<std::unique_ptr<Reader>> pipe(UniqueHandle& writeEnd, const char* name);
  base::Status spawn();
  void reap();
  void watch();
  void terminate();

  ProcessSpec desc;
  base::Context ctx;
  std::shared_ptr<EndSignal> end;
  UniqueHandle stdoutWrite;  // the parent's copies of the write ends, closed once start has run
  UniqueHandle stderrWrite;
  bool startCalled = false;
  UniqueHandle process;  // held until the end, so the process id is never someone else's
  // Cancelled when the process has ended or is dropped; it also ends with ctx.
  std::optional<base::Context> watchCtx;
  std::thread reaper;
  std::thread watcher;

  std::mutex mu;
  std::condition_variable cv;
  bool exited = false;
  DWORD exitCode = 0;
  std::optional<base::Error> waitError;
};

base::Result<std::unique_ptr<Reader>> Process::Impl::pipe(UniqueHandle& writeEnd,
                                                          const char* name) {
  if (startCalled) return base::errorf("exec: %s pipe after process started", name);
  if (writeEnd.valid()) return base::errorf("exec: %s pipe already set", name);
  if (!end) {
    auto made = EndSignal::make();
    if (!made) return made.error();
    end = std::move(*made);
  }
  UniqueHandle readEvent(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!readEvent.valid()) return base::errorf("CreateEvent: %s", lastErrorText());
  UniqueHandle readEnd;
  if (auto st = makePipe(readEnd, writeEnd); !st) return st.error();
  return std::unique_ptr<Reader>(
      std::make_unique<PipeReader>(std::move(readEnd), std::move(readEvent), end));
}

base::Status Process::Impl::spawn() {
  if (ctx.done()) return contextError(ctx);
  if (desc.argv.empty()) return base::Error("exec: no command");
  for (std::size_t i = 0; i < desc.argv.size(); ++i) {
    if (hasNul(desc.argv[i])) return base::errorf("exec: argument %d contains a NUL character", i);
  }
  if (hasNul(desc.dir)) return base::Error("exec: working directory contains a NUL character");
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
    if (base::Status st = win::checkBatchArguments(*program, desc.argv); !st) return st;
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

  UniqueHandle nulIn;
  UniqueHandle nulOut;
  UniqueHandle nulErr;
  if (auto st = openNul(nulIn, GENERIC_READ); !st) return st;
  if (!stdoutWrite.valid()) {
    if (auto st = openNul(nulOut, GENERIC_WRITE); !st) return st;
  }
  if (!stderrWrite.valid()) {
    if (auto st = openNul(nulErr, GENERIC_WRITE); !st) return st;
  }
  const HANDLE in = nulIn.get();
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
  process = UniqueHandle(pi.hProcess);

  watchCtx = ctx.child();
  try {
    reaper = std::thread([this] { reap(); });
  } catch (const std::system_error& e) {
    ::TerminateProcess(process.get(), 1);
    ::WaitForSingleObject(process.get(), INFINITE);
    process.reset();
    return base::errorf("exec: %s", e.what());
  }
  try {
    watcher = std::thread([this] { watch(); });
  } catch (const std::system_error& e) {
    ::TerminateProcess(process.get(), 1);
    reaper.join();
    process.reset();
    return base::errorf("exec: %s", e.what());
  }
  return {};
}

void Process::Impl::reap() {
  const DWORD rc = ::WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 0;
  std::optional<base::Error> err;
  if (rc != WAIT_OBJECT_0) {
    err = base::errorf("wait: %s", lastErrorText());
  } else if (::GetExitCodeProcess(process.get(), &code) == 0) {
    err = base::errorf("GetExitCodeProcess: %s", lastErrorText());
  }
  {
    std::lock_guard lock(mu);
    exited = true;
    exitCode = code;
    waitError = std::move(err);
  }
  cv.notify_all();
  if (end) end->mark();
  watchCtx->cancel();
}

void Process::Impl::terminate() {
  // Only the process itself; the processes it started go on.
  ::TerminateProcess(process.get(), 1);
}

void Process::Impl::watch() {
  watchCtx->wait();
  // Woken by the process's end or by the destructor, both without ctx having ended.
  if (!ctx.done()) return;
  {
    std::lock_guard lock(mu);
    if (exited) return;
  }
  terminate();
  if (end) end->mark();
  std::unique_lock lock(mu);
  if (!cv.wait_for(lock, desc.waitDelay, [&] { return exited; })) terminate();
}

Process::Process(ProcessSpec desc, base::Context ctx)
    : impl_(std::make_unique<Impl>(std::move(desc), std::move(ctx))) {}

Process::~Process() {
  if (!impl_->process.valid()) return;
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->exited) impl_->terminate();
  }
  impl_->watchCtx->cancel();
  impl_->watcher.join();
  impl_->reaper.join();
}

base::Result<std::unique_ptr<Reader>> Process::stdoutPipe() {
  return impl_->pipe(impl_->stdoutWrite, "stdout");
}

base::Result<std::unique_ptr<Reader>> Process::stderrPipe() {
  return impl_->pipe(impl_->stderrWrite, "stderr");
}

base::Status Process::start() {
  if (impl_->startCalled) return base::Error("exec: already started");
  impl_->startCalled = true;
  base::Status st = impl_->spawn();
  // The child holds its own copies now; without a child the readers must see the end.
  impl_->stdoutWrite.reset();
  impl_->stderrWrite.reset();
  return st;
}

WaitOutcome Process::wait() {
  WaitOutcome out;
  if (!impl_->process.valid()) {
    out.kind = WaitOutcome::Kind::kError;
    out.error = base::Error("exec: not started");
    return out;
  }
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->exited; });
  if (impl_->waitError) {
    out.kind = WaitOutcome::Kind::kError;
    out.error = impl_->waitError;
  } else {
    out.exitCode = impl_->exitCode;
    out.kind = out.exitCode == 0 ? WaitOutcome::Kind::kSuccess : WaitOutcome::Kind::kExitCode;
  }
  return out;
}

}  // namespace platform
