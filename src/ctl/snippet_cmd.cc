#include "ctl/snippet_cmd.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>

#include "base/format.h"
#include "base/render.h"
#include "control/discovery.h"
#include "control/glob.h"
#include "control/snippet_store.h"
#include "ctl/cli.h"
#include "ctl/commands.h"

namespace ctl {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSnippetHelp =
    "usage: tova-ctl snippet list\n"
    "       tova-ctl snippet show NAME\n"
    "       tova-ctl snippet add NAME [--description TEXT] [--os windows|linux|other]\n"
    "                            (--shell LINE | -- PROGRAM ARGS...)\n"
    "       tova-ctl snippet add --starter\n"
    "       tova-ctl snippet remove NAME [--os windows|linux|other]\n"
    "       tova-ctl run --snippet NAME [run flags] [KEY=VALUE]... TARGET...\n"
    "\n"
    "Snippets are saved commands, kept in the history file (see tova-ctl history --help) and\n"
    "shared with the web console. A snippet has a variant per OS: windows, linux, and other for\n"
    "every OS without its own (default of add). A variant is words (after --, run as that\n"
    "argument list) or a shell line (--shell: sh -c on the agent, cmd /c on Windows). add on an\n"
    "existing snippet sets the variant of that OS and keeps the others.\n"
    "\n"
    "{name} in a variant is a parameter, given to run as name=value. A value is data: in words\n"
    "it stays inside its argument; in a shell line it is quoted for the agent's shell (sh: in\n"
    "'...'; cmd: in \"...\", and a value with \", %, ! or a line break is refused, since cmd acts\n"
    "on them even within quotes). So a parameter may not stand inside quotes, after \\ or ^, in\n"
    "backquotes, a comment or a here-document of the line, nor in an argument that cmd,\n"
    "powershell or sh -c reads as code: add refuses such a variant. ${VAR}, {} and { ... } are\n"
    "plain text.\n"
    "\n"
    "add --starter saves the helpdesk checks for Windows and Linux (net-config, ping,\n"
    "disk-space, system-info, last-errors, services); snippets of those names that exist\n"
    "already are kept as they are, and removed ones can be brought back this way.\n";

int usage(const std::string& problem) {
  return ctl::usage(kSnippetHelp, problem);
}

base::Result<std::string> storePath(const Settings& s) {
  const std::optional<std::string> path = historyPath(s);
  if (!path) {
    return base::Error(
        "snippets are kept in the history file, which is off or has no place (no state "
        "directory known)");
  }
  return *path;
}

base::Result<std::unique_ptr<control::SnippetStore>> openStore(
    const Settings& s, control::SnippetStore::Access access) {
  auto path = storePath(s);
  if (!path) return path.error();
  return control::SnippetStore::open(*path, access);
}

void out(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
}

// How a variant shows: words rendered as words, a shell line as it was typed (each line of it
// rendered).
std::string shown(const control::SnippetVariant& v) {
  if (v.mode == control::SnippetMode::kWords) return base::zeigeZeile(base::zeigeArgv(v.words));
  return base::zeigeZeile(v.line);
}

std::string joined(const std::vector<std::string>& names, std::string_view sep) {
  std::string s;
  for (const std::string& n : names) {
    if (!s.empty()) s += sep;
    s += n;
  }
  return s;
}

int list(const Args& a) {
  if (!a.positional.empty()) return usage("list takes no arguments");
  std::error_code ec;
  if (auto path = storePath(a.settings);
      path && !std::filesystem::exists(std::filesystem::path(std::u8string(path->begin(), path->end())), ec)) {
    say("no snippets yet: `tova-ctl snippet add --starter` saves the helpdesk checks");
    return 0;
  }
  auto store = openStore(a.settings, control::SnippetStore::Access::kRead);
  if (!store) {
    say(store.error().text());
    return 1;
  }
  auto all = (*store)->list();
  if (!all) {
    say(all.error().text());
    return 1;
  }
  if (all->empty()) {
    say("no snippets yet: `tova-ctl snippet add --starter` saves the helpdesk checks");
    return 0;
  }
  struct Row {
    std::string name, oses, params, description;
  };
  std::vector<Row> rows = {{"NAME", "OS", "PARAMETERS", "DESCRIPTION"}};
  for (const control::Snippet& s : *all) {
    std::vector<std::string> oses;
    for (const auto& v : s.variants) oses.push_back(v.os);
    rows.push_back({base::zeigeWort(s.name), joined(oses, ","),
                    base::zeigeZeile(joined(control::snippetParameters(s), " ")),
                    base::zeigeZeile(s.description)});
  }
  std::size_t w[3] = {0, 0, 0};
  for (const Row& r : rows) {
    w[0] = std::max(w[0], r.name.size());
    w[1] = std::max(w[1], r.oses.size());
    w[2] = std::max(w[2], r.params.size());
  }
  std::string text;
  for (const Row& r : rows) {
    const std::string* cells[3] = {&r.name, &r.oses, &r.params};
    for (int i = 0; i < 3; ++i) {
      text += *cells[i];
      text.append(w[i] - cells[i]->size() + 2, ' ');
    }
    text += r.description;
    text += '\n';
  }
  out(text);
  return 0;
}

int show(const Args& a) {
  if (a.positional.size() != 1) return usage("show needs NAME");
  auto store = openStore(a.settings, control::SnippetStore::Access::kRead);
  if (!store) {
    say(store.error().text());
    return 1;
  }
  auto found = (*store)->find(a.positional[0]);
  if (!found) {
    say(found.error().text());
    return 1;
  }
  if (!*found) {
    say("no snippet " + base::zeigeWort(a.positional[0]));
    return 1;
  }
  const control::Snippet& s = **found;
  std::string text = base::zeigeWort(s.name) + ": " + base::zeigeZeile(s.description) + "\n";
  const std::vector<std::string> params = control::snippetParameters(s);
  text += "parameters: " + (params.empty() ? std::string("none") : joined(params, " ")) + "\n";
  for (const control::SnippetVariant& v : s.variants) {
    std::string os = v.os;
    os.resize(std::max<std::size_t>(os.size(), 8), ' ');
    text += os + (v.mode == control::SnippetMode::kWords ? " words  " : " shell  ") + shown(v) + "\n";
  }
  out(text);
  return 0;
}

int add(const Args& a) {
  auto store = [&]() { return openStore(a.settings, control::SnippetStore::Access::kWrite); };
  if (a.flags.contains("starter")) {
    if (!a.positional.empty() || a.flags.size() > 1) {
      return usage("add --starter takes nothing else");
    }
    auto st = store();
    if (!st) {
      say(st.error().text());
      return 1;
    }
    std::vector<std::string> added, kept;
    for (const control::Snippet& s : control::starterSnippets()) {
      auto r = (*st)->addIfMissing(s);
      if (!r) {
        say(r.error().text());
        return 1;
      }
      (*r ? added : kept).push_back(s.name);
    }
    if (!added.empty()) out("added: " + joined(added, " ") + "\n");
    if (!kept.empty()) out("kept as they are: " + joined(kept, " ") + "\n");
    return 0;
  }
  const bool shell = a.flags.contains("shell");
  const std::size_t before = a.beforeDashDash.value_or(a.positional.size());
  if (before != 1) return usage("add needs NAME, then --shell LINE or -- PROGRAM ARGS...");
  const std::string& name = a.positional[0];
  if (auto s = control::checkSnippetName(name); !s) return usage(s.error().text());
  control::SnippetVariant v;
  v.os = "other";
  if (auto it = a.flags.find("os"); it != a.flags.end()) v.os = it->second;
  if (auto s = control::checkSnippetOs(v.os); !s) return usage(s.error().text());
  if (shell == a.beforeDashDash.has_value()) {
    return usage("give the command either as --shell LINE or as -- PROGRAM ARGS...");
  }
  if (shell) {
    v.mode = control::SnippetMode::kShell;
    v.line = a.flags.find("shell")->second;
  } else {
    v.mode = control::SnippetMode::kWords;
    v.words.assign(a.positional.begin() + 1, a.positional.end());
  }
  std::optional<std::string> description;
  if (auto it = a.flags.find("description"); it != a.flags.end()) description = it->second;
  auto st = store();
  if (!st) {
    say(st.error().text());
    return 1;
  }
  auto replaced = (*st)->setVariant(name, description, v);
  if (!replaced) {
    say(replaced.error().text());
    return 1;
  }
  out(base::format("%s: %s variant %s\n", name, v.os, *replaced ? "replaced" : "saved"));
  return 0;
}

int remove(const Args& a) {
  if (a.positional.size() != 1) return usage("remove needs NAME");
  std::optional<std::string> os;
  if (auto it = a.flags.find("os"); it != a.flags.end()) {
    if (auto s = control::checkSnippetOs(it->second); !s) return usage(s.error().text());
    os = it->second;
  }
  auto store = openStore(a.settings, control::SnippetStore::Access::kWrite);
  if (!store) {
    say(store.error().text());
    return 1;
  }
  auto gone = (*store)->remove(a.positional[0], os);
  if (!gone) {
    say(gone.error().text());
    return 1;
  }
  if (!*gone) {
    say("no snippet " + base::zeigeWort(a.positional[0]) + (os ? " with a variant for " + *os : ""));
    return 1;
  }
  return 0;
}

}  // namespace

