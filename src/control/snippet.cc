#include "control/snippet.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <set>

#include "base/format.h"
#include "base/render.h"

namespace control {
namespace {

bool isNameStart(char c) {
  return std::isalpha(static_cast<unsigned char>(c)) != 0 || c == '_';
}
bool isNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-';
}

struct Placeholder {
  std::size_t pos = 0, len = 0;  // of "{name}"
  std::string name;
};

// The placeholders of text, in order. "${" starts none: that is the shell's own syntax.
std::vector<Placeholder> placeholders(std::string_view text) {
  std::vector<Placeholder> out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '{' || (i > 0 && text[i - 1] == '$')) continue;
    std::size_t j = i + 1;
    if (j >= text.size() || !isNameStart(text[j])) continue;
    while (j < text.size() && isNameChar(text[j])) ++j;
    if (j >= text.size() || text[j] != '}') continue;
    out.push_back({i, j + 1 - i, std::string(text.substr(i + 1, j - i - 1))});
    i = j;
  }
  return out;
}

base::Error misplaced(const std::string& name, std::string_view where, std::string_view shell) {
  return base::errorf("{%s} stands %s in the %s line, where its value would not stay one word",
                      name, where, shell);
}

// Where each placeholder of a sh line stands. The shell's quoting is followed as far as it
// decides whether a word is read afresh: quotes, backslashes, $( ), backquotes, comments and
// here-documents.
base::Status checkShLine(std::string_view line) {
  const std::vector<Placeholder> found = placeholders(line);
  if (found.empty()) return {};
  enum State { kTop, kSingle, kDouble, kBack, kSubst, kArith, kComment };
  struct Frame {
    State state;
    int depth = 0;  // kSubst, kArith: open parentheses inside
  };
  std::vector<Frame> stack = {{kTop}};
  bool hereDoc = false;
  std::size_t next = 0;  // the next placeholder
  auto inside = [&](State s) {
    return std::any_of(stack.begin(), stack.end(), [s](const Frame& f) { return f.state == s; });
  };
  auto wordStart = [&](std::size_t i) {
    if (i == 0) return true;
    const char p = line[i - 1];
    return p == ' ' || p == '\t' || p == '\n' || p == ';' || p == '&' || p == '|' || p == '(' ||
           p == ')';
  };
  for (std::size_t i = 0; i < line.size(); ++i) {
    Frame& top = stack.back();
    if (next < found.size() && found[next].pos == i) {
      const Placeholder& p = found[next++];
      const char* where = nullptr;
      if (top.state == kSingle) where = "inside '...'";
      else if (top.state == kDouble) where = "inside \"...\"";
      else if (top.state == kComment) where = "in a comment";
      else if (top.state == kArith) where = "inside $((...))";
      else if (inside(kBack)) where = "inside `...`";
      else if (hereDoc) where = "after a here-document's <<";
      else if (i > 0 && line[i - 1] == '\\' && top.state != kSingle) where = "after a backslash";
      if (where != nullptr) return misplaced(p.name, where, "sh");
      i += p.len - 1;
      continue;
    }
    const char c = line[i];
    switch (top.state) {
      case kSingle:
        if (c == '\'') stack.pop_back();
        break;
      case kComment:
        if (c == '\n') stack.pop_back();
        break;
      case kDouble:
        if (c == '\\') {
          ++i;
        } else if (c == '"') {
          stack.pop_back();
        } else if (c == '`') {
          stack.push_back({kBack});
        } else if (c == '$' && i + 1 < line.size() && line[i + 1] == '(') {
          const bool arith = i + 2 < line.size() && line[i + 2] == '(';
          // $(( opens two parentheses, closed by "))".
          stack.push_back({arith ? kArith : kSubst, arith ? 1 : 0});
          i += arith ? 2 : 1;
        }
        break;
      case kBack:
        if (c == '\\') {
          ++i;
        } else if (c == '`') {
          stack.pop_back();
        } else if (c == '\'') {
          stack.push_back({kSingle});
        } else if (c == '"') {
          stack.push_back({kDouble});
        }
        break;
      case kTop:
      case kSubst:
      case kArith:
        if (c == '\\') {
          // A backslash keeps the next character; before a placeholder it would keep the
          // quote that begins its value, which the placeholder check above reports.
          if (!(next < found.size() && found[next].pos == i + 1)) ++i;
        } else if (c == '\'') {
          stack.push_back({kSingle});
        } else if (c == '"') {
          stack.push_back({kDouble});
        } else if (c == '`') {
          stack.push_back({kBack});
        } else if (c == '#' && top.state != kArith && wordStart(i)) {
          stack.push_back({kComment});
        } else if (c == '<' && i + 1 < line.size() && line[i + 1] == '<' && top.state != kArith) {
          hereDoc = true;
          ++i;
        } else if (c == '$' && i + 1 < line.size() && line[i + 1] == '(') {
          const bool arith = i + 2 < line.size() && line[i + 2] == '(';
          // $(( opens two parentheses, closed by "))".
          stack.push_back({arith ? kArith : kSubst, arith ? 1 : 0});
          i += arith ? 2 : 1;
        } else if (c == '(' && top.state != kTop) {
          ++top.depth;
        } else if (c == ')' && top.state != kTop) {
          if (top.depth > 0) {
            --top.depth;
          } else {
            stack.pop_back();
          }
        }
        break;
    }
    if (stack.empty()) stack.push_back({kTop});
  }
  return {};
}

