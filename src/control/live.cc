#include "control/live.h"

#include <algorithm>
#include <ctime>
#include <span>
#include <utility>

#include "base/format.h"
#include "base/random.h"
#include "base/render.h"
#include "control/discovery.h"
#include "control/fanout.h"
#include "control/status.h"

namespace control {

std::vector<std::string> capsNeeded(const proto::Command& cmd) {
  std::vector<std::string> caps;
  auto need = [&](std::string_view c) { caps.emplace_back(c); };
  if (!cmd.Cancel.empty()) need(proto::kCapCancel);
  if (!cmd.Input.empty() || cmd.StdinOpen) need(proto::kCapInput);
  if (!cmd.Op.empty()) need(proto::kCapFiles);
  if (!cmd.Stdin.empty() && cmd.Input.empty() && cmd.Op.empty()) need(proto::kCapStdin);
  if (cmd.Binary) need(proto::kCapBinary);
  return caps;
}

base::Status checkCaps(std::string_view agent, const proto::Status& status,
                       const proto::Command& cmd) {
  for (const std::string& cap : capsNeeded(cmd)) {
    if (std::find(status.Caps.begin(), status.Caps.end(), cap) != status.Caps.end()) continue;
    return base::errorf("%s does not understand \"%s\" (its status lists %s): nothing was sent",
                        base::zeigeWort(agent), cap,
                        status.Caps.empty() ? std::string("no live actions")
                                            : base::zeigeArgv(status.Caps));
  }
  return {};
}

LiveLink::LiveLink(mqtt::Client& client, std::string agent, LiveSettings settings)
    : client_(client), agent_(std::move(agent)), settings_(std::move(settings)) {}

LiveLink::~LiveLink() {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, p] : pending_) ids.push_back(id);
  }
  for (const std::string& id : ids) router_->remove(id);
  std::lock_guard closing(gate_->mu);
  gate_->open = false;
}

base::Result<std::unique_ptr<LiveLink>> LiveLink::open(mqtt::Client& client, std::string agent,
                                                       LiveSettings settings) {
  if (base::Status st = proto::CheckAgentID(agent); !st) return st.error();
  std::unique_ptr<LiveLink> link(new LiveLink(client, std::move(agent), std::move(settings)));
  DiscoveryOptions only{.wildcard = false, .quiet = std::chrono::milliseconds(500),
                        .limit = link->settings_.statusWait};
  auto found = discoverAgents(client, link->settings_.prefix, {link->agent_}, only);
  if (!found) return found.error();
  auto it = found->byAgent.find(link->agent_);
  if (it == found->byAgent.end()) return base::errorf("no status for %s", link->agent_);
  link->status_ = it->second.status;
  if (link->status_.State != "online") {
    return base::errorf("%s is not online", base::zeigeWort(link->agent_));
  }
  link->session_ = sessionToBind(link->status_);
  // A stop, an input or a file piece goes only to the run of the agent its status names, so
  // that a copy of it cannot act again on a later run.
  if (link->session_.empty()) {
    return base::errorf("%s: %s", base::zeigeWort(link->agent_), kNotBound);
  }
  link->router_ = std::make_unique<ResultRouter>(client, link->settings_.prefix);
  if (base::Status st = link->router_->listen({link->agent_}); !st) return st.error();
  return link;
}

void LiveLink::take(std::string_view from, proto::Result r) {
  // Only the agent itself can publish on its result topic.
  if (from != agent_) return;
  std::shared_ptr<Pending> p;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(r.ID);
    if (it == pending_.end()) return;
    p = it->second;
  }
  // The client delivers one message after the other, so this command's results are taken in
  // order; the lock only guards the map and the final result that wait reads.
  const bool done = r.Done;
  const std::string agent = agent_;
  std::vector<proto::Result> ready = p->collector.add(std::move(r));
  for (const proto::Result& chunk : ready) {
    if (settings_.recorder != nullptr && p->chunksRecorded) {
      (void)settings_.recorder->result(agent, chunk);
    }
    if (p->output) p->output(chunk);
  }
  if (done && p->collector.final()) {
    for (const proto::Result& late : p->collector.drain()) {
      if (p->output) p->output(late);
    }
    if (settings_.recorder != nullptr) (void)settings_.recorder->result(agent, *p->collector.final());
    {
      std::lock_guard lock(mu_);
      p->final = p->collector.final();
    }
    cv_.notify_all();
  }
}

