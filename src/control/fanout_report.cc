#include "control/fanout_report.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "base/render.h"

namespace control {

bool AgentOutcome::succeeded() const {
  return final && final->Err.empty() && final->Signal.empty() && final->Exit == 0;
}

std::string PrefixedLines::feed(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const std::size_t room = maxLine_ > partial_.size() ? maxLine_ - partial_.size() : 0;
    const std::size_t lf = text.find('\n');
    if (lf != std::string_view::npos && lf < room) {
      out += prefix_;
      out += partial_;
      out.append(text.substr(0, lf + 1));
      partial_.clear();
      text.remove_prefix(lf + 1);
    } else if (text.size() < room) {
      partial_.append(text);
      break;
    } else {
      // Too long for one line: what fits goes out as a line of its own.
      partial_.append(text.substr(0, room));
      text.remove_prefix(room);
      out += prefix_;
      out += partial_;
      out += '\n';
      partial_.clear();
    }
  }
  return out;
}

std::string PrefixedLines::finish() {
  if (partial_.empty()) return {};
  std::string out = prefix_ + partial_ + "\n";
  partial_.clear();
  return out;
}

namespace {

void column(std::string& out, const std::string& text, std::size_t width) {
  out += text;
  if (text.size() < width) out.append(width - text.size(), ' ');
  out += ' ';
}

struct Cells {
  std::string agent, exit, signal, ms, bytes, note;
};

}  // namespace

std::string engineNote(const AgentOutcome& o) {
  std::string note;
  auto add = [&](const std::string& text) { note += (note.empty() ? "" : "; ") + text; };
  if (o.connectionLost) add("connection lost");
  if (o.overCap) add("sent more than its 1 MiB cap");
  if (o.otherRun) add("a second agent on this account refused it: two agents use its session code");
  if (o.chunksLost > 0 && o.final) {
    add(std::to_string(o.chunksLost) + " of " + std::to_string(o.final->Chunks) +
        " output chunks lost between agent and control side");
  }
  return note;
}

namespace {

Cells cellsOf(const AgentOutcome& o) {
  Cells c;
  c.agent = base::zeigeWort(o.agent);
  c.exit = c.signal = c.ms = "-";
  c.bytes = std::to_string(o.bytes);
  if (!o.notSent.empty()) {
    c.note = "not sent: " + base::zeigeZeile(o.notSent);
  } else if (o.connectionLost) {
    c.note = "connection lost";
  } else if (!o.final) {
    c.note = "no answer";
  } else {
    const proto::Result& f = *o.final;
    if (f.Err.empty()) c.exit = std::to_string(f.Exit);
    if (!f.Signal.empty()) c.signal = base::zeigeWort(f.Signal);
    c.ms = std::to_string(f.Ms);
    if (!f.Err.empty()) {
      c.note = base::zeigeZeile(f.Err);
    } else if (f.Truncated && !o.overCap) {
      c.note = "cut at 1 MiB";
    }
    if (std::string extra = engineNote(o); !extra.empty()) {
      c.note += (c.note.empty() ? "" : "; ") + extra;
    }
  }
  if (!o.localNote.empty()) c.note += (c.note.empty() ? "" : "; ") + base::zeigeZeile(o.localNote);
  return c;
}

}  // namespace

std::string summaryTable(std::vector<AgentOutcome> outcomes) {
  std::sort(outcomes.begin(), outcomes.end(),
            [](const AgentOutcome& a, const AgentOutcome& b) { return a.agent < b.agent; });
  std::vector<Cells> rows;
  rows.push_back({"AGENT", "EXIT", "SIGNAL", "MS", "BYTES", "NOTE"});
  for (const AgentOutcome& o : outcomes) rows.push_back(cellsOf(o));
  std::size_t agentWidth = 0;
  for (const Cells& c : rows) agentWidth = std::max(agentWidth, c.agent.size());
  std::string out;
  for (const Cells& c : rows) {
    std::string line;
    column(line, c.agent, agentWidth);
    column(line, c.exit, 5);
    column(line, c.signal, 12);
    column(line, c.ms, 8);
    column(line, c.bytes, 9);
    line += c.note;
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line;
    out += '\n';
  }
  return out;
}

int fanoutExitCode(const std::vector<AgentOutcome>& outcomes) {
  bool anyAnswer = false;
  bool allZero = true;
  for (const AgentOutcome& o : outcomes) {
    if (o.connectionLost) return 126;
    anyAnswer = anyAnswer || o.answered();
    allZero = allZero && o.succeeded() && o.chunksLost == 0 && !o.overCap;
  }
  if (allZero) return 0;
  return anyAnswer ? 1 : 125;
}

}  // namespace control