// Where each placeholder of a cmd line stands: outside "...", not after ^, not next to % or !.
base::Status checkCmdLine(std::string_view line) {
  const std::vector<Placeholder> found = placeholders(line);
  if (found.empty()) return {};
  bool quoted = false;
  std::size_t next = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (next < found.size() && found[next].pos == i) {
      const Placeholder& p = found[next++];
      const std::size_t end = i + p.len;
      const char* where = nullptr;
      if (quoted) where = "inside \"...\"";
      else if (i > 0 && line[i - 1] == '^') where = "after a ^";
      else if ((i > 0 && (line[i - 1] == '%' || line[i - 1] == '!')) ||
               (end < line.size() && (line[end] == '%' || line[end] == '!')))
        where = "next to a % or !";
      if (where != nullptr) return misplaced(p.name, where, "cmd");
      i = end - 1;
      continue;
    }
    const char c = line[i];
    if (c == '"') {
      quoted = !quoted;
    } else if (c == '^' && !quoted) {
      if (!(next < found.size() && found[next].pos == i + 1)) ++i;
    }
  }
  return {};
}

std::string programName(std::string_view word) {
  const auto slash = word.find_last_of("/\\");
  std::string name(slash == std::string_view::npos ? word : word.substr(slash + 1));
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (name.size() > 4 && name.ends_with(".exe")) name.resize(name.size() - 4);
  return name;
}

bool isPosixShell(const std::string& name) {
  static const std::set<std::string> kShells = {"sh",  "bash", "dash",   "zsh",
                                                "ksh", "ash",  "busybox", "mksh"};
  return kShells.contains(name);
}

// Words: no parameter where a program reads an argument as code.
base::Status checkWords(const std::vector<std::string>& words) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string name = programName(words[i]);
    if (name == "cmd" || name == "powershell" || name == "pwsh") {
      for (std::size_t j = i + 1; j < words.size(); ++j) {
        if (auto p = placeholders(words[j]); !p.empty()) {
          return base::errorf(
              "{%s} is an argument of %s, which reads its arguments as a command line: write "
              "the snippet as a shell line",
              p[0].name, name);
        }
      }
    }
    if (isPosixShell(name)) {
      bool script = false;
      std::size_t j = i + 1;
      for (; j < words.size() && (words[j].starts_with('-') || words[j].starts_with('+')) &&
             words[j] != "--" && words[j] != "-";
           ++j) {
        if (words[j].find('c') != std::string::npos) script = true;
      }
      if (script && j < words.size()) {
        if (auto p = placeholders(words[j]); !p.empty()) {
          return base::errorf(
              "{%s} is in the script that %s -c runs: write the snippet as a shell line", p[0].name,
              name);
        }
      }
    }
  }
  return {};
}

std::string describeChar(char c) {
  switch (c) {
    case '\n': return "a line feed";
    case '\r': return "a carriage return";
    case '\0': return "a NUL";
    case '"': return "\"";
    case '%': return "%";
    case '!': return "!";
    default: return base::format("the control character %s", base::zeigeWort(std::string(1, c)));
  }
}

base::Error noNul() {
  return base::Error("a NUL cannot be part of an argument");
}

}  // namespace

