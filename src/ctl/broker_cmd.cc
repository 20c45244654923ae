#include "ctl/broker_cmd.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <set>
#include <memory>
#include <optional>

#include "base/format.h"
#include "base/random.h"
#include "base/render.h"
#include "control/broker_init.h"
#include "control/code_sessions.h"
#include "control/discovery.h"
#include "control/dynsec.h"
#include "control/history.h"
#include "ctl/broker_init_cmd.h"
#include "ctl/cli.h"
#include "ctl/commands.h"
#include "ctl/live_cmd.h"
#include "mqtt/client.h"
#include "mqtt/url.h"

namespace ctl {

const base::Error kErrBrokerUnusable("the broker could not be used");

namespace {

using namespace std::chrono_literals;

// How long each command to the plugin may take. The plugin answers at once; this covers a slow
// link to the broker.
constexpr auto kDynsecTimeout = 10s;

constexpr const char* kBrokerHelp =
    "usage: tova-ctl broker init DIR --host NAME --listen ADDR ... (see broker init --help)\n"
    "       tova-ctl broker check\n"
    "       tova-ctl broker add-agent NAME\n"
    "       tova-ctl broker remove-agent NAME\n"
    "       tova-ctl broker add-bridge NAME\n"
    "       tova-ctl broker list\n"
    "       tova-ctl broker sweep\n"
    "\n"
    "Accounts on a mosquitto broker with the dynamic-security plugin, changed through the\n"
    "plugin's command topic with an account that may administer it (--user, --pass-file).\n"
    "\n"
    "  add-agent NAME     the account NAME with a fresh password, shown here once and kept\n"
    "                     nowhere, and the role tova-agent-NAME: subscribe to and receive\n"
    "                     <prefix>/NAME/cmd, publish <prefix>/NAME/status and <prefix>/NAME/res,\n"
    "                     nothing else. A step that fails undoes the ones before it.\n"
    "  remove-agent NAME  deletes the account (the broker disconnects it) and its role\n"
    "  add-bridge NAME    the account NAME for a site broker's bridge: publish every agent's\n"
    "                     status and results, subscribe to and receive their commands\n"
    "  list               the agent accounts and the open session codes with their expiry\n"
    "  sweep              deletes every session code account past its expiry or whose\n"
    "                     session ended (its status offline), and clears its status\n"
    "\n"
    "Session code accounts are made by `tova-ctl code --provision` and recorded, with their\n"
    "expiry, in the history file (--history FILE, TOVA_CTL_HISTORY).\n"
    "Exits with 0, 1 when the broker refused a step (its reason is shown), 2 on a usage\n"
    "problem, 126 when the broker could not be used.\n";

int usage(const std::string& problem) {
  return ctl::usage(kBrokerHelp, problem);
}

std::int64_t unixNow() {
  return static_cast<std::int64_t>(std::time(nullptr));
}

// ---- The broker.

// The admin account's connection and the plugin behind it; disconnects when done.
class Admin {
 public:
  static base::Result<std::unique_ptr<Admin>> open(const Settings& given) {
    const Settings s = adminSettings(given);
    if (!given.accountGiven && !given.adminUser.empty() && !given.adminPassError.empty()) {
      return base::Error(given.adminPassError);
    }
    if (s.broker.empty()) return base::Error("no broker: give --broker or TOVA_CTL_BROKER");
    if (s.user.empty()) {
      return base::Error(
          "no account: the dynamic-security plugin needs its administrator (--user, --pass-file)");
    }
    mqtt::Options o;
    o.broker = s.broker;
    o.clientId = "tova-ctl-" + base::randHex(4);
    o.user = s.user;
    o.password = s.pass;
    const std::optional<mqtt::BrokerUrl> url = mqtt::parseBrokerUrl(s.broker);
    if (!url || url->transport == mqtt::Transport::kTls ||
        url->transport == mqtt::Transport::kWss) {
      auto tls = tlsContext(s);
      if (!tls) return tls.error();
      o.tls = *tls;
    }
    // A listing of a few thousand accounts with their roles fits well within this.
    o.maxIncomingPacketBytes = 16 * 1024 * 1024;
    auto client = std::make_shared<mqtt::Client>(std::move(o));
    auto token = client->connect();
    token->wait();
    if (auto r = token->result(); !r) return base::wrap("broker: %w", r.error());
    auto api = control::DynsecClient::open(client, kDynsecTimeout);
    if (!api) {
      client->disconnect(500ms);
      return api.error();
    }
    return std::unique_ptr<Admin>(new Admin(std::move(client), std::move(*api)));
  }
  ~Admin() { client_->disconnect(500ms); }
  control::DynsecApi& api() { return *api_; }

