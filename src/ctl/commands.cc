#include "ctl/commands.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <filesystem>
#include <map>
#include <set>
#include <mutex>
#include <optional>
#include <vector>

#include "base/format.h"
#include "base/random.h"
#include "base/render.h"
#include "console/broker.h"
#include "console/server.h"
#include "control/code_sessions.h"
#ifndef _WIN32
#include "ctl/team_cmd.h"
#endif
#include "control/collector.h"
#include "control/discovery.h"
#include "control/dynsec.h"
#include "control/fanout.h"
#include "control/glob.h"
#include "control/record.h"
#include "control/history.h"
#include "control/live.h"
#include "control/snippet_store.h"
#include "control/provision.h"
#include "control/status.h"
#include "control/terminal.h"
#include "ctl/output_writer.h"
#include "ctl/audit_cmd.h"
#include "ctl/broker_cmd.h"
#include "ctl/cli.h"
#include "ctl/history_cmd.h"
#include "ctl/operator_cmd.h"
#include "ctl/keys.h"
#include "ctl/live_cmd.h"
#include "ctl/options.h"
#include "ctl/run_many.h"
#include "ctl/snippet_cmd.h"
#include "mqtt/client.h"
#include "mqtt/url.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/signals.h"
#include "platform/sysinfo.h"
#include "proto/proto.h"

namespace ctl {

void connectionNotice(bool up) {
  say(up ? "the connection to the broker is back"
         : "the connection to the broker was lost; reconnecting");
}

control::DroppedMessages& droppedMessages() {
  static control::DroppedMessages dropped;
  return dropped;
}

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kUsage =
    "usage: tova-ctl <command> [flags]\n"
    "\n"
    "commands:\n"
    "  keygen DIR                 make the signing key pair in DIR\n"
    "  run [flags] TARGET... -- PROGRAM ARGS...\n"
    "                             run a signed command on agents and show its output\n"
    "  status [AGENT]             the retained status of AGENT, or of every agent\n"
    "  code                       a fresh session code with its broker account\n"
    "  console [--listen ADDR:PORT] [--history FILE] [--provision] | console --link\n"
    "                             the web console: agents, runs and their output in a browser\n"
    "  broker add-agent|remove-agent|list|sweep\n"
    "                             accounts on a broker with the dynamic-security plugin\n"
    "  history [AGENT]            commands run so far; history show ID, history prune\n"
    "  stop AGENT ID|TAG          stop a running command\n"
    "  get AGENT REMOTE [LOCAL]   fetch a file;  put AGENT LOCAL REMOTE: write one\n"
    "  shell AGENT                a remote shell in line mode\n"
#ifndef _WIN32
    "  operator add|list|remove|passwd|reset-2fa\n"
    "                             the operators of the team console\n"
#endif
    "  snippet list|show|add|remove\n"
    "                             saved commands with parameters, for run --snippet\n"
    "  audit export --since D [--until D] --format json\n"
    "                             the record of who did what, as JSON lines\n"
    "\n"
    "broker flags (or TOVA_CTL_* variables):\n"
    "  --broker URL    TOVA_CTL_BROKER    tcp://, ssl://, ws://, wss://, unix://\n"
    "  --prefix P      TOVA_CTL_PREFIX    topic prefix (default tova)\n"
    "  --user U        TOVA_CTL_USER      broker account\n"
    "  --pass-file F   TOVA_CTL_PASS      broker password (file: first line)\n"
    "  --ca FILE       TOVA_CTL_CA        CA certificates for the broker\n"
    "  --insecure      TOVA_CTL_INSECURE=1  do not verify the broker's certificate\n"
    "  --key FILE      TOVA_CTL_KEY       the private signing key (run)\n"
    "  --history FILE  TOVA_CTL_HISTORY   the history file (\"off\": none)\n"
    "  --by NAME       TOVA_CTL_BY        the operator's name, shown to the person at the PC\n"
    "                                     with each command (default: your full name)\n"
    "  --syslog        TOVA_CTL_SYSLOG=1  each audit event also to the local system log\n"
    "\n"
    "tova-ctl <command> --help tells more.\n";

constexpr const char* kRunHelp =
    "usage: tova-ctl run [--dir D] [--env K=V]... [--secret-env K=V]... [--timeout S]\n"
    "                    [--wait S] [--raw] [--stdin FILE|-] [--unbound] AGENT -- PROGRAM ARGS...\n"
    "       tova-ctl run [flags] [--all] [--parallel N] [--out DIR] [--agents FILE]\n"
    "                    TARGET... -- PROGRAM ARGS...\n"
    "       tova-ctl run [flags] --snippet NAME [KEY=VALUE]... TARGET...\n"
    "\n"
    "Signs the command with the private key (--key), binds it to AGENT's current run as its\n"
    "retained status announces it, publishes it and streams its standard output and standard\n"
    "error here. An agent whose status is missing or names no session (withheld, offline, an\n"
    "older agent) is not sent the command: a copy of it could run again after the agent\n"
    "restarts. --unbound sends it unbound all the same, with a warning. Output and standard\n"
    "error here, in order, each chunk once. On a terminal the output is shown with control\n"
    "characters made visible (^[ for escape, \\xNN for invalid bytes; line feeds and tabs stay);\n"
    "--raw passes it unchanged there too. A file or pipe always gets the bytes unchanged.\n"
    "--secret-env sets a variable like --env; the history keeps its name, not its value.\n"
    "--stdin FILE (or - for our standard input) gives the program those bytes as its standard\n"
    "input, at most 768 KiB. On a terminal Ctrl-C sends the signed stop of the command (its end\n"
    "then says \"abbruch\"); a second Ctrl-C leaves without waiting.\n"
    "--snippet NAME runs a saved command instead (tova-ctl snippet --help): each agent the\n"
    "variant for the OS its status names, KEY=VALUE filling the snippet's {KEY}.\n"
    "Exits with the remote exit code, or:\n"
    "  120 remote exit code above 119   121 output was cut at the agent's cap\n"
    "  122 the agent answered with an error   123 the command ran out of time\n"
    "  124 the agent's session ended   125 no answer in time (--wait, default limit + 15 s)\n"
    "  126 the broker could not be used   2 usage or key problem\n"
    "\n"
    "Many agents: a TARGET is an agent's name or a pattern (buero-*, pc-?, pc-[1-3]) matched\n"
    "against the agents whose retained status says online; --all takes every agent online.\n"
    "Several targets, a pattern, --all or --out run the command on each agent with an envelope\n"
    "of its own, at most N at once (--parallel, default 64). Each output line is shown with the\n"
    "agent's name in front (\"buero-1: ...\", its standard output on ours, its standard error on\n"
    "ours; a last line without line feed gets one when the agent ends), or with --out DIR\n"
    "written byte for byte into DIR/<agent>.stdout and DIR/<agent>.stderr. Then a table on\n"
    "standard output, sorted by agent: AGENT EXIT SIGNAL MS BYTES NOTE (\"no answer\", \"cut at\n"
    "1 MiB\", or the agent's error). While waiting, a terminal on standard error shows\n"
    "\"12/200 done, 1 failed\". --agents FILE names agents (one a line, # comments) whose\n"
    "statuses are asked for by topic too, for brokers that hand retained statuses only to exact\n"
    "subscriptions (RabbitMQ). Exits 0 when every agent exited 0, 125 when none answered, 1\n"
    "otherwise; 2 when a pattern matches no online agent (or --all finds none).\n";

constexpr const char* kStatusHelp =
    "usage: tova-ctl status [--agents FILE] [AGENT]\n"
    "\n"
    "Shows the retained status of AGENT, or of every agent under the prefix, as a table. The\n"
    "agent's name is the one in the topic; a status whose payload names another agent is\n"
    "ignored. What an agent sent is shown rendered: quoted, with control characters escaped.\n"
    "--agents FILE names agents (one a line, # comments) whose status topics are subscribed\n"
    "one by one as well: some brokers (RabbitMQ) give retained statuses only to those.\n";

constexpr const char* kKeygenHelp =
    "usage: tova-ctl keygen DIR\n"
    "\n"
    "Writes a new Ed25519 key pair: DIR/tova-ctl.key (PKCS#8 PEM, readable\n"
    "by you alone: mode 0600, on Windows an ACL for your account only) and\n"
    "DIR/tova-ctl.pub (PKIX PEM; give it to the agent as TOVA_SIGN_PUB or build it in).\n"
    "Existing files are never overwritten.\n";

constexpr const char* kCodeHelp =
    "usage: tova-ctl code [--provision [--ttl 2h] [--note TEXT]]\n"
    "       tova-ctl code --revoke ACCOUNT\n"
    "       tova-ctl code --list\n"
    "\n"
    "Makes a fresh session code, shown in groups for reading aloud, with the broker account\n"
    "and password that it gives (provision them on the broker before handing out the code).\n"
    "--provision also makes that account on a broker with the dynamic-security plugin (with\n"
    "the administrator's --user and --pass-file), allowed what an agent needs, and records its\n"
    "expiry (--ttl: s, m, h, d; default 2h) in the history file (--history FILE); a code\n"
    "whose account is taken is made again. `tova-ctl broker sweep` deletes expired ones.\n"
    "--note says for whom the code is; --list shows the recorded codes with their note and the\n"
    "agent (host) that used each, and warns of a code that two agents used.\n"
    "--revoke ACCOUNT deletes a code's account (the broker disconnects an agent using it) and\n"
    "clears its retained status. A code ends with its session: the running console (with\n"
    "--provision) and `broker sweep` delete the account once its agent went offline.\n";

constexpr const char* kConsoleHelp =
    "usage: tova-ctl console [--listen ADDR:PORT] [--history FILE] [--agents FILE] [--provision]\n"
    "       tova-ctl console --link [--listen ADDR:PORT]\n"
    "\n"
    "Serves the web console: the agents and their status, live; commands run on one agent or\n"
    "several with their output streaming in; the runs of this session. It listens on\n"
    "127.0.0.1 and a free port unless --listen says otherwise, and prints the link to open, with\n"
    "a token that works once: the page that opens it is logged in for as long as its tab lives.\n"
    "--link prints a fresh link for the console already running (another browser, a lost\n"
    "tab); with several consoles running, --listen names the one. Commands are\n"
    "signed here with the key (--key); the page never sees it. Every command is recorded in\n"
    "the history file (--history, TOVA_CTL_HISTORY; default ~/.local/state/tova/history.sqlite),\n"
    "whose commands the page lists and shows again. Session codes made on the page get their\n"
    "broker account with --provision (as code --provision), and can be revoked there.\n"
    "The agents of --agents FILE (one name a line) and those in the history are looked up by\n"
    "their exact status topics too, for brokers (RabbitMQ) that hand retained statuses only to\n"
    "those.\n"
    "Runs until interrupted.\n"
    "The traffic is plain HTTP: on an address other than loopback anyone on the way can read it.\n";

}  // namespace