int cmdSnippet(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0] == "--help" || argv[0] == "-h" || argv[0] == "help") {
    return usage(argv.empty() ? "snippet needs list, show, add or remove" : "");
  }
  const std::string& sub = argv[0];
  const std::vector<std::string> rest(argv.begin() + 1, argv.end());
  auto parsed = parseArgs(rest, {"description", "os", "shell"}, {"starter"});
  if (!parsed) return usage(parsed.error().text());
  const Args& a = *parsed;
  if (a.help) return usage("");
  if (sub != "add" && (a.flags.contains("starter") || a.flags.contains("shell") ||
                       a.flags.contains("description") || a.beforeDashDash)) {
    return usage(sub + ": --starter, --shell, --description and -- belong to add");
  }
  if (sub == "list") return list(a);
  if (sub == "show") return show(a);
  if (sub == "add") return add(a);
  if (sub == "remove") {
    return remove(a);
  }
  return usage("unknown snippet command " + base::zeigeWort(sub));
}

base::Result<SnippetRun> snippetRunArgs(const Args& a) {
  SnippetRun run;
  const std::string& name = a.flags.find("snippet")->second;
  if (a.beforeDashDash) {
    return base::Error("--snippet is the command: give KEY=VALUE and TARGET, no -- PROGRAM");
  }
  for (const std::string& p : a.positional) {
    const auto eq = p.find('=');
    if (eq == std::string::npos) {
      run.targets.push_back(p);
      continue;
    }
    const std::string key = p.substr(0, eq);
    if (!control::isParameterName(key)) {
      return base::errorf("%s: a parameter is KEY=VALUE, KEY a name", base::zeigeWort(p));
    }
    if (!run.values.emplace(key, p.substr(eq + 1)).second) {
      return base::errorf("%s is given twice", key);
    }
  }
  auto store = openStore(a.settings, control::SnippetStore::Access::kRead);
  if (!store) return store.error();
  auto found = (*store)->find(name);
  if (!found) return found.error();
  if (!*found) return base::errorf("no snippet %s", base::zeigeWort(name));
  run.snippet = std::move(**found);
  const std::vector<std::string> wanted = control::snippetParameters(run.snippet);
  for (const auto& [key, value] : run.values) {
    if (std::find(wanted.begin(), wanted.end(), key) == wanted.end()) {
      return base::errorf("%s has no parameter {%s}", run.snippet.name, key);
    }
  }
  return run;
}