 private:
  Admin(std::shared_ptr<mqtt::Client> client, std::unique_ptr<control::DynsecClient> api)
      : client_(std::move(client)), api_(std::move(api)) {}
  std::shared_ptr<mqtt::Client> client_;
  std::unique_ptr<control::DynsecClient> api_;
};

// The control account's connection, which clears the retained statuses of code accounts (the
// administrator's role may use the plugin's topic alone); disconnects when done.
class ControlLink {
 public:
  explicit ControlLink(const Args& a) : prefix_(a.settings.prefix) {
    auto c = connect(a.settings);
    if (c) client_ = std::move(*c);
    else why_ = c.error().text();
  }
  ~ControlLink() {
    if (client_) client_->disconnect(500ms);
  }
  control::StatusClearer clearer() {
    return [this](const std::string& account) -> base::Status {
      if (!client_) {
        return base::Error("its retained status could not be cleared: " + base::zeigeZeile(why_));
      }
      return control::clearStatus(*client_, prefix_, account, true);
    };
  }
  // The retained statuses of the accounts (and with every, of all agents); none when there is
  // no connection (why() says).
  std::map<std::string, proto::Status> statuses(const std::vector<std::string>& accounts,
                                                bool every = false) {
    std::map<std::string, proto::Status> out;
    if (!client_ || (accounts.empty() && !every)) return out;
    control::DiscoveryOptions o;
    o.wildcard = every;
    auto found = control::discoverAgents(*client_, prefix_, accounts, o);
    if (!found) {
      why_ = found.error().text();
      return out;
    }
    for (auto& [name, s] : found->byAgent) out.emplace(name, std::move(s.status));
    return out;
  }
  const std::string& why() const { return why_; }
  bool up() const { return client_ != nullptr; }

