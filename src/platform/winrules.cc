#include "platform/winrules.h"

#include <algorithm>
#include <unordered_set>

#include "base/format.h"
#include "base/unicode.h"

namespace platform::win {
namespace {

bool isSeparator(char c) { return c == '\\' || c == '/'; }

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Each character mapped by map; bytes that are not UTF-8 stay as they are.
template <class Map>
std::string mapRunes(std::string_view s, Map map) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const base::unicode::Decoded d = base::unicode::decode(s, i);
    if (d.valid) {
      base::unicode::appendUTF8(out, map(d.rune));
    } else {
      out += s[i];
    }
    i += d.length;
  }
  return out;
}

std::string lower(std::string_view s) { return mapRunes(s, base::unicode::toLower); }
std::string upper(std::string_view s) { return mapRunes(s, base::unicode::toUpper); }

// The length of the volume at the front of path: "C:" or "\\host\share".
std::size_t volumeLength(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' && isAsciiLetter(path[0])) return 2;
  if (path.size() < 3 || !isSeparator(path[0]) || !isSeparator(path[1]) || isSeparator(path[2])) {
    return 0;
  }
  std::size_t i = 3;
  while (i < path.size() && !isSeparator(path[i])) ++i;  // host
  if (i == path.size()) return 0;
  ++i;
  if (i == path.size() || isSeparator(path[i])) return 0;
  while (i < path.size() && !isSeparator(path[i])) ++i;  // share
  return i;
}

// The last element of a path: trailing separators removed, the volume dropped, the part after
// the last separator.
std::string baseName(std::string_view path) {
  while (!path.empty() && isSeparator(path.back())) path.remove_suffix(1);
  path.remove_prefix(volumeLength(path));
  const std::size_t sep = path.find_last_of("\\/");
  if (sep != std::string_view::npos) path.remove_prefix(sep + 1);
  return std::string(path);
}

// An absolute path: a drive with a separator after it, or a UNC name.
bool isAbsolute(std::string_view path) {
  if (path.size() >= 3 && path[1] == ':' && isAsciiLetter(path[0]) && isSeparator(path[2])) {
    return true;
  }
  return volumeLength(path) > 2;
}

std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && !isSeparator(out.back())) out += '\\';
  out += name;
  return out;
}

// The PATH elements, with the quotes that may enclose a part of an element removed.
std::vector<std::string> splitList(std::string_view value) {
  std::vector<std::string> out;
  std::string current;
  bool quoted = false;
  for (char c : value) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      out.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  out.push_back(std::move(current));
  return out;
}

std::vector<std::string> extensions(std::string_view pathext) {
  std::vector<std::string> out;
  for (std::string e : splitList(pathext)) {
    std::transform(e.begin(), e.end(), e.begin(), [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    if (e.empty()) continue;
    if (e.front() != '.') e.insert(e.begin(), '.');
    out.push_back(std::move(e));
  }
  if (out.empty()) out = {".com", ".exe", ".bat", ".cmd"};
  return out;
}

bool hasExtension(std::string_view file) {
  const std::size_t dot = file.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::size_t sep = file.find_last_of(":\\/");
  return sep == std::string_view::npos || sep < dot;
}

std::optional<std::string> findExecutable(
    const std::string& file, const std::vector<std::string>& exts,
    const std::function<bool(const std::string&)>& fileExists) {
  if (hasExtension(file) && fileExists(file)) return file;
  for (const std::string& e : exts) {
    std::string candidate = file + e;
    if (fileExists(candidate)) return candidate;
  }
  return std::nullopt;
}

// The name of an environment entry; a leading '=' belongs to it ("=C:=C:\dir").
std::string_view entryName(std::string_view entry) {
  const std::size_t eq = entry.empty() ? std::string_view::npos : entry.find('=', 1);
  return entry.substr(0, eq);
}

}  // namespace

std::optional<std::string> cmdShellLine(const std::vector<std::string>& argv) {
  if (argv.size() < 3) return std::nullopt;
  const std::string program = lower(baseName(argv.front()));
  if (program != "cmd" && program != "cmd.exe") return std::nullopt;
  for (std::size_t i = 1; i + 2 < argv.size(); ++i) {
    const std::string sw = lower(argv[i]);
    if (sw != "/d" && sw != "/s") return std::nullopt;
  }
  if (lower(argv[argv.size() - 2]) != "/c") return std::nullopt;
  return argv.back();
}

std::string verbatimShellLine(const std::string& lastArg) {
  return "cmd.exe /d /s /c \"" + lastArg + "\"";
}

std::string quoteArg(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(arg);
  }
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled and the quote escaped; others stay literal.
    out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    out += c;
    backslashes = 0;
  }
  out.append(2 * backslashes, '\\');  // before the closing quote
  out += '"';
  return out;
}