// A connected client, or the error text.
base::Result<std::shared_ptr<mqtt::Client>> connect(const Settings& s) {
  if (s.broker.empty()) return base::Error("no broker: give --broker or TOVA_CTL_BROKER");
  mqtt::Options o;
  o.broker = s.broker;
  o.clientId = "tova-ctl-" + base::randHex(4);
  o.user = s.user;
  o.password = s.pass;
  // Only the TLS schemes need the roots, whose loading takes a good part of a run's start.
  const std::optional<mqtt::BrokerUrl> url = mqtt::parseBrokerUrl(s.broker);
  if (!url || url->transport == mqtt::Transport::kTls || url->transport == mqtt::Transport::kWss) {
    auto tls = tlsContext(s);
    if (!tls) return tls.error();
    o.tls = *tls;
  }
  // Results then come in the order in which the agent published them.
  o.orderedDelivery = true;
  // A result carries at most 16 KiB of output, which its JSON text can make about six times
  // longer; statuses are small. Anything much larger is not from an agent of ours.
  o.maxIncomingPacketBytes = 4 * 1024 * 1024;
  // Such a message (any agent account can publish one on its own topics) costs only itself: it
  // is passed over and said, and the one connection of every run stays.
  o.onOversized = [prefix = s.prefix](const std::string& topic, std::size_t bytes) {
    say(droppedMessages().add(prefix, topic, bytes));
  };
  // A lost connection comes back by itself, subscribed again, well before the agents send
  // again what the broker did not take (their first try is 2 s after their own loss). The
  // session stays on the broker meanwhile, so that results published while this side was away
  // are kept for it (within the broker's queue limits) rather than dropped; a broker restart
  // ends it, and then the agents send again what it had not taken.
  o.reconnect = mqtt::Options::Reconnect{.first = 500ms, .max = 5s};
  o.cleanSession = false;
  mqtt::Options ending = o;
  ending.cleanSession = true;
  ending.reconnect.reset();
  ending.will.reset();
  // Once this client is gone its session is ended, so that the broker keeps nothing for it: a
  // clean connect with the same identifier. A process killed before leaves it to the broker's
  // expiry of sessions (persistent_client_expiration, see the README).
  auto connected = std::make_shared<std::atomic<bool>>(false);
  auto client = std::shared_ptr<mqtt::Client>(
      new mqtt::Client(std::move(o)), [ending, connected](mqtt::Client* used) {
        delete used;
        if (!*connected) return;
        // Accepted is enough: a clean session ends with its connection, and there is no will.
        auto end = std::make_shared<mqtt::Client>(ending);
        end->connect()->waitFor(2s);
      });
  auto token = client->connect();
  token->wait();
  if (auto r = token->result(); !r) return base::wrap("broker: %w", r.error());
  *connected = true;
  return client;
}