base::Status resolveSnippetRun(mqtt::Client& client, const SnippetRun& run, ManyTargets& many,
                               proto::Command& cmd, control::FanoutSettings& fs) {
  std::vector<std::string> known = many.known;
  bool patterns = many.all;
  for (const std::string& t : many.targets) {
    if (control::isGlob(t)) patterns = true;
    else known.push_back(t);
  }
  control::DiscoveryOptions options;
  if (!patterns) options = {.wildcard = false, .quiet = 500ms, .limit = 5s};
  auto found = control::discoverAgents(client, fs.prefix, known, options);
  if (!found) return found.error();
  const std::vector<std::string> online = found->online();
  std::vector<std::string> agents;
  auto pick = [&](const std::string& name) {
    if (std::find(agents.begin(), agents.end(), name) == agents.end()) agents.push_back(name);
  };
  for (const std::string& t : many.targets) {
    if (!control::isGlob(t)) {
      pick(t);
      continue;
    }
    bool any = false;
    for (const std::string& name : online) {
      if (control::globMatch(t, name)) {
        pick(name);
        any = true;
      }
    }
    if (!any) return base::errorf("no online agent matches %s", base::zeigeWort(t));
  }
  if (many.all) {
    if (online.empty()) return base::Error("no agent is online");
    for (const std::string& name : online) pick(name);
  }
  for (const std::string& agent : agents) {
    const auto it = found->byAgent.find(agent);
    if (it == found->byAgent.end()) {
      return base::errorf("%s: no status, so its OS is not known", base::zeigeWort(agent));
    }
    auto argv = control::expandSnippet(run.snippet, it->second.status.OS, run.values);
    if (!argv) return base::errorf("%s: %w", base::zeigeWort(agent), argv.error());
    if (cmd.Argv.empty()) cmd.Argv = *argv;
    fs.argv[agent] = std::move(*argv);
  }
  many.targets = agents;
  many.all = false;
  return {};
}

}  // namespace ctl