 private:
  std::string prefix_;
  std::shared_ptr<mqtt::Client> client_;
  std::string why_;
};

// A failed step: 126 when the broker could not be used at all, 1 when it refused the step.
int failed(const base::Error& e) {
  say(e.text());
  return base::is(e, control::kErrDynsecNoAnswer) || base::is(e, kErrBrokerUnusable) ? kExitBroker
                                                                                     : 1;
}

int cmdAddAgent(const Args& a) {
  if (a.positional.size() != 2) return usage("need NAME");
  const std::string& name = a.positional[1];
  if (auto s = proto::CheckAgentID(name); !s) return usage("agent name: " + s.error().text());
  auto admin = Admin::open(a.settings);
  if (!admin) {
    say(admin.error().text());
    return kExitBroker;
  }
  // 128 bits, as hex: nothing in it that a shell or a config file would take apart.
  const std::string password = base::randHex(16);
  if (auto s = control::addAgent((*admin)->api(), a.settings.prefix, name, password); !s) {
    return failed(s.error());
  }
  std::printf(
      "agent account:    %s\n"
      "broker password:  %s\n"
      "(shown this once and stored nowhere: give it to the agent as TOVA_PASS)\n",
      name.c_str(), password.c_str());
  return 0;
}

int cmdAddBridge(const Args& a) {
  if (a.positional.size() != 2) return usage("need NAME");
  const std::string& name = a.positional[1];
  auto admin = Admin::open(a.settings);
  if (!admin) {
    say(admin.error().text());
    return kExitBroker;
  }
  const std::string password = base::randHex(16);
  if (auto s = control::addBridge((*admin)->api(), a.settings.prefix, name, password); !s) {
    return failed(s.error());
  }
  std::printf(
      "bridge account:   %s\n"
      "broker password:  %s\n"
      "(shown this once and stored nowhere: give it to the site's broker init as "
      "--bridge-pass-file)\n",
      name.c_str(), password.c_str());
  return 0;
}

int cmdRemoveAgent(const Args& a) {
  if (a.positional.size() != 2) return usage("need NAME");
  const std::string& name = a.positional[1];
  auto admin = Admin::open(a.settings);
  if (!admin) {
    say(admin.error().text());
    return kExitBroker;
  }
  if (auto s = control::removeAgent((*admin)->api(), name); !s) return failed(s.error());
  std::printf("deleted %s (the broker disconnected it if it was logged in)\n",
              base::zeigeWort(name).c_str());
  return 0;
}

int cmdList(const Args& a) {
  if (a.positional.size() != 1) return usage("list takes no arguments");
  auto book = openCodeBook(a);
  if (!book) {
    say(book.error().text());
    return 1;
  }
  auto admin = Admin::open(a.settings);
  if (!admin) {
    say(admin.error().text());
    return kExitBroker;
  }
  auto listing = control::listAccounts((*admin)->api(), **book);
  if (!listing) return failed(listing.error());
  // Names come from the broker: rendered.
  std::string out = "agents:\n";
  if (listing->agents.empty()) out += "  (none)\n";
  for (const std::string& name : listing->agents) out += "  " + base::zeigeWort(name) + "\n";
  out += "session codes:\n";
  if (listing->codes.empty()) out += "  (none)\n";
  const std::int64_t now = unixNow();
  for (const control::ListedCode& c : listing->codes) {
    std::string when = "expiry unknown";
    if (c.expires != 0) {
      when = (c.expires <= now ? "expired " : "until ") + localTime(c.expires);
    }
    out += base::format("  %s  %s\n", base::zeigeWort(c.account), when);
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

int cmdSweep(const Args& a) {
  if (a.positional.size() != 1) return usage("sweep takes no arguments");
  auto book = openCodeBook(a);
  if (!book) {
    say(book.error().text());
    return 1;
  }
  auto admin = Admin::open(a.settings);
  if (!admin) {
    say(admin.error().text());
    return kExitBroker;
  }
  // The codes' statuses tell which sessions ended; the control account reads and clears them.
  ControlLink link(a);
  std::vector<std::string> accounts;
  if (auto codes = (*book)->codes()) {
    for (const control::CodeAccount& c : *codes) accounts.push_back(c.account);
  }
  const auto statuses = link.statuses(accounts, true);
  const control::SweepReport r =
      control::sweepCodes((*admin)->api(), **book, unixNow(), statuses, link.clearer());
  // Statuses of code accounts that are gone from the broker (revoked or swept before their
  // statuses were cleared): ghosts, which nothing else would ever remove.
  std::vector<std::string> ghosts;
  if (auto clients = (*admin)->api().listClients(); clients && link.up()) {
    std::set<std::string> present;
    for (const control::DynsecAccount& c : *clients) present.insert(c.username);
    for (const std::string& done : r.deleted) present.insert(done);  // cleared already
    for (const std::string& done : r.ended) present.insert(done);
    for (const auto& [name, st] : statuses) {
      if (name.starts_with("s-") && !present.contains(name)) ghosts.push_back(name);
    }
  }
  const control::StatusClearer clear = link.clearer();
  for (const std::string& ghost : ghosts) {
    if (auto s = clear(ghost); !s) {
      say(base::zeigeZeile(s.error().text()));
      continue;
    }
    std::printf("cleared the status of %s (its account is gone)\n", base::zeigeWort(ghost).c_str());
  }
  for (const std::string& account : r.deleted) {
    std::printf("deleted %s (expired)\n", base::zeigeWort(account).c_str());
  }
  for (const std::string& account : r.ended) {
    std::printf("deleted %s (its session ended)\n", base::zeigeWort(account).c_str());
  }
  int code = 0;
  for (const base::Error& e : r.errors) code = std::max(code, failed(e));
  if (!link.why().empty()) {
    say("the session codes' statuses could not be read or cleared: " + base::zeigeZeile(link.why()));
    code = std::max(code, 1);
  }
  if (r.deleted.empty() && r.ended.empty() && r.errors.empty() && ghosts.empty()) {
    std::printf("no expired or ended session codes\n");
  }
  return code;
}

}  // namespace

// ---- The code book: the history file, where the code accounts are kept with their expiry.

base::Result<std::unique_ptr<control::CodeBook>> openCodeBook(const Args& a) {
  const std::optional<std::string> path = historyPath(a.settings);
  if (!path) {
    return base::Error(
        "session codes need the history file to record their expiry: give --history FILE");
  }
  auto history = control::History::open(*path);
  if (!history) return base::wrap("history: %w", history.error());
  return std::unique_ptr<control::CodeBook>(std::move(*history));
}

base::Result<control::ProvisionedCode> provisionCode(const Args& args, std::int64_t ttlSeconds,
                                                     const std::function<std::string()>& makeCode,
                                                     const std::string& note) {
  auto book = openCodeBook(args);
  if (!book) return book.error();
  auto admin = Admin::open(args.settings);
  if (!admin) return base::Error(admin.error().text(), kErrBrokerUnusable);
  return control::provisionCode((*admin)->api(), **book, args.settings.prefix, unixNow(),
                                ttlSeconds, makeCode, note);
}

base::Status revokeCode(const Args& args, const std::string& account) {
  auto book = openCodeBook(args);
  if (!book) return book.error();
  auto admin = Admin::open(args.settings);
  if (!admin) return base::Error(admin.error().text(), kErrBrokerUnusable);
  ControlLink link(args);
  return control::revokeCode((*admin)->api(), **book, account, link.clearer());
}

int cmdBroker(const std::vector<std::string>& argv) {
  // init and check read their own flags.
  if (!argv.empty() && argv[0] == "init") return cmdBrokerInit({argv.begin() + 1, argv.end()});
  if (!argv.empty() && argv[0] == "check") return cmdBrokerCheck({argv.begin() + 1, argv.end()});
  auto parsed = parseArgs(argv, {}, {});
  if (!parsed) return usage(parsed.error().text());
  const Args& a = *parsed;
  if (a.help) return usage("");
  if (a.positional.empty()) return usage("need a subcommand");
  const std::string& sub = a.positional[0];
  if (sub == "add-agent") return cmdAddAgent(a);
  if (sub == "remove-agent") return cmdRemoveAgent(a);
  if (sub == "add-bridge") return cmdAddBridge(a);
  if (sub == "list") return cmdList(a);
  if (sub == "sweep") return cmdSweep(a);
  return usage("unknown broker subcommand " + base::zeigeWort(sub));
}

}  // namespace ctl