namespace {

// One plain target: the output as it comes, the exit code the agent's.
int runOne(mqtt::Client& client, const proto::Command& cmd, control::FanoutSettings fs, bool raw,
           std::int64_t waitS, InterruptHook* interrupts = nullptr) {
  std::optional<proto::Status> status;
  // The result topic is asked for with the status topics: their answers share a round trip.
  control::ResultRouter router(client, fs.prefix);
  std::function<base::Status()> listening = router.startListening({cmd.Agent});
  fs.router = &router;
  // The command is bound to the agent's current run, so that it cannot be replayed to a later
  // one. An agent that announces no run gets it only with --unbound.
  control::DiscoveryOptions only{.wildcard = false, .quiet = 500ms, .limit = 5s};
  if (auto found = control::discoverAgents(client, fs.prefix, {cmd.Agent}, only)) {
    if (auto it = found->byAgent.find(cmd.Agent); it != found->byAgent.end()) {
      fs.sessions[cmd.Agent] = control::sessionToBind(it->second.status);
      fs.seats[cmd.Agent] = {it->second.status.Host, it->second.status.User};
      status = it->second.status;
    }
  }
  if (fs.sessions[cmd.Agent].empty()) {
    if (!fs.unbound) {
      say(base::format("%s: %s; --unbound sends it anyway", cmd.Agent, control::kNotBound));
      client.disconnect(500ms);
      return kExitUsage;
    }
    say(base::format("warning: %s: sent unbound, as its status names no session", cmd.Agent));
  }
  // Standard input goes only to an agent that says it understands it, and nothing is signed
  // otherwise; Ctrl-C on a terminal sends the stop.
  if (auto st = control::checkCaps(cmd.Agent, status.value_or(proto::Status{}), cmd); !st) {
    say(base::zeigeZeile(st.error().text()));
    client.disconnect(500ms);
    return kExitUsage;
  }
  std::optional<StopOnInterrupt> stopper;
  if (interrupts != nullptr) stopper.emplace(*interrupts, client, fs, cmd.Agent, status);
  // Results arrive in the order in which the agent published them, and it publishes the final
  // result after every chunk: a chunk still missing then was lost. The collector puts the two
  // streams' chunks back into their order and drops repeats.
  OutputWriter output(raw);
  control::FanoutEvents events;
  events.output = [&](const std::string&, const proto::Result& chunk) { output.write(chunk); };
  events.sent = [&](const proto::Command& c) {
    if (stopper) stopper->sent(c);
  };
  events.missing = [](const std::string&, std::int64_t from) {
    say(base::format("output chunks from %d on are missing", from));
  };
  events.recorderFailed = [](const base::Error& e) {
    say("warning: the history is not kept: " + e.text());
  };
  events.connection = connectionNotice;
  const base::Status listened = listening();
  auto outcomes = listened ? control::fanOut(client, cmd, {cmd.Agent}, fs, events)
                           : base::Result<std::vector<control::AgentOutcome>>(listened.error());
  if (!outcomes) {
    say(outcomes.error().text());
    client.disconnect(500ms);
    return kExitBroker;
  }
  const control::AgentOutcome& o = outcomes->front();
  output.finish();
  if (o.dropped > 0) {
    say(base::format("%d output chunks dropped: numbered too far ahead, or too many waiting",
                     o.dropped));
  }
  client.disconnect(500ms);
  if (!o.notSent.empty()) {
    // Without an id it was never signed: a key problem.
    say(o.id.empty() ? o.notSent : "the command could not be published");
    return o.id.empty() ? kExitUsage : kExitBroker;
  }
  const std::optional<proto::Result>& final = o.final;
  if (o.connectionLost) {
    say(base::format("connection lost: the broker connection went while the command ran and no "
                     "final result came; what %s did is not known",
                     cmd.Agent));
    return kExitBroker;
  }
  if (o.overCap) {
    say(base::format("%s sent more than its 1 MiB cap; the rest was dropped", cmd.Agent));
  }
  if (o.chunksLost > 0 && final) {
    say(base::format("%d of %d output chunks lost between agent and control side", o.chunksLost,
                     final->Chunks));
  }
  if (o.otherRun) {
    say(base::format("warning: a second agent on this account refused it: two agents use the "
                     "session code of %s (tova-ctl status names them)",
                     cmd.Agent));
  }
  if (!final) {
    const std::string dropped = droppedMessages().noteFor(cmd.Agent);
    say(base::format("no answer from %s within %d s%s", cmd.Agent, waitS,
                     dropped.empty() ? "" : " (" + dropped + ")"));
    say(kCheckHint);
    return kExitNoAnswer;
  }
  if (!final->Err.empty()) {
    say(base::format("%s: %s", cmd.Agent, base::zeigeZeile(final->Err)));
    return kExitErrorResult;
  }
  if (final->Signal == "timeout") {
    say(base::format("the command ran out of time after %d ms", final->Ms));
    return kExitTimeout;
  }
  if (final->Signal == "abbruch") {
    say(base::format("the command was stopped after %d ms", final->Ms));
    return 130;
  }
  if (final->Signal == "sitzungsende") {
    say("the agent's session ended while the command ran");
    return kExitSessionEnded;
  }
  if (final->Truncated) {
    if (!o.overCap) {
      say(base::format("output was cut at the agent's limit; remote exit code %d", final->Exit));
    }
    return kExitTruncated;
  }
  if (o.chunksLost > 0) return 1;
  if (final->Exit < 0 || final->Exit > 119) {
    say(base::format("remote exit code %d", final->Exit));
    return kExitRemoteCodeTooLarge;
  }
  return static_cast<int>(final->Exit);
}

int cmdRun(const std::vector<std::string>& argv) {
  auto parsed = parseArgs(
      argv, {"dir", "env", "secret-env", "timeout", "wait", "parallel", "out", "agents", "stdin",
             "snippet"},
      {"raw", "all", "unbound"});
  if (!parsed) return usage(kRunHelp, parsed.error().text());
  const Args& a = *parsed;
  if (a.help) return usage(kRunHelp, "");
  // The targets come before "--" and the program after it; without "--" the first word is the
  // one target.
  std::vector<std::string> targets, program;
  if (a.beforeDashDash) {
    const auto split = a.positional.begin() + static_cast<std::ptrdiff_t>(*a.beforeDashDash);
    targets.assign(a.positional.begin(), split);
    program.assign(split, a.positional.end());
  } else if (!a.positional.empty()) {
    targets.push_back(a.positional[0]);
    program.assign(a.positional.begin() + 1, a.positional.end());
  }
  // A snippet is the command; each agent gets its variant once the statuses are known.
  std::optional<SnippetRun> snippet;
  if (a.flags.contains("snippet")) {
    auto s = snippetRunArgs(a);
    if (!s) return usage(kRunHelp, s.error().text());
    targets = s->targets;
    program.clear();
    snippet = std::move(*s);
  }
  const bool all = a.flags.contains("all");
  if ((program.empty() && !snippet) || (targets.empty() && !all)) {
    return usage(kRunHelp, "need AGENT -- PROGRAM ARGS...");
  }
  if (a.settings.keyFile.empty()) return usage(kRunHelp, "no key: give --key or TOVA_CTL_KEY");
  for (const std::string& t : targets) {
    if (control::isGlob(t)) continue;
    if (auto s = proto::CheckAgentID(t); !s) return usage(kRunHelp, s.error().text());
  }

  proto::Command cmd;
  cmd.Argv = program;
  cmd.By = a.settings.by;
  if (auto it = a.flags.find("dir"); it != a.flags.end()) cmd.Dir = it->second;
  if (auto it = a.flags.find("stdin"); it != a.flags.end()) {
    auto bytes = readStdinFlag(it->second);
    if (!bytes) return usage(kRunHelp, bytes.error().text());
    cmd.Stdin = std::move(*bytes);
  }
  // A secret value is sent as any other; the history keeps its name only.
  std::set<std::string> secretEnv;
  for (const char* flag : {"env", "secret-env"}) {
    for (auto [it, end] = a.flags.equal_range(flag); it != end; ++it) {
      const auto eq = it->second.find('=');
      if (eq == std::string::npos || eq == 0) {
        return usage(kRunHelp, std::string("--") + flag + " needs KEY=VALUE");
      }
      const std::string name = it->second.substr(0, eq);
      cmd.Env[name] = it->second.substr(eq + 1);
      if (flag == std::string_view("secret-env")) secretEnv.insert(name);
    }
  }
  auto number = [&](const char* flag, std::int64_t& out) {
    auto it = a.flags.find(flag);
    if (it == a.flags.end()) return true;
    const std::string& v = it->second;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
    return ec == std::errc() && end == v.data() + v.size() && out >= 0 && out < 100000000;
  };
  std::int64_t waitS = 0;
  std::int64_t parallel = 64;
  if (!number("timeout", cmd.TimeoutS)) return usage(kRunHelp, "--timeout needs seconds");
  if (!number("wait", waitS)) return usage(kRunHelp, "--wait needs seconds");
  if (!number("parallel", parallel) || parallel < 1) {
    return usage(kRunHelp, "--parallel needs a number of at least 1");
  }
  if (waitS == 0) waitS = (cmd.TimeoutS > 0 ? cmd.TimeoutS : 60) + 15;
  const bool raw = a.flags.contains("raw");
  ManyTargets many;
  many.targets = targets;
  many.all = all;
  many.raw = raw;
  if (auto it = a.flags.find("out"); it != a.flags.end()) many.outDir = it->second;
  if (auto it = a.flags.find("agents"); it != a.flags.end()) {
    auto names = control::readAgentsFile(it->second);
    if (!names) return usage(kRunHelp, names.error().text());
    many.known = std::move(*names);
  }
  // One plain target keeps the single run's output and exit codes; anything else is a fan-out.
  const bool single =
      targets.size() == 1 && !control::isGlob(targets[0]) && !all && many.outDir.empty();

  if (!cmd.Stdin.empty() && !single) return usage(kRunHelp, "--stdin takes one AGENT");
  auto key = SigningKey::load(a.settings.keyFile);
  if (!key) {
    say(key.error().text());
    return kExitUsage;
  }
  control::FanoutSettings fs;
  fs.prefix = a.settings.prefix;
  fs.parallel = static_cast<std::size_t>(parallel);
  fs.wait = std::chrono::seconds(waitS);
  fs.sign = [&key](std::string_view message) { return key->sign(message); };
  fs.keyFingerprint = key->fingerprint();
  fs.unbound = a.flags.contains("unbound");
  // What is signed is recorded in the history file, when there is one; a history that cannot be
  // opened was one warning already, and the run goes on without it.
  RunRecord record(a.settings);
  fs.recorder = record.recorder();
  fs.secretEnv = std::move(secretEnv);
  // Only a fan-out (or a snippet's choice of agents) looks for the agents of the history; a
  // single run names its one agent.
  if (!single || snippet) {
    for (std::string& name : record.knownAgents()) many.known.push_back(std::move(name));
  }

  // Before the client's threads start, which inherit the signals blocked.
  std::unique_ptr<InterruptHook> interrupts;
  if (single && platform::standardErrorIsTerminal()) interrupts = InterruptHook::start();
  auto client = connect(a.settings);
  if (!client) {
    say(client.error().text());
    return kExitBroker;
  }
  if (snippet) {
    if (auto s = resolveSnippetRun(**client, *snippet, many, cmd, fs); !s) {
      say(s.error().text());
      (*client)->disconnect(500ms);
      return kExitUsage;
    }
  }
  AuditLog(a.settings, record.recorder() != nullptr)
      .record(control::audit::kRun, all ? "--all" : auditTargets(targets), auditDetail(cmd));
  if (single) {
    cmd.Agent = targets[0];
    return runOne(**client, cmd, std::move(fs), raw, waitS, interrupts.get());
  }
  return runMany(**client, cmd, many, std::move(fs));
}

// Session codes in the book whose account's status shows them in use: the first run seen is
// linked to the code; another run than that is a second agent on the same code, said with both
// hosts and the command that revokes it. Without a code book nothing is said.
void warnOfCodesUsedTwice(const Args& a, const std::map<std::string, control::AgentStatus>& seen) {
  const std::optional<std::string> path = historyPath(a.settings);
  if (!path || !std::filesystem::exists(*path)) return;
  auto book = openCodeBook(a);
  if (!book) return;
  auto codes = (*book)->codes();
  if (!codes) return;
  for (control::CodeAccount& c : *codes) {
    // `status AGENT` speaks of that agent alone.
    if (!a.positional.empty() && a.positional[0] != c.account) continue;
    const auto it = seen.find(c.account);
    if (it != seen.end()) {
      const proto::Status& st = it->second.status;
      switch (control::codeStep(c, st)) {
        case control::CodeStep::kFirstUse:
          c.first = control::useOf(st);
          (void)(*book)->used(c.account, c.first, false);
          break;
        case control::CodeStep::kSecondUse:
          c.second = control::useOf(st);
          (void)(*book)->used(c.account, c.second, true);
          break;
        default:
          break;
      }
    }
    if (c.second.since != 0) say("warning: " + control::secondAgentWarning(c));
  }
}

int cmdStatus(const std::vector<std::string>& argv) {
  auto parsed = parseArgs(argv, {"agents"}, {});
  if (!parsed) return usage(kStatusHelp, parsed.error().text());
  const Args& a = *parsed;
  if (a.help) return usage(kStatusHelp, "");
  if (a.positional.size() > 1) return usage(kStatusHelp, "at most one AGENT");
  // One agent: its own topic. All: the wildcard, and the known agents' topics by name for
  // brokers that hand retained messages only to exact subscriptions.
  std::vector<std::string> known;
  control::DiscoveryOptions options;
  if (!a.positional.empty()) {
    known.push_back(a.positional[0]);
    options.wildcard = false;
  } else if (auto it = a.flags.find("agents"); it != a.flags.end()) {
    auto names = control::readAgentsFile(it->second);
    if (!names) return usage(kStatusHelp, names.error().text());
    known = std::move(*names);
  }
  if (a.positional.empty()) {
    for (std::string& name : agentsInHistory(a.settings)) known.push_back(std::move(name));
  }
  auto client = connect(a.settings);
  if (!client) {
    say(client.error().text());
    return kExitBroker;
  }
  auto found = control::discoverAgents(**client, a.settings.prefix, known, options);
  (*client)->disconnect(500ms);
  if (!found) {
    say(found.error().text());
    return kExitBroker;
  }
  for (const std::string& why : found->ignored) say("ignored: " + why);
  if (found->byAgent.empty()) {
    say(a.positional.empty() ? "no agent has a status" : "no status for " + a.positional[0]);
    return 1;
  }
  std::string table = control::statusHeading();
  for (const auto& [name, s] : found->byAgent) {
    table += control::statusRow(s, localTime(s.status.Ts));
  }
  std::fwrite(table.data(), 1, table.size(), stdout);
  std::fflush(stdout);
  warnOfCodesUsedTwice(a, found->byAgent);
  return 0;
}

int cmdKeygen(const std::vector<std::string>& argv) {
  auto parsed = parseArgs(argv, {}, {});
  if (!parsed) return usage(kKeygenHelp, parsed.error().text());
  if (parsed->help) return usage(kKeygenHelp, "");
  if (parsed->positional.size() != 1) return usage(kKeygenHelp, "need DIR");
  const std::string& dir = parsed->positional[0];
  if (auto s = generateKeyPair(dir); !s) {
    say(s.error().text());
    return 1;
  }
  std::printf("%s/%s (private)\n%s/%s (public)\n", dir.c_str(), kPrivateKeyFile,
              dir.c_str(), kPublicKeyFile);
  return 0;
}

// A fresh session code: twelve characters of the code alphabet.
std::string freshCode() {
  static constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  unsigned char bytes[12];
  base::randomBytes(bytes, sizeof bytes);
  std::string code;
  for (unsigned char b : bytes) code += kAlphabet[b & 31];  // 32 letters: unbiased
  return code;
}

// The recorded codes with their note and use, and the warnings of codes used twice. The note
// and the hosts are shown rendered: the note may hold anything, a host is the agent's word.
int listCodes(const Args& a) {
  auto book = openCodeBook(a);
  if (!book) {
    say(book.error().text());
    return 1;
  }
  auto codes = (*book)->codes();
  if (!codes) {
    say(codes.error().text());
    return 1;
  }
  if (codes->empty()) {
    std::printf("no session codes recorded\n");
    return 0;
  }
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  std::string out;
  for (const control::CodeAccount& c : *codes) {
    out += base::format("%s  %s%s\n", base::zeigeWort(c.account),
                        c.expires <= now ? "expired " : "until ", localTime(c.expires));
    if (!c.note.empty()) out += "  note: " + base::zeigeZeileCut(c.note, 512) + "\n";
    if (c.first.since != 0) {
      out += base::format("  used by: %s (user %s) since %s\n",
                          base::zeigeWortCut(c.first.host, control::kShownFieldBytes),
                          base::zeigeWortCut(c.first.user, control::kShownFieldBytes),
                          localTime(c.first.since));
    } else {
      out += "  not used yet\n";
    }
    if (c.second.since != 0) out += "  warning: " + control::secondAgentWarning(c) + "\n";
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

int cmdCode(const std::vector<std::string>& argv) {
  auto parsed = parseArgs(argv, {"ttl", "revoke", "note"}, {"provision", "list"});
  if (!parsed) return usage(kCodeHelp, parsed.error().text());
  if (parsed->help) return usage(kCodeHelp, "");
  if (!parsed->positional.empty()) return usage(kCodeHelp, "no arguments expected");
  if (parsed->flags.contains("list")) {
    if (parsed->flags.size() != 1) return usage(kCodeHelp, "--list takes no other flag");
    return listCodes(*parsed);
  }
  const bool provision = parsed->flags.contains("provision");
  const auto noteFlag = parsed->flags.find("note");
  if (!provision && noteFlag != parsed->flags.end()) {
    return usage(kCodeHelp, "--note needs --provision (the note is kept with the account)");
  }
  const auto revoke = parsed->flags.find("revoke");
  const auto ttlFlag = parsed->flags.find("ttl");
  if (provision && revoke != parsed->flags.end()) {
    return usage(kCodeHelp, "--provision and --revoke exclude each other");
  }
  if (!provision && ttlFlag != parsed->flags.end()) {
    return usage(kCodeHelp, "--ttl needs --provision");
  }
  // The broker's failures: 126 when it could not be used, 1 when it refused a step.
  auto failed = [](const base::Error& e) {
    say(e.text());
    const bool unusable =
        base::is(e, kErrBrokerUnusable) || base::is(e, control::kErrDynsecNoAnswer);
    return unusable ? kExitBroker : 1;
  };
  if (revoke != parsed->flags.end()) {
    // Only a code's account: an agent's or the operator's own is not deleted by mistake here.
    if (revoke->second.rfind("s-", 0) != 0) {
      return usage(kCodeHelp, "--revoke takes a session code's account (s-...)");
    }
    if (auto s = revokeCode(*parsed, revoke->second); !s) return failed(s.error());
    AuditLog(parsed->settings).record(control::audit::kCodeRevoked, revoke->second);
    std::printf("deleted %s (the broker disconnected an agent logged in with it)\n",
                base::zeigeWort(revoke->second).c_str());
    return 0;
  }
  auto makeCode = freshCode;
  std::string code;
  std::string validUntil;
  std::string provisioned = "not provisioned";
  if (provision) {
    std::int64_t ttl = 2 * 3600;
    if (ttlFlag != parsed->flags.end()) {
      auto t = control::parseCodeTtl(ttlFlag->second);
      if (!t) return usage(kCodeHelp, "--ttl: " + t.error().text());
      ttl = *t;
    }
    auto made = provisionCode(*parsed, ttl, makeCode,
                              noteFlag == parsed->flags.end() ? "" : noteFlag->second);
    if (!made) return failed(made.error());
    code = made->code;
    validUntil = "valid until:      " + localTime(made->expires) + "\n";
    provisioned = "provisioned, valid until " + localTime(made->expires);
    if (noteFlag != parsed->flags.end() && !noteFlag->second.empty()) {
      validUntil += "note:             " + base::zeigeZeileCut(noteFlag->second, 512) + "\n";
    }
  } else {
    code = makeCode();
  }
  // The account only: the code is its password.
  AuditLog(parsed->settings).record(control::audit::kCodeMade, proto::CodeAccount(code), provisioned);
  const std::string grouped = code.substr(0, 4) + "-" + code.substr(4, 4) + "-" + code.substr(8);
  std::printf("session code:     %s\nbroker account:   %s\nbroker password:  %s\n%s",
              grouped.c_str(), proto::CodeAccount(code).c_str(), code.c_str(), validUntil.c_str());
  return 0;
}

// "ADDR:PORT", "[V6]:PORT" or "ADDR"; nullopt when unreadable.
std::optional<std::pair<std::string, unsigned short>> parseListen(const std::string& text) {
  std::string addr = text;
  std::string port;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string::npos) return std::nullopt;
    addr = text.substr(1, close - 1);
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':') return std::nullopt;
      port = text.substr(close + 2);
    }
  } else if (const auto colon = text.rfind(':');
             colon != std::string::npos && text.find(':') == colon) {
    addr = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  unsigned short p = 0;
  if (!port.empty()) {
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    if (ec != std::errc() || end != port.data() + port.size()) return std::nullopt;
  }
  if (addr.empty()) return std::nullopt;
  return std::pair{addr, p};
}

