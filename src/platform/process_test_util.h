// What the process tests of both systems share: a process run to its end with both pipes read
// on two threads, as the runner reads them.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/result.h"
#include "platform/process.h"

namespace platform::proctest {

inline std::string readAll(Reader& reader) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ReadResult r = reader.read(buf, sizeof buf);
    out.append(buf, r.n);
    if (r.ended) return out;
  }
}

struct Finished {
  std::string out;
  std::string err;
  WaitOutcome wait;
  std::chrono::steady_clock::duration reading{};  // from the start until both readers ended
};

// Starts the process, reads both pipes on two threads as the runner does, then waits.
inline base::Result<Finished> runToEnd(ProcessSpec desc,
                                       const base::Context& ctx = base::Context::root()) {
  Process process(std::move(desc), ctx);
  auto out = process.stdoutPipe();
  auto err = process.stderrPipe();
  if (!out) return out.error();
  if (!err) return err.error();
  const auto started = std::chrono::steady_clock::now();
  if (auto st = process.start(); !st) return st.error();
  Finished f;
  std::thread errReader([&] { f.err = readAll(**err); });
  f.out = readAll(**out);
  errReader.join();
  f.reading = std::chrono::steady_clock::now() - started;
  f.wait = process.wait();
  return f;
}

}  // namespace platform::proctest
