// Snippets: where parameters may stand, how their values are quoted for sh and cmd, and what a
// snippet becomes on each OS. The sh cases run the expanded line in the real /bin/sh.
#include "control/snippet.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>

#include "platform/winrules.h"

namespace control {
namespace {

SnippetVariant shellVariant(std::string os, std::string line) {
  return {.os = std::move(os), .mode = SnippetMode::kShell, .words = {}, .line = std::move(line)};
}
SnippetVariant wordsVariant(std::string os, std::vector<std::string> words) {
  return {.os = std::move(os), .mode = SnippetMode::kWords, .words = std::move(words), .line = {}};
}

// What the shell line does when sh runs it (with its standard output captured).
std::string runSh(const std::string& line) {
  FILE* p = popen(line.c_str(), "r");  // sh -c line
  if (p == nullptr) return "(popen failed)";
  std::string out;
  char buf[256];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Hostile values and what cmd makes of them: nullopt when the quoting must refuse the value,
// else the part of the refusal or nothing.
struct ValueCase {
  std::string value;
  std::optional<std::string> cmdRefusal;  // a text the refusal names
};

const std::vector<ValueCase>& hostileValues() {
  static const std::vector<ValueCase> cases = {
      {"plain", std::nullopt},
      {"", std::nullopt},
      {"two words", std::nullopt},
      {"it's", std::nullopt},
      {"a & calc", std::nullopt},
      {"a | b > c < d", std::nullopt},
      {"a ; rm -rf /tmp/x", std::nullopt},
      {"$(id)", std::nullopt},
      {"`id`", std::nullopt},
      {"^x (y)", std::nullopt},
      {"*", std::nullopt},
      {"~root", std::nullopt},
      {"C:\\dir\\", std::nullopt},
      {"\\'", std::nullopt},
      {"tab\there", std::nullopt},
      {"-flag", std::nullopt},
      {"say \"hi\"", "\""},
      {"50%", "%"},
      {"%PATH%", "%"},
      {"hi!", "!"},
      {"line\nfeed", "a line feed"},
      {"cr\rlf", "a carriage return"},
      {"bell\a", "control character"},
      {"\"%\n", "\", % and a line feed"},
  };
  return cases;
}

TEST(Snippet, ShQuotingKeepsEveryValueOneLiteralWord) {
  const Snippet s{.name = "t",
                  .description = {},
                  .variants = {shellVariant("linux", "set -- pre{v}post; printf '%s' \"$#:$1\"")}};
  for (const ValueCase& c : hostileValues()) {
    auto argv = expandSnippet(s, "linux", {{"v", c.value}});
    ASSERT_TRUE(argv.ok()) << c.value << ": " << argv.error().text();
    ASSERT_EQ(argv->size(), 3u);
    EXPECT_EQ((*argv)[0], "sh");
    EXPECT_EQ((*argv)[1], "-c");
    EXPECT_EQ(runSh((*argv)[2]), "1:pre" + c.value + "post") << (*argv)[2];
  }
  // A parameter that stands alone and is empty is still one (empty) word.
  const Snippet alone{.name = "t",
                      .description = {},
                      .variants = {shellVariant("linux", "set -- {v}; printf '%s' \"$#:$1\"")}};
  auto argv = expandSnippet(alone, "linux", {{"v", ""}});
  ASSERT_TRUE(argv.ok());
  EXPECT_EQ(runSh((*argv)[2]), "1:");
  EXPECT_FALSE(quoteForSh(std::string("a\0b", 3)).ok());
}

TEST(Snippet, CmdQuotingOrRefusal) {
  for (const ValueCase& c : hostileValues()) {
    auto q = quoteForCmd(c.value);
    if (c.cmdRefusal) {
      ASSERT_FALSE(q.ok()) << c.value << " became " << *q;
      EXPECT_NE(q.error().text().find(*c.cmdRefusal), std::string::npos) << q.error().text();
      continue;
    }
    ASSERT_TRUE(q.ok()) << c.value << ": " << q.error().text();
    // cmd sees one quoted region with nothing it acts on inside; the program's C runtime reads
    // the value back unchanged.
    EXPECT_TRUE(q->starts_with('"') && q->ends_with('"')) << *q;
    EXPECT_EQ(q->substr(1, q->size() - 2).find('"'), std::string::npos) << *q;
    EXPECT_EQ(platform::win::splitCommandLine(*q), std::vector<std::string>{c.value}) << *q;
  }
  EXPECT_EQ(*quoteForCmd("C:\\dir\\"), "\"C:\\dir\\\\\"");
  EXPECT_EQ(*quoteForCmd(""), "\"\"");
}

TEST(Snippet, ExpansionPerOs) {
  const Snippet s{.name = "ping",
                  .description = "d",
                  .variants = {wordsVariant("windows", {"ping", "-n", "4", "{host}"}),
                               shellVariant("linux", "ping -c {count} {host}"),
                               wordsVariant("other", {"ping", "--to={host}", "{extra}"})}};
  EXPECT_EQ(snippetParameters(s), (std::vector<std::string>{"host", "count", "extra"}));

  // Words: the value is one argument, whatever it holds.
  auto win = expandSnippet(s, "windows", {{"host", "a & b\"%"}});
  ASSERT_TRUE(win.ok()) << win.error().text();
  EXPECT_EQ(*win, (std::vector<std::string>{"ping", "-n", "4", "a & b\"%"}));
  auto lin = expandSnippet(s, "linux", {{"host", "x;y"}, {"count", "4"}});
  ASSERT_TRUE(lin.ok()) << lin.error().text();
  EXPECT_EQ(*lin, (std::vector<std::string>{"sh", "-c", "ping -c '4' 'x;y'"}));
  auto bsd = expandSnippet(s, "freebsd", {{"host", "h"}, {"extra", ""}});
  ASSERT_TRUE(bsd.ok()) << bsd.error().text();
  EXPECT_EQ(*bsd, (std::vector<std::string>{"ping", "--to=h", ""}));

  struct Bad {
    std::string os;
    std::map<std::string, std::string> values;
    std::string error;
  };
  const std::vector<Bad> bad = {
      {"linux", {{"host", "h"}}, "no value for {count}"},
      {"windows", {}, "no value for {host}"},
      {"windows", {{"host", "h"}, {"hots", "x"}}, "no parameter {hots}"},
      {"windows", {{"host", std::string("a\0b", 3)}}, "NUL"},
  };
  for (const Bad& b : bad) {
    auto r = expandSnippet(s, b.os, b.values);
    ASSERT_FALSE(r.ok()) << b.error;
    EXPECT_NE(r.error().text().find(b.error), std::string::npos) << r.error().text();
  }

  // cmd gets the line with each value quoted for it, or nothing at all.
  const Snippet dir{.name = "dir",
                    .description = {},
                    .variants = {shellVariant("windows", "dir {path} & echo done")}};
  auto ok = expandSnippet(dir, "windows", {{"path", "C:\\a b\\"}});
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(*ok, (std::vector<std::string>{"cmd", "/c", "dir \"C:\\a b\\\\\" & echo done"}));
  auto refused = expandSnippet(dir, "windows", {{"path", "x\" & calc & \""}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(),
            "the value of {path}: it holds \", which cmd acts on even within quotes");
  auto none = expandSnippet(dir, "linux", {{"path", "x"}});
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.error().text().find("no variant for linux"), std::string::npos);
}

TEST(Snippet, ParametersOnlyWhereTheirValuesStayData) {
  struct Case {
    SnippetVariant v;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      // sh lines
      {shellVariant("linux", "ls -l {dir} | head; echo \"$(ls {dir})\" ${HOME}"), ""},
      {shellVariant("linux", "awk '{ print }' {file}; find . -exec ls {} \\;"), ""},
      {shellVariant("linux", "echo it\\'s {x}"), ""},
      {shellVariant("linux", "echo '{x}'"), "inside '...'"},
      {shellVariant("linux", "echo \"{x}\""), "inside \"...\""},
      {shellVariant("linux", "echo \\{x}"), "after a backslash"},
      {shellVariant("linux", "echo `echo {x}`"), "inside `...`"},
      {shellVariant("linux", "echo \"`echo {x}`\""), "inside `...`"},
      {shellVariant("linux", "cat <<EOF\n{x}\nEOF"), "here-document"},
      {shellVariant("linux", "true # note {x}\nls"), "in a comment"},
      // A quote in a comment is no quote: the placeholder below is inside '...'.
      {shellVariant("linux", "true # it's\necho '{x}'"), "inside '...'"},
      {shellVariant("linux", "echo $(( {x} + 1 ))"), "inside $((...))"},
      {shellVariant("linux", "echo $(( 1 + 1 )) {x}"), ""},
      // cmd lines
      {shellVariant("windows", "ping -n 1 {host} && echo \"up\""), ""},
      {shellVariant("windows", "echo ^\"{x}"), ""},
      {shellVariant("windows", "echo \"{x}\""), "inside \"...\""},
      {shellVariant("windows", "echo ^{x}"), "after a ^"},
      {shellVariant("windows", "echo %{x}%"), "next to a % or !"},
      {shellVariant("windows", "echo !{x}"), "next to a % or !"},
      // an "other" line may meet either shell
      {shellVariant("other", "echo \\{x}"), "after a backslash"},
      {shellVariant("other", "echo ^{x}"), "after a ^"},
      {shellVariant("linux", "echo ^{x}"), ""},
      // words
      {wordsVariant("linux", {"ping", "-c", "4", "{host}"}), ""},
      {wordsVariant("linux", {"sh", "-c", "echo \"$1\"", "sh", "{x}"}), ""},
      {wordsVariant("linux", {"sh", "-c", "echo {x}"}), "script that sh -c runs"},
      {wordsVariant("linux", {"sudo", "/bin/bash", "-ec", "ls {x}"}), "script that bash -c runs"},
      {wordsVariant("windows", {"cmd", "/c", "echo", "{x}"}), "argument of cmd"},
      {wordsVariant("windows", {"C:\\Windows\\System32\\CMD.EXE", "/c", "type {x}"}),
       "argument of cmd"},
      {wordsVariant("windows", {"powershell", "-Command", "Get-Item", "{x}"}),
       "argument of powershell"},
      {wordsVariant("linux", {}), "no command"},
      {shellVariant("linux", " \n"), "no command"},
      {wordsVariant("mac", {"ls"}), "windows, linux or other"},
  };
  for (const Case& c : cases) {
    const std::string shown = c.v.mode == SnippetMode::kShell ? c.v.line : c.v.words.empty()
                                                                             ? ""
                                                                             : c.v.words.back();
    auto s = checkSnippetVariant(c.v);
    if (c.error.empty()) {
      EXPECT_TRUE(s.ok()) << shown << ": " << s.error().text();
    } else {
      ASSERT_FALSE(s.ok()) << shown;
      EXPECT_NE(s.error().text().find(c.error), std::string::npos)
          << shown << ": " << s.error().text();
    }
  }
  EXPECT_EQ(snippetParameters(shellVariant("linux", "awk '{ print }' {f} {} ${HOME} {f}")),
            std::vector<std::string>{"f"});
}

TEST(Snippet, NamesAndStarterSet) {
  for (const char* good : {"ping", "net-config", "a.b_c", "9lives"}) {
    EXPECT_TRUE(checkSnippetName(good).ok()) << good;
  }
  for (const char* bad : {"", "-x", "a b", "a/b", "ä"}) {
    EXPECT_FALSE(checkSnippetName(bad).ok()) << bad;
  }
  EXPECT_FALSE(checkSnippetName(std::string(65, 'a')).ok());
  const std::vector<Snippet> starter = starterSnippets();
  EXPECT_EQ(starter.size(), 6u);
  for (const Snippet& s : starter) {
    EXPECT_TRUE(checkSnippet(s).ok()) << s.name << ": " << checkSnippet(s).error().text();
    EXPECT_NE(pickVariant(s, "windows"), nullptr) << s.name;
    EXPECT_NE(pickVariant(s, "linux"), nullptr) << s.name;
  }
}

}  // namespace
}  // namespace control
