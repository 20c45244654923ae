// What a run on many agents shows: each agent's output lines with its name in front, and the
// summary table at the end. Pure text work, shared by the command line and the web console.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/proto.h"

namespace control {

// How the command on one agent ended.
struct AgentOutcome {
  std::string agent;
  std::string id;                           // of the command sent; empty when none was
  std::optional<proto::Result> final;       // the final result; nullopt: none came ("no answer")
  std::string notSent;                      // why the command was not sent (signing, publishing)
  std::uint64_t bytes = 0;                  // output bytes handed out, both streams
  std::optional<std::int64_t> missingFrom;  // the first chunk that never came, if any
  std::int64_t dropped = 0;                 // chunks dropped: too far ahead, or too much waiting
  std::chrono::milliseconds elapsed{0};     // from publishing to the final result
  // No final result, and the broker connection was lost meanwhile: the outcome is not known.
  bool connectionLost = false;
  bool overCap = false;          // the agent sent more than its cap; the rest was dropped
  std::int64_t chunksLost = 0;   // chunks the final result counts that never came
  std::string localNote;                    // a fault on our side, e.g. an output file not written
  // Another run on the agent's account (a second agent logged in with its session code) refused
  // the command, which was bound to the first.
  bool otherRun = false;

  bool answered() const { return final.has_value(); }
  // Exited 0: no error, no signal (output cut at the cap still counts as exited 0).
  bool succeeded() const;
};

// One output stream of one agent as lines that begin with prefix ("buero-1: "). Text is fed in
// pieces that end anywhere; a line waits for its line feed, and a piece of a line longer than
// maxLine bytes goes out as a line of its own, so a stream without line feeds is not held
// whole.
class PrefixedLines {
 public:
  explicit PrefixedLines(std::string prefix, std::size_t maxLine = 64 * 1024)
      : prefix_(std::move(prefix)), maxLine_(maxLine) {}
  // The complete lines of everything fed so far, each with prefix and line feed.
  std::string feed(std::string_view text);
  // The partial last line with prefix and a line feed added; empty when there is none.
  std::string finish();

 private:
  std::string prefix_;
  std::size_t maxLine_;
  std::string partial_;
};

// What the control side adds to an agent's outcome ("sent more than its 1 MiB cap", "N of M
// output chunks lost between agent and control side", "connection lost"); empty when nothing.
std::string engineNote(const AgentOutcome& o);

// The summary table, sorted by agent: AGENT EXIT SIGNAL MS BYTES NOTE, one line each, every
// text from the agent rendered. NOTE says "no answer", "cut at 1 MiB", or the agent's error, and
// then the local note.
std::string summaryTable(std::vector<AgentOutcome> outcomes);

// 0 when every agent exited 0 and none lost output chunks; 126 when the broker connection was
// lost for good (some outcome is not known); 125 when no agent answered; 1 otherwise.
int fanoutExitCode(const std::vector<AgentOutcome>& outcomes);

}  // namespace control