// The console's session codes: provisioned on the broker with the console's own connection when
// it was started with --provision, their accounts kept in the history file's code book;
// otherwise made as `tova-ctl code` makes them, for an account provisioned by hand.
class ConsoleCodes : public console::Codes {
 public:
  ConsoleCodes(control::DynsecApi* api, control::CodeBook* book, mqtt::Client& client,
               std::string prefix, AuditLog* audit = nullptr)
      : api_(api), book_(book), client_(client), prefix_(std::move(prefix)), audit_(audit) {}

  base::Result<Made> make(std::int64_t ttlSeconds, const std::string& note) override {
    Made m;
    if (api_ == nullptr || book_ == nullptr) {
      m.code = freshCode();
      m.account = proto::CodeAccount(m.code);
      if (audit_ != nullptr) audit_->record(control::audit::kCodeMade, m.account, "not provisioned");
      return m;
    }
    auto p = control::provisionCode(*api_, *book_, prefix_,
                                    static_cast<std::int64_t>(std::time(nullptr)), ttlSeconds,
                                    freshCode, note);
    if (!p) return p.error();
    m.code = p->code;
    m.account = p->account;
    m.expires = p->expires;
    m.provisioned = true;
    if (audit_ != nullptr) {
      audit_->record(control::audit::kCodeMade, m.account,
                     "provisioned, valid until " + localTime(m.expires));
    }
    return m;
  }
  base::Status revoke(const std::string& account) override {
    if (api_ == nullptr || book_ == nullptr) {
      return base::Error("codes are provisioned only by a console started with --provision");
    }
    base::Status st = control::revokeCode(*api_, *book_, account, clearer());
    if (st && audit_ != nullptr) audit_->record(control::audit::kCodeRevoked, account);
    return st;
  }
  base::Result<std::vector<control::CodeAccount>> open() override {
    if (book_ == nullptr || api_ == nullptr) return std::vector<control::CodeAccount>{};
    return book_->codes();
  }
  base::Result<Seen> seen(const control::AgentStatus& s) override {
    Seen out;
    if (book_ == nullptr || api_ == nullptr) return out;
    auto codes = book_->codes();
    if (!codes) return codes.error();
    for (control::CodeAccount& c : *codes) {
      if (c.account != s.agent) continue;
      switch (control::codeStep(c, s.status)) {
        case control::CodeStep::kNone:
          return out;
        case control::CodeStep::kFirstUse:
          out.changed = true;
          if (auto r = book_->used(c.account, control::useOf(s.status), false); !r) return r.error();
          return out;
        case control::CodeStep::kSecondUse:
          out.changed = true;
          c.second = control::useOf(s.status);
          if (auto r = book_->used(c.account, c.second, true); !r) return r.error();
          out.warning = control::secondAgentWarning(c);
          return out;
        case control::CodeStep::kEnded:
          out.changed = true;
          if (auto r = control::revokeCode(*api_, *book_, c.account, clearer());
              !r && !base::is(r.error(), control::kErrDynsecNotFound)) {
            return base::wrap("ending the code " + c.account + ": %w", r.error());
          }
          if (audit_ != nullptr) {
            audit_->record(control::audit::kCodeRevoked, c.account, "its session ended");
          }
          out.ended = true;
          return out;
      }
    }
    return out;
  }