base::Status checkSnippetName(std::string_view name) {
  if (name.empty() || name.size() > 64 || std::isalnum(static_cast<unsigned char>(name[0])) == 0 ||
      !std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '_' ||
               c == '-';
      })) {
    return base::errorf(
        "%s is no snippet name: 1 to 64 letters, digits, \".\", \"_\" and \"-\", starting with a "
        "letter or digit",
        base::zeigeWort(name));
  }
  return {};
}

base::Status checkSnippetOs(std::string_view os) {
  if (std::find(std::begin(kSnippetOses), std::end(kSnippetOses), os) == std::end(kSnippetOses)) {
    return base::errorf("%s: the OS is windows, linux or other", base::zeigeWort(os));
  }
  return {};
}

bool isParameterName(std::string_view name) {
  return !name.empty() && isNameStart(name[0]) &&
         std::all_of(name.begin(), name.end(), isNameChar);
}

Shell shellFor(std::string_view agentOs) {
  return agentOs == "windows" ? Shell::kCmd : Shell::kPosix;
}

std::vector<std::string> snippetParameters(const SnippetVariant& v) {
  std::vector<std::string> out;
  auto add = [&](std::string_view text) {
    for (Placeholder& p : placeholders(text)) {
      if (std::find(out.begin(), out.end(), p.name) == out.end()) out.push_back(std::move(p.name));
    }
  };
  if (v.mode == SnippetMode::kShell) {
    add(v.line);
  } else {
    for (const std::string& w : v.words) add(w);
  }
  return out;
}

std::vector<std::string> snippetParameters(const Snippet& s) {
  std::vector<std::string> out;
  for (const SnippetVariant& v : s.variants) {
    for (std::string& p : snippetParameters(v)) {
      if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
    }
  }
  return out;
}

base::Status checkSnippetVariant(const SnippetVariant& v) {
  if (auto s = checkSnippetOs(v.os); !s) return s;
  if (v.mode == SnippetMode::kWords) {
    if (v.words.empty()) return base::Error("no command");
    for (const std::string& w : v.words) {
      if (w.find('\0') != std::string::npos) return noNul();
    }
    return checkWords(v.words);
  }
  if (v.line.find_first_not_of(" \t\r\n") == std::string::npos) return base::Error("no command");
  if (v.line.find('\0') != std::string::npos) return noNul();
  if (v.os != "windows") {
    if (auto s = checkShLine(v.line); !s) return s;
  }
  if (v.os != "linux") {
    if (auto s = checkCmdLine(v.line); !s) return s;
  }
  return {};
}

base::Status checkSnippet(const Snippet& s) {
  if (auto st = checkSnippetName(s.name); !st) return st;
  if (s.variants.empty()) return base::errorf("%s has no command", s.name);
  std::set<std::string> seen;
  for (const SnippetVariant& v : s.variants) {
    if (!seen.insert(v.os).second) return base::errorf("%s: two variants for %s", s.name, v.os);
    if (auto st = checkSnippetVariant(v); !st) {
      return base::errorf("%s (%s): %w", s.name, v.os, st.error());
    }
  }
  return {};
}

const SnippetVariant* pickVariant(const Snippet& s, std::string_view agentOs) {
  const SnippetVariant* other = nullptr;
  for (const SnippetVariant& v : s.variants) {
    if (v.os == "other") other = &v;
    else if (v.os == agentOs) return &v;
  }
  return other;
}

base::Result<std::string> quoteForSh(std::string_view value) {
  if (value.find('\0') != std::string_view::npos) return noNul();
  std::string out = "'";
  for (const char c : value) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += '\'';
  return out;
}

base::Result<std::string> quoteForCmd(std::string_view value) {
  std::vector<std::string> bad;
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '%' || c == '!' || (u < 0x20 && c != '\t') || u == 0x7f) {
      std::string d = describeChar(c);
      if (std::find(bad.begin(), bad.end(), d) == bad.end()) bad.push_back(std::move(d));
    }
  }
  if (!bad.empty()) {
    std::string list;
    for (std::size_t i = 0; i < bad.size(); ++i) {
      if (i > 0) list += i + 1 == bad.size() ? " and " : ", ";
      list += bad[i];
    }
    return base::errorf("it holds %s, which cmd acts on even within quotes", list);
  }
  // The C runtime of the program reads a backslash before the closing quote as escaping it.
  std::size_t trailing = 0;
  while (trailing < value.size() && value[value.size() - 1 - trailing] == '\\') ++trailing;
  std::string out = "\"";
  out += value;
  out.append(trailing, '\\');
  out += '"';
  return out;
}

