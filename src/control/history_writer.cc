// One of the processes of the history test of several writers at once: records COUNT commands
// of agent NAME, each with three output chunks and its final result, in FILE, as fast as it can.
// Exit code 0 when every call succeeded.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "control/history.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: history_writer FILE NAME COUNT\n", stderr);
    return 2;
  }
  const std::string name = argv[2];
  const long count = std::strtol(argv[3], nullptr, 10);
  auto history = control::History::open(argv[1]);
  if (!history) {
    std::fprintf(stderr, "%s\n", history.error().text().c_str());
    return 1;
  }
  int failed = 0;
  const auto check = [&](const base::Status& s) {
    if (!s) {
      std::fprintf(stderr, "%s\n", s.error().text().c_str());
      ++failed;
    }
  };
  for (long i = 0; i < count; ++i) {
    proto::Command cmd;
    cmd.ID = name + "-" + std::to_string(i);
    cmd.Agent = name;
    cmd.Argv = {"echo", std::to_string(i)};
    check((*history)->sent(cmd, "fp"));
    for (std::int64_t seq = 0; seq < 3; ++seq) {
      proto::Result r;
      r.ID = cmd.ID;
      r.Seq = seq;
      r.Stream = seq == 1 ? "stderr" : "stdout";
      r.Data = cmd.ID + ":" + std::to_string(seq) + "\n";
      check((*history)->result(name, r));
    }
    proto::Result fin;
    fin.ID = cmd.ID;
    fin.Done = true;
    fin.Exit = i % 7;
    check((*history)->result(name, fin));
  }
  check((*history)->flush());
  return failed == 0 ? 0 : 1;
}