 private:
  // The console's own connection, which also holds the status subscription: the clearing is
  // acknowledged, not read back.
  control::StatusClearer clearer() {
    return [this](const std::string& account) {
      return control::clearStatus(client_, prefix_, account, false);
    };
  }

  control::DynsecApi* api_;
  control::CodeBook* book_;
  mqtt::Client& client_;
  std::string prefix_;
  AuditLog* audit_;
};

// The console's runs, each recorded in the audit before it starts, on the engine's thread (the
// console's own thread does not wait for the file).
class AuditedFanOut final : public console::FanOut {
 public:
  // team: the command carries the name of the operator on the page, who is recorded.
  AuditedFanOut(std::shared_ptr<console::FanOut> inner, AuditLog& audit, bool team)
      : inner_(std::move(inner)), audit_(audit), team_(team) {}
  void start(proto::Command cmd, std::vector<std::string> agents, control::FanoutSettings settings,
             control::FanoutEvents events, Done done) override {
    inner_->post([this, target = auditTargets(agents), detail = auditDetail(cmd),
                  by = cmd.By]() mutable {
      if (team_) {
        audit_.recordAs(by, "team console", control::audit::kRun, target, std::move(detail));
      } else {
        audit_.record(control::audit::kRun, target, std::move(detail));
      }
    });
    inner_->start(std::move(cmd), std::move(agents), std::move(settings), std::move(events),
                  std::move(done));
  }
  bool post(std::function<void()> work) override { return inner_->post(std::move(work)); }
  void stop() override { inner_->stop(); }