base::Result<std::vector<std::string>> expandSnippet(
    const Snippet& s, std::string_view agentOs, const std::map<std::string, std::string>& values) {
  const SnippetVariant* v = pickVariant(s, agentOs);
  if (v == nullptr) {
    return base::errorf("%s has no variant for %s (nor one for other)", s.name,
                        base::zeigeWort(agentOs.empty() ? "an unknown OS" : agentOs));
  }
  if (auto st = checkSnippetVariant(*v); !st) return base::errorf("%s: %w", s.name, st.error());
  const std::vector<std::string> wanted = snippetParameters(s);
  for (const auto& [name, value] : values) {
    if (std::find(wanted.begin(), wanted.end(), name) == wanted.end()) {
      return base::errorf("%s has no parameter {%s}", s.name, base::zeigeWort(name));
    }
  }
  for (const std::string& name : snippetParameters(*v)) {
    if (!values.contains(name)) return base::errorf("no value for {%s}", name);
  }
  const Shell shell = shellFor(agentOs);
  // Each placeholder of text replaced by its value, through quote.
  auto fill = [&](std::string_view text,
                  bool quoted) -> base::Result<std::string> {
    std::string out;
    std::size_t at = 0;
    for (const Placeholder& p : placeholders(text)) {
      out.append(text.substr(at, p.pos - at));
      const std::string& value = values.at(p.name);
      if (!quoted) {
        if (value.find('\0') != std::string::npos) {
          return base::errorf("the value of {%s}: %w", p.name, noNul());
        }
        out += value;
      } else {
        auto q = shell == Shell::kCmd ? quoteForCmd(value) : quoteForSh(value);
        if (!q) return base::errorf("the value of {%s}: %w", p.name, q.error());
        out += *q;
      }
      at = p.pos + p.len;
    }
    out.append(text.substr(at));
    return out;
  };
  std::vector<std::string> argv;
  if (v->mode == SnippetMode::kWords) {
    for (const std::string& w : v->words) {
      auto filled = fill(w, false);
      if (!filled) return filled.error();
      argv.push_back(std::move(*filled));
    }
    return argv;
  }
  auto line = fill(v->line, true);
  if (!line) return line.error();
  if (shell == Shell::kCmd) return std::vector<std::string>{"cmd", "/c", std::move(*line)};
  return std::vector<std::string>{"sh", "-c", std::move(*line)};
}

std::vector<Snippet> starterSnippets() {
  auto words = [](std::string os, std::vector<std::string> w) {
    return SnippetVariant{.os = std::move(os), .mode = SnippetMode::kWords, .words = std::move(w), .line = {}};
  };
  auto shell = [](std::string os, std::string line) {
    return SnippetVariant{.os = std::move(os), .mode = SnippetMode::kShell, .words = {},
                          .line = std::move(line)};
  };
  return {
      {"net-config",
       "network configuration: addresses, gateways, DNS servers",
       {words("windows", {"ipconfig", "/all"}),
        shell("linux", "ip addr show; ip route show; cat /etc/resolv.conf")}},
      {"ping",
       "connectivity test: four pings to {host}",
       {words("windows", {"ping", "-n", "4", "{host}"}),
        words("linux", {"ping", "-c", "4", "{host}"})}},
      {"disk-space",
       "free and used space of every drive",
       {words("windows", {"powershell", "-NoProfile", "-Command",
                          "Get-PSDrive -PSProvider FileSystem | Format-Table -AutoSize"}),
        words("linux", {"df", "-h"})}},
      {"system-info",
       "system information: OS, version, uptime, memory",
       {words("windows", {"systeminfo"}),
        shell("linux", "uname -a; cat /etc/os-release; uptime; free -h")}},
      {"last-errors",
       "the last 20 errors of the system log",
       {words("windows", {"wevtutil", "qe", "System", "/q:*[System[(Level=1 or Level=2)]]",
                          "/c:20", "/rd:true", "/f:text"}),
        words("linux", {"journalctl", "-p", "err", "-n", "20", "--no-pager"})}},
      {"services",
       "the running services",
       {words("windows", {"net", "start"}),
        words("linux",
              {"systemctl", "list-units", "--type=service", "--state=running", "--no-pager"})}},
  };
}

}  // namespace control