std::string commandLine(const std::vector<std::string>& argv) {
  std::string out;
  for (const std::string& arg : argv) {
    if (!out.empty()) out += ' ';
    out += quoteArg(arg);
  }
  return out;
}

std::vector<std::string> splitCommandLine(std::string_view line) {
  std::vector<std::string> out;
  std::size_t p = 0;
  const auto at = [&](std::size_t i) { return i < line.size() ? line[i] : '\0'; };
  for (;;) {
    while (at(p) == ' ' || at(p) == '\t') ++p;
    if (p >= line.size()) return out;
    std::string arg;
    bool inQuotes = false;
    for (;;) {
      std::size_t backslashes = 0;
      while (at(p) == '\\') {
        ++p;
        ++backslashes;
      }
      bool copy = true;
      if (at(p) == '"' && p < line.size()) {
        if (backslashes % 2 == 0) {
          if (inQuotes && at(p + 1) == '"') {
            ++p;  // "" inside quotes is one literal quote
          } else {
            copy = false;
            inQuotes = !inQuotes;
          }
        }
        backslashes /= 2;
      }
      arg.append(backslashes, '\\');
      if (p >= line.size() || (!inQuotes && (line[p] == ' ' || line[p] == '\t'))) break;
      if (copy) arg += line[p];
      ++p;
    }
    out.push_back(std::move(arg));
  }
}

base::Result<std::vector<std::string>> mergeEnvironment(std::vector<std::string> entries,
                                                        std::string_view systemRoot,
                                                        const std::vector<std::string>& withheld) {
  for (const std::string& entry : entries) {
    if (entry.find('\0') != std::string::npos) {
      return base::errorf("exec: environment variable %q contains a NUL character",
                          entryName(entry));
    }
  }
  // A withheld name counts as taken from the start, so no entry of that name is kept.
  std::unordered_set<std::string> seen;
  for (const std::string& name : withheld) seen.insert(upper(name));
  std::vector<std::string> out;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (seen.insert(upper(entryName(*it))).second) out.push_back(std::move(*it));
  }
  std::reverse(out.begin(), out.end());
  if (!seen.contains("SYSTEMROOT")) out.push_back("SYSTEMROOT=" + std::string(systemRoot));
  return out;
}

bool isBatchFile(std::string_view program) {
  while (!program.empty() && (program.back() == '.' || program.back() == ' ')) {
    program.remove_suffix(1);
  }
  if (program.size() < 4) return false;
  const std::string ext = lower(program.substr(program.size() - 4));
  return ext == ".bat" || ext == ".cmd";
}

base::Status checkBatchArguments(std::string_view program, const std::vector<std::string>& argv) {
  if (!isBatchFile(program)) return {};
  for (std::size_t i = 1; i < argv.size(); ++i) {
    if (argv[i].find_first_of("&|<>^()%!\"\r\n") != std::string::npos) {
      return base::errorf(
          "argument für eine stapeldatei enthält ein zeichen, das cmd.exe deutet: %q", argv[i]);
    }
  }
  return {};
}

base::Result<std::string> searchPath(const std::string& program, std::string_view pathValue,
                                     std::string_view pathextValue, const std::string& dir,
                                     const std::function<bool(const std::string&)>& fileExists) {
  const std::vector<std::string> exts = extensions(pathextValue);
  if (program.find_first_of(":\\/") != std::string::npos) {
    std::string path = program;
    if (!dir.empty() && volumeLength(program) == 0 && !isSeparator(program.front())) {
      path = join(dir, program);
    }
    if (auto found = findExecutable(path, exts, fileExists)) return *found;
    return base::errorf("exec: %q: file does not exist", program);
  }
  if (!program.empty()) {
    for (const std::string& element : splitList(pathValue)) {
      // Relative elements, the empty one included, name the current directory or one below it.
      if (!isAbsolute(element)) continue;
      if (auto found = findExecutable(join(element, program), exts, fileExists)) return *found;
    }
  }
  return base::errorf("exec: %q: executable file not found in %%PATH%%", program);
}

}  // namespace platform::win