 private:
  std::shared_ptr<console::FanOut> inner_;
  AuditLog& audit_;
  bool team_;
};

// A running console leaves its address and link key in a file only its user can read, one per
// port, for `console --link`; the file goes when the console ends.
constexpr std::string_view kConsoleFilePrefix = "tova-console-";

int cmdConsoleLink(const Args& a) {
  const auto dir = platform::userRuntimeDirectory();
  if (!dir) {
    say("no runtime directory of this user ($XDG_RUNTIME_DIR, /tmp/tova-UID): no console found");
    return kExitUsage;
  }
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(*dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(kConsoleFilePrefix)) files.push_back(e.path().string());
  }
  std::sort(files.begin(), files.end());
  if (auto it = a.flags.find("listen"); it != a.flags.end()) {
    auto l = parseListen(it->second);
    if (!l) return usage(kConsoleHelp, "--listen needs ADDR:PORT");
    const std::string want = std::string(kConsoleFilePrefix) + std::to_string(l->second);
    std::erase_if(files, [&](const std::string& f) {
      return std::filesystem::path(f).filename().string() != want;
    });
  }
  if (files.empty()) {
    say("no console of yours is running (none found in " + base::zeigeZeile(*dir) + ")");
    return kExitUsage;
  }
  if (files.size() > 1) {
    std::string ports;
    for (const auto& f : files) {
      ports += " " + std::filesystem::path(f).filename().string().substr(kConsoleFilePrefix.size());
    }
    say("several consoles are running (ports" + ports + "): name one with --listen ADDR:PORT");
    return kExitUsage;
  }
  auto text = platform::readPrivateFile(files[0]);
  if (!text) {
    say(base::zeigeZeile(text.error().text()));
    return kExitUsage;
  }
  const auto nl = text->find('\n');
  const std::string host = text->substr(0, nl);
  std::string key = nl == std::string::npos ? "" : text->substr(nl + 1);
  while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
  auto link = console::askForLink(host, key, 5s);
  if (!link) {
    say("the console at " + base::zeigeZeile(host) + " gave no link: " +
        base::zeigeZeile(link.error().text()) + " (its file: " + base::zeigeZeile(files[0]) + ")");
    return kExitBroker;
  }
  const std::string line = "tova-ctl console: " + base::zeigeZeile(*link) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return 0;
}

