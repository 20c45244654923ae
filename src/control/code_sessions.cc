#include "control/code_sessions.h"

#include "base/format.h"
#include "base/render.h"
#include "control/discovery.h"

namespace control {

using namespace std::chrono_literals;

std::string runOf(const proto::Status& s) {
  if (!s.Session.empty()) return s.Session;
  return base::format("%s/%d", s.Host, s.Pid);
}

CodeUse useOf(const proto::Status& s) {
  return {runOf(s), s.Host, s.User, s.Ts};
}

CodeStep codeStep(const CodeAccount& code, const proto::Status& s) {
  if (s.Ts < code.created - kCodeClockSkew) return CodeStep::kNone;
  if (s.State == "offline") return CodeStep::kEnded;
  if (s.State != "online") return CodeStep::kNone;
  if (code.first.since == 0) return CodeStep::kFirstUse;
  const std::string run = runOf(s);
  if (run == code.first.session || run == code.second.session) return CodeStep::kNone;
  return CodeStep::kSecondUse;
}

std::string secondAgentWarning(const CodeAccount& code) {
  auto host = [](const CodeUse& u) {
    return u.host.empty() ? std::string("a host without a name")
                          : base::zeigeWortCut(u.host, 256);
  };
  return base::format(
      "session code %s is used by two agents: %s (first) and %s; revoke it: tova-ctl code "
      "--revoke %s",
      base::zeigeWort(code.account), host(code.first), host(code.second),
      base::zeigeWort(code.account));
}

base::Status clearStatus(mqtt::Client& client, const std::string& prefix, const std::string& agent,
                         bool verify) {
  const std::string topic = proto::TopicStatus(prefix, agent);
  auto pub = client.publish(topic, 1, true, "");
  if (!pub->waitFor(10s)) return base::errorf("clearing the status of %s: no answer", agent);
  if (auto r = pub->result(); !r) return base::wrap("clearing the status of " + agent + ": %w", r.error());
  // A broker that does not let the account publish there still acknowledges (MQTT 3.1.1 has no
  // way to say no): read it back.
  if (!verify) return {};
  DiscoveryOptions o;
  o.wildcard = false;
  o.quiet = 300ms;
  o.limit = 2s;
  auto found = discoverAgents(client, prefix, {agent}, o);
  if (!found) return base::wrap("clearing the status of " + agent + ": %w", found.error());
  if (found->byAgent.contains(agent)) {
    return base::errorf(
        "the retained status of %s stays: the control account may not publish on %s (the role "
        "that broker init makes allows it; by hand: publishClientSend on <prefix>/+/status)",
        agent, topic);
  }
  return {};
}

}  // namespace control
