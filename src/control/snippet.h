// Saved commands: a snippet has a name, a description and one variant per OS, each either words
// (the argument list itself) or a shell line (run by sh -c, on Windows by cmd /c). A variant may
// name parameters as {name}; running the snippet fills them in, and a parameter's value is data:
// in words it stays inside its own argument, in a shell line it goes in quoted for that shell,
// and a value that cannot be quoted safely is refused instead of sent.
//
// Where a parameter may stand:
// - "{" name "}", name a letter or "_" and then letters, digits, "_" or "-". Anything else in
//   braces ("{}", "{ print }", "${HOME}") is plain text.
// - In a shell line only where the shell reads the quoted value as one word: not inside quotes,
//   not after an escaping backslash (sh) or caret (cmd), not inside backquotes or after a
//   here-document's "<<" (sh), not next to a "%" or "!" (cmd). Such a variant is refused when it
//   is saved.
// - In words anywhere, except where the program reads an argument as code: cmd, powershell and
//   pwsh (which join their arguments into a command line of their own), and the script after
//   -c of a POSIX shell.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace control {

enum class SnippetMode { kWords, kShell };

struct SnippetVariant {
  std::string os;  // "windows", "linux" or "other" (every OS without a variant of its own)
  SnippetMode mode = SnippetMode::kWords;
  std::vector<std::string> words;  // kWords
  std::string line;                // kShell

  bool operator==(const SnippetVariant&) const = default;
};

struct Snippet {
  std::string name;
  std::string description;
  std::vector<SnippetVariant> variants;  // at most one per os, in the order windows, linux, other

  bool operator==(const Snippet&) const = default;
};

// The variants' OS names, in their order.
inline constexpr std::string_view kSnippetOses[] = {"windows", "linux", "other"};

// A name: 1 to 64 of letters, digits, ".", "_" and "-", starting with a letter or digit.
base::Status checkSnippetName(std::string_view name);
base::Status checkSnippetOs(std::string_view os);
bool isParameterName(std::string_view name);

enum class Shell { kPosix, kCmd };
// The shell that runs a shell line on an agent whose status says os: cmd on "windows", sh on
// every other.
Shell shellFor(std::string_view agentOs);

// The parameters a variant or a snippet names, in the order they first appear, each once.
std::vector<std::string> snippetParameters(const SnippetVariant& v);
std::vector<std::string> snippetParameters(const Snippet& s);

// Whether the variant's parameters all stand where their values can be kept as data (see
// above); a line of the "other" variant is checked for both shells. The error names the
// parameter and the reason.
base::Status checkSnippetVariant(const SnippetVariant& v);
// The name, each variant and their OS names (each once).
base::Status checkSnippet(const Snippet& s);

// The variant for an agent whose status says os: its own, else "other"; nullptr when neither.
const SnippetVariant* pickVariant(const Snippet& s, std::string_view agentOs);

// value as one word of a POSIX shell: in single quotes, each ' as '\''. A NUL is refused.
base::Result<std::string> quoteForSh(std::string_view value);
// value as one word of cmd that the program's C runtime reads back unchanged: in double
// quotes, trailing backslashes doubled. cmd acts on some characters even within quotes, and no
// quoting keeps it from that: ", %, !, a line break or another control character (a tab aside)
// is refused, and the error names each one.
base::Result<std::string> quoteForCmd(std::string_view value);

// The argument list that runs the snippet on an agent whose status says agentOs, with the
// parameters' values: words as they are with each {name} replaced by its value; a shell line
// with each {name} replaced by its quoted value, as {"sh", "-c", line} or {"cmd", "/c", line}.
// Errors: no variant for the OS, a parameter without a value, a value for a parameter the
// snippet does not have, a value that cannot be quoted for the shell, a variant that fails
// checkSnippetVariant.
base::Result<std::vector<std::string>> expandSnippet(
    const Snippet& s, std::string_view agentOs, const std::map<std::string, std::string>& values);

// The helpdesk checks that `snippet add --starter` saves: network configuration, a
// connectivity test, disk space, system information, the last errors of the system log,
// running services; each for Windows and Linux.
std::vector<Snippet> starterSnippets();

}  // namespace control