int cmdConsole(const std::vector<std::string>& argv) {
  auto parsed = parseArgs(argv, {"listen", "history", "agents", "cert", "cert-key", "idle", "host-name"},
                          {"provision", "link", "team"});
  if (!parsed) return usage(kConsoleHelp, parsed.error().text());
  const Args& a = *parsed;
#ifndef _WIN32
  if (a.help) return usage((std::string(kConsoleHelp) + kTeamHelp).c_str(), "");
  const bool team = a.flags.contains("team");
#else
  if (a.help) return usage(kConsoleHelp, "");
  const bool team = false;
#endif
  for (const char* f : {"cert", "cert-key", "idle", "host-name"}) {
    if (!team && a.flags.contains(f)) return usage(kConsoleHelp, std::string("--") + f + " is for --team");
  }
  if (!a.positional.empty()) return usage(kConsoleHelp, "no arguments expected");
  if (a.flags.contains("link")) return cmdConsoleLink(a);
  if (a.settings.keyFile.empty()) return usage(kConsoleHelp, "no key: give --key or TOVA_CTL_KEY");
  console::ServerOptions so;
  if (auto it = a.flags.find("listen"); it != a.flags.end()) {
    auto l = parseListen(it->second);
    if (!l) return usage(kConsoleHelp, "--listen needs ADDR:PORT");
    so.address = l->first;
    so.port = l->second;
  }
  // Interrupt and termination end the console in order; blocked before any thread starts.
  struct Stop {
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
  };
  auto stop = std::make_shared<Stop>();
  auto watcher = platform::watchSignals([stop](platform::Signal) {
    std::lock_guard lock(stop->mu);
    stop->stop = true;
    stop->cv.notify_all();
  });

  auto key = SigningKey::load(a.settings.keyFile);
  if (!key) {
    say(key.error().text());
    return kExitUsage;
  }
  auto sharedKey = std::make_shared<SigningKey>(std::move(*key));
  // The history file: --history, TOVA_CTL_HISTORY, or the user's state directory. One that
  // cannot be opened is a warning: the console works without it, with this session's runs only.
  // (the settings file's too; "off" keeps none)
  const std::optional<std::string> historyFile = historyPath(a.settings);
  std::unique_ptr<control::History> history;
  if (historyFile) {
    auto h = control::History::open(*historyFile);
    if (h) {
      history = std::move(*h);
    } else {
      say("warning: history: " + base::zeigeZeile(h.error().text()) +
          " (the console runs without a record)");
    }
  }
  so.token = base::randHex(16);
  so.linkKey = base::randHex(32);
  // The team console serves the same hub from a server of its own; the local one is not made.
#ifndef _WIN32
  TeamConsole teamConsole;
  if (team) {
    auto t = listenTeam(a, so.address, so.port, historyFile);
    if (!t) {
      say(t.error().text());
      return kExitUsage;
    }
    teamConsole = std::move(*t);
  }
  console::TeamServer* teamServer = teamConsole.server.get();
#endif
  auto server = team ? base::Result<std::unique_ptr<console::Server>>(nullptr)
                     : console::Server::listen(so);
  if (!server) {
    say(server.error().text());
    return kExitUsage;
  }
  // Where `console --link` finds this console. Without it the console works, with its first
  // link alone.
  std::string consoleFile;
  if (team) {
  } else if (auto dir = platform::userRuntimeDirectory()) {
    consoleFile = *dir + "/" + std::string(kConsoleFilePrefix) + std::to_string((*server)->port());
    std::error_code ignored;
    std::filesystem::remove(consoleFile, ignored);  // left by a console that did not end in order
    const std::string content = (*server)->hostAddress() + ":" +
                                std::to_string((*server)->port()) + "\n" + so.linkKey + "\n";
    if (auto s = platform::writeNewFile(consoleFile, content, platform::FileAccess::kOwnerOnly);
        !s) {
      say("warning: " + base::zeigeZeile(s.error().text()) + " (console --link will not find it)");
      consoleFile.clear();
    }
  } else {
    say("warning: no runtime directory of this user: console --link will not find this console");
  }
  struct RemoveFile {
    std::string path;
    ~RemoveFile() {
      std::error_code ignored;
      if (!path.empty()) std::filesystem::remove(path, ignored);
    }
  } removeFile{consoleFile};
  auto client = connect(a.settings);
  if (!client) {
    say(client.error().text());
    return kExitBroker;
  }
  // One subscription to the results, shared by the runs of the console.
  control::ResultRouter router(**client, a.settings.prefix);
  // Provisioning speaks to the broker's dynamic-security plugin as the settings file's
  // administrator on a connection of its own, else on the console's connection.
  std::shared_ptr<mqtt::Client> adminClient = *client;
  std::unique_ptr<control::DynsecClient> dynsec;
  if (a.flags.contains("provision")) {
    if (!history) {
      say("--provision needs the history file, which keeps the codes' expiry");
      (*client)->disconnect(500ms);
      return kExitUsage;
    }
    const Settings admin = adminSettings(a.settings);
    if (admin.user != a.settings.user) {
      if (!a.settings.adminPassError.empty()) {
        say("provisioning: " + a.settings.adminPassError);
        (*client)->disconnect(500ms);
        return kExitBroker;
      }
      auto ac = connect(admin);
      if (!ac) {
        say("provisioning: " + base::zeigeZeile(ac.error().text()));
        (*client)->disconnect(500ms);
        return kExitBroker;
      }
      adminClient = *ac;
    }
    auto d = control::DynsecClient::open(adminClient, 10s);
    if (!d) {
      if (adminClient != *client) adminClient->disconnect(500ms);
      say("provisioning: " + base::zeigeZeile(d.error().text()));
      (*client)->disconnect(500ms);
      return kExitBroker;
    }
    dynsec = std::move(*d);
  }
  AuditLog audit(a.settings, history != nullptr);
  ConsoleCodes codes(dynsec.get(), history.get(), **client, a.settings.prefix, &audit);
  console::HubOptions ho;
  ho.codes = &codes;
  ho.prefix = a.settings.prefix;
  ho.history = history.get();
  ho.warn = [](const std::string& line) { say(line); };
  ho.keyFingerprint = sharedKey->fingerprint();
  ho.sign = [sharedKey](std::string_view message) { return sharedKey->sign(message); };
  ho.router = &router;
  ho.by = a.settings.by;
  ho.openLive = [client = client->get(), sharedKey, prefix = a.settings.prefix,
                 recorder = history.get(), router = &router,
                 by = a.settings.by](const std::string& agent) {
    control::LiveSettings ls;
    ls.prefix = prefix;
    ls.sign = [sharedKey](std::string_view message) { return sharedKey->sign(message); };
    ls.keyFingerprint = sharedKey->fingerprint();
    ls.recorder = recorder;
    ls.router = router;  // the client's one, shared with the runs
    ls.by = by;
    return control::LiveLink::open(*client, agent, std::move(ls));
  };
  if (history) {
    ho.snippets = [path = *historyFile]() -> base::Result<std::vector<control::Snippet>> {
      auto store = control::SnippetStore::open(path, control::SnippetStore::Access::kRead);
      if (!store) return store.error();
      return (*store)->list();
    };
  }
#ifndef _WIN32
  if (team) {
    ho.principal = [teamServer](console::SessionId s) { return teamServer->principal(s); };
    ho.refusal = console::refusal;
  }
  console::Outlet& outlet = team ? static_cast<console::Outlet&>(*teamServer) : **server;
  auto executor = team ? teamServer->executor() : (*server)->executor();
#else
  console::Outlet& outlet = **server;
  auto executor = (*server)->executor();
#endif
  auto fanOut = std::make_shared<AuditedFanOut>(console::fanOutOn(**client), audit, team);
  auto hub = std::make_shared<console::Hub>(executor, outlet, fanOut, ho);
  auto stopServer = [&] {
#ifndef _WIN32
    if (team) return teamServer->stop();
#endif
    (*server)->stop();
  };
#ifndef _WIN32
  if (team) teamServer->start(hub);
#endif
  if (!team) (*server)->start(hub);
  // Agents whose exact status topics are subscribed too: --agents FILE and the history's.
  std::vector<std::string> known;
  if (auto it = a.flags.find("agents"); it != a.flags.end()) {
    auto names = control::readAgentsFile(it->second);
    if (!names) {
      say(names.error().text());
      return kExitUsage;
    }
    known = std::move(*names);
  }
  if (history) {
    for (std::string& name : history->agents()) known.push_back(std::move(name));
  }
  if (auto s = console::attach(**client, a.settings.prefix, executor, hub, known); !s) {
    say(s.error().text());
    (*client)->disconnect(500ms);
    stopServer();
    hub->stop();
    return kExitBroker;
  }
  const bool loopback =
      so.address == "127.0.0.1" || so.address == "::1" || so.address.starts_with("127.");
  if (team) {
#ifndef _WIN32
    if (teamConsole.plain) {
      say("warning: the team console speaks plain HTTP (no --cert): use it on this computer only");
    }
    const std::string url = "tova-ctl console: " + teamServer->url() + "\n";
    std::fwrite(url.data(), 1, url.size(), stdout);
    std::fflush(stdout);
#endif
  } else if (!loopback) {
    say("warning: the console listens on " + so.address +
        ", beyond this computer, in plain HTTP: anyone on the way can read the page's traffic "
        "and its key");
  }
  if (!team) {
    const std::string line = "tova-ctl console: " + (*server)->url() + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  {
    std::unique_lock lock(stop->mu);
    stop->cv.wait(lock, [&] { return stop->stop; });
  }
  // The broker's handlers end first, so that nothing is posted to a server that has stopped.
  (*client)->disconnect(500ms);
  if (adminClient != *client) adminClient->disconnect(500ms);
  stopServer();
  hub->stop();  // a provisioning call under way ends before the codes go
  if (history) {
    if (auto s = history->flush(); !s)
      say("warning: history: " + base::zeigeZeile(s.error().text()));
  }
  return 0;
}

}  // namespace

int dispatch(const std::vector<std::string>& args) {
  if (args.empty()) return usage(kUsage, "");
  const std::string& cmd = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (cmd == "run") return cmdRun(rest);
  if (cmd == "status") return cmdStatus(rest);
  if (cmd == "keygen") return cmdKeygen(rest);
  if (cmd == "code") return cmdCode(rest);
  if (cmd == "console") return cmdConsole(rest);
  if (cmd == "broker") return cmdBroker(rest);
  if (cmd == "history") return cmdHistory(rest);
  if (cmd == "stop") return cmdStop(rest);
  if (cmd == "get") return cmdGet(rest);
  if (cmd == "put") return cmdPut(rest);
  if (cmd == "shell") return cmdShell(rest);
#ifndef _WIN32
  if (cmd == "operator") return cmdOperator(rest);
#endif
  if (cmd == "snippet") return cmdSnippet(rest);
  if (cmd == "audit") return cmdAudit(rest);
  if (cmd == "--help" || cmd == "help" || cmd == "-h") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  return usage(kUsage, "unknown command " + cmd);
}

}  // namespace ctl
