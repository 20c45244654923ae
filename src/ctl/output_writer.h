// Writes a command's output chunks to our standard output and standard error. A stream that goes
// to a terminal shows the agent's output rendered, unless raw: the output comes from a remote
// computer and could otherwise drive the terminal. A file or a pipe gets the bytes unchanged.
#pragma once

#include <cstdio>
#include <string>

#include "control/terminal.h"
#include "platform/console.h"
#include "proto/proto.h"

namespace ctl {

class OutputWriter {
 public:
  explicit OutputWriter(bool raw)
      : renderOut_(!raw && platform::standardOutputIsTerminal()),
        renderErr_(!raw && platform::standardErrorIsTerminal()) {}

  // A chunk's text, or its bytes when it carries them (binary output).
  void write(const proto::Result& r) {
    const std::string& bytes = r.Bytes.empty() ? r.Data : r.Bytes;
    if (r.Stream == "stderr") {
      put(stderr, renderErr_ ? err_.feed(bytes) : bytes);
    } else {
      put(stdout, renderOut_ ? out_.feed(bytes) : bytes);
    }
  }
  // What a rendered stream still held back: a carriage return, an incomplete character.
  void finish() {
    if (renderOut_) put(stdout, out_.finish());
    if (renderErr_) put(stderr, err_.finish());
  }

 private:
  static void put(FILE* f, const std::string& bytes) {
    if (bytes.empty()) return;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fflush(f);
  }

  bool renderOut_, renderErr_;
  control::TerminalText out_, err_;
};

}  // namespace ctl