base::Result<std::string> LiveLink::send(proto::Command cmd, Output output) {
  base::Result<Prepared> p = prepare(std::move(cmd));
  if (!p) return p.error();
  return sendPrepared(std::move(*p), std::move(output));
}

base::Result<LiveLink::Prepared> LiveLink::prepare(proto::Command cmd) const {
  cmd.Agent = agent_;
  cmd.ID = base::randHex(8);
  cmd.Nonce = base::randHex(16);
  cmd.Ts = static_cast<std::int64_t>(std::time(nullptr));
  cmd.Session = session_;
  if (base::Status st = checkCaps(agent_, status_, cmd); !st) return st.error();
  if (cmd.Stdin.size() > proto::kMaxStdin) {
    return base::errorf("%d bytes of input: at most %d go with one command", cmd.Stdin.size(),
                        proto::kMaxStdin);
  }
  proto::Envelope env;
  env.Payload = proto::WriteCommand(cmd);
  if (!settings_.sign) return base::Error("no signing key");
  base::Result<std::string> sig = settings_.sign(env.Payload);
  if (!sig) return sig.error();
  env.Sig = std::move(*sig);
  std::string envelope = proto::WriteEnvelope(env);
  return Prepared{std::move(cmd), std::move(envelope)};
}

base::Result<std::string> LiveLink::sendPrepared(Prepared prepared, Output output) {
  const proto::Command& cmd = prepared.cmd;
  if (settings_.recorder != nullptr) {
    // Durable before the envelope goes out.
    const Recorder::Sending how{.keyFingerprint = settings_.keyFingerprint};
    if (base::Status st = settings_.recorder->sentBatch(std::span(&cmd, 1), how); !st) {
      return base::wrap("history: %w", st.error());
    }
  }
  auto p = std::make_shared<Pending>();
  p->output = std::move(output);
  // The bytes of fetched file pieces go to the recorder too, which keeps their count, not them.
  p->chunksRecorded = true;
  {
    std::lock_guard lock(mu_);
    pending_[cmd.ID] = p;
  }
  router_->add(cmd.ID, [this, gate = gate_](std::string_view from, proto::Result r) {
    std::lock_guard open(gate->mu);
    if (gate->open) take(from, std::move(r));
  });
  auto token = client_.publish(proto::TopicCmd(settings_.prefix, agent_), 1, false,
                               std::move(prepared.envelope));
  token->wait();
  if (base::Status st = token->result(); !st) {
    forget(cmd.ID);
    return base::wrap("the command could not be published: %w", st.error());
  }
  return cmd.ID;
}

std::optional<proto::Result> LiveLink::wait(const std::string& id, std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return std::nullopt;
  std::shared_ptr<Pending> p = it->second;
  cv_.wait_for(lock, wait, [&] { return p->final.has_value(); });
  return p->final;
}

base::Result<proto::Result> LiveLink::call(proto::Command cmd, std::chrono::milliseconds wait,
                                           Output output) {
  base::Result<std::string> id = send(std::move(cmd), std::move(output));
  if (!id) return id.error();
  std::optional<proto::Result> final = this->wait(*id, wait);
  forget(*id);
  if (!final) {
    if (settings_.recorder != nullptr) (void)settings_.recorder->noAnswer(agent_, *id);
    return base::errorf("no answer from %s within %d s", agent_,
                        std::chrono::duration_cast<std::chrono::seconds>(wait).count());
  }
  return *final;
}

void LiveLink::forget(const std::string& id) {
  router_->remove(id);
  std::lock_guard lock(mu_);
  pending_.erase(id);
}

}  // namespace control
