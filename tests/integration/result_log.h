// The results of agents as a control side receives them, by command ID: every payload in its
// order of arrival, the chunks by "seq" (a repeated one counts once), the final results in their
// order and the chunks' output joined. add() is safe from a client's handler thread, so the log
// serves ControlSide as its Log.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent_process.h"
#include "proto/proto.h"

namespace itest {

class ResultLog {
 public:
  void add(const std::string& payload);

  // Every result of id once a result with "done" has come, with whatever follows it within
  // 100 ms (a second final result would be a fault); nullopt when none came in time. The control
  // side takes its messages one after the other in their order of arrival, which for one topic
  // is the order of publishing: the chunks published before the final result are here with it.
  std::optional<std::vector<std::string>> waitDone(const std::string& id, Duration timeout);
  // The n-th final result of id (from 1), once it came; nullopt when it did not in time.
  std::optional<proto::Result> waitFinal(const std::string& id, std::size_t n, Duration timeout);
  // Waits until at least n results of id have come; true when they did within timeout.
  bool waitCount(const std::string& id, std::size_t n, Duration timeout);
  // Waits until at least n different chunks of id have come.
  bool waitChunks(const std::string& id, std::size_t n, Duration timeout);
  // Waits until the chunks of id carry at least n bytes of output; true when they did in time.
  bool waitOutput(const std::string& id, std::size_t n, Duration timeout);

  // The payloads of id so far, as they came.
  std::vector<std::string> of(const std::string& id) const;
  // The chunks of id seen so far, by "seq", and its first final result if it came.
  std::map<std::int64_t, proto::Result> chunks(const std::string& id) const;
  std::optional<proto::Result> final(const std::string& id) const;
  // The output of id's chunks, joined in their order of arrival.
  std::string output(const std::string& id) const;
  // When the first result with "done" of id came (the clock's epoch when none came).
  std::chrono::steady_clock::time_point doneAt(const std::string& id) const;

 private:
  struct Entry {
    std::vector<std::string> payloads;
    std::map<std::int64_t, proto::Result> chunks;
    std::vector<proto::Result> finals;
    std::string output;
    std::size_t outputBytes = 0;
    std::chrono::steady_clock::time_point doneAt{};
  };
  template <class Pred>
  bool waitUntil(const std::string& id, Duration timeout, Pred pred);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Entry> byId_;
};

}  // namespace itest
