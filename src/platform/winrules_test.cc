#include "platform/winrules.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace platform::win {
namespace {

using Args = std::vector<std::string>;

struct ShellCase {
  const char* name;
  Args argv;
  std::optional<std::string> want;
};

TEST(CmdShellLine, RecognisesCommandsForTheInterpreter) {
  const ShellCase cases[] = {
      {"full path in capitals, /S, quotes and blanks in the text",
       {R"(C:\Windows\System32\CMD.EXE)", "/S", "/c", R"(echo "a  b" & dir "C:\x y")"},
       R"(echo "a  b" & dir "C:\x y")"},
      {"plain", {"cmd", "/c", "dir"}, "dir"},
      {"cmd.exe", {"cmd.exe", "/C", "dir"}, "dir"},
      {"switches repeated in any order and case",
       {"Cmd", "/D", "/s", "/d", "/S", "/c", "x"},
       "x"},
      {"trailing separators", {R"(C:\tools\cmd\\)", "/c", "x"}, "x"},
      {"drive prefix without separator", {"C:cmd.exe", "/c", "x"}, "x"},
      {"forward slashes", {"C:/Windows/system32/cmd.exe", "/c", "x"}, "x"},
      {"UNC path", {R"(\\server\share\bin\cmd.exe)", "/c", "x"}, "x"},
      {"empty last element", {"cmd", "/c", ""}, ""},
      {"two elements", {"cmd", "/c"}, std::nullopt},
      {"/k before /c", {"cmd", "/k", "/c", "x"}, std::nullopt},
      {"two elements after /c", {"cmd", "/c", "echo", "hi"}, std::nullopt},
      {"/c missing", {"cmd", "/d", "x"}, std::nullopt},
      {"other program", {"cmdx", "/c", "x"}, std::nullopt},
      {"cmd.com", {"cmd.com", "/c", "x"}, std::nullopt},
      {"cmd as a directory name", {R"(C:\cmd\sh.exe)", "/c", "x"}, std::nullopt},
      {"switch with text", {"cmd", "/d:on", "/c", "x"}, std::nullopt},
  };
  for (const ShellCase& c : cases) {
    EXPECT_EQ(cmdShellLine(c.argv), c.want) << c.name;
  }
}

TEST(CmdShellLine, VerbatimLineHandsTheTextOverUnchanged) {
  const Args argv = {R"(C:\Windows\System32\CMD.EXE)", "/S", "/c", R"(echo "a b" \" end)"};
  const auto last = cmdShellLine(argv);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(verbatimShellLine(*last), R"(cmd.exe /d /s /c "echo "a b" \" end")");
}

struct QuoteCase {
  std::string arg;
  std::string quoted;
};

TEST(CommandLine, QuotesArgumentsByTheRuntimeRules) {
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"abc", "abc"},
      {"a b", R"("a b")"},
      {"a\tb", "\"a\tb\""},
      {"a\nb", "\"a\nb\""},
      {R"(a"b)", R"("a\"b")"},
      {R"(")", R"("\"")"},
      {R"(a\b)", R"(a\b)"},
      {R"(a\\)", R"(a\\)"},
      {R"(a\\b c)", R"("a\\b c")"},
      {R"(a\"b)", R"("a\\\"b")"},
      {R"(a\\"b)", R"("a\\\\\"b")"},
      {R"(a b\)", R"("a b\\")"},
      {R"(C:\Program Files\)", R"("C:\Program Files\\")"},
      {R"(\\server\share)", R"(\\server\share)"},
  };
  for (const QuoteCase& c : cases) {
    EXPECT_EQ(quoteArg(c.arg), c.quoted) << c.arg;
    EXPECT_EQ(splitCommandLine(c.quoted), Args{c.arg}) << c.quoted;
  }
  // A command the interpreter rule refuses is quoted like any other.
  EXPECT_EQ(commandLine({"cmd", "/k", "/c", "echo hi"}), R"(cmd /k /c "echo hi")");
  EXPECT_EQ(commandLine({"prog", "", "a b"}), R"(prog "" "a b")");
}

struct SplitCase {
  std::string line;
  Args want;
};

TEST(CommandLine, SplitsLikeTheRuntime) {
  // The cases of the C runtime's documentation, and the doubled quote inside quotes.
  const SplitCase cases[] = {
      {R"("abc" d e)", {"abc", "d", "e"}},
      {R"(a\\b d"e f"g h)", {R"(a\\b)", "de fg", "h"}},
      {R"(a\\\"b c d)", {R"(a\"b)", "c", "d"}},
      {R"(a\\\\"b c" d e)", {R"(a\\b c)", "d", "e"}},
      {R"(a"b"" c d)", {R"(ab" c d)"}},
      {"  \t lead and trail \t ", {"lead", "and", "trail"}},
      {R"("")", {""}},
      {R"(x "unterminated)", {"x", "unterminated"}},
      {"", {}},
  };
  for (const SplitCase& c : cases) {
    EXPECT_EQ(splitCommandLine(c.line), c.want) << c.line;
  }
}

TEST(CommandLine, EveryShortArgumentRoundTrips) {
  const std::string alphabet = "a \t\"\\";
  std::vector<std::string> args = {""};
  for (std::size_t begin = 0, length = 1; length <= 5; ++length) {
    const std::size_t end = args.size();
    for (std::size_t i = begin; i < end; ++i) {
      for (char c : alphabet) args.push_back(args[i] + c);
    }
    begin = end;
  }
  for (const std::string& arg : args) {
    const Args argv = {"prog", arg, "next"};
    ASSERT_EQ(splitCommandLine(commandLine(argv)), argv) << commandLine(argv);
  }
}

struct EnvCase {
  const char* name;
  Args entries;
  Args want;
};

TEST(MergeEnvironment, LastOfEqualNamesWinsAndSystemRootIsAdded) {
  const EnvCase cases[] = {
      {"command's PATH replaces the agent's Path",
       {"Path=C:\\Windows", "TEMP=C:\\t", "PATH=C:\\custom"},
       {"TEMP=C:\\t", "PATH=C:\\custom", "SYSTEMROOT=C:\\Windows"}},
      {"keys differing in case: one stays",
       {"A=1", "tova_x=1", "TOVA_X=2"},
       {"A=1", "TOVA_X=2", "SYSTEMROOT=C:\\Windows"}},
      {"SystemRoot present in any case",
       {"SystemRoot=D:\\Win", "B=2"},
       {"SystemRoot=D:\\Win", "B=2"}},
      {"drive entries starting with '='",
       {"=C:=C:\\a", "=D:=D:\\b", "=C:=C:\\c"},
       {"=D:=D:\\b", "=C:=C:\\c", "SYSTEMROOT=C:\\Windows"}},
      {"non-ASCII names compare ignoring case",
       {"ÄRGER=1", "ärger=2"},
       {"ärger=2", "SYSTEMROOT=C:\\Windows"}},
      {"value with '=' and entry without one",
       {"A=b=c", "LONELY"},
       {"A=b=c", "LONELY", "SYSTEMROOT=C:\\Windows"}},
      {"empty list", {}, {"SYSTEMROOT=C:\\Windows"}},
  };
  for (const EnvCase& c : cases) {
    auto got = mergeEnvironment(c.entries, "C:\\Windows");
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(MergeEnvironment, WithheldNamesAreLeftOutIgnoringCase) {
  struct Case {
    const char* name;
    Args entries;
    Args withheld;
    Args want;
  };
  const Case cases[] = {
      {"the agent's secret, in another case",
       {"Tova_Pass=geheim", "TEMP=C:\\t", "TOVA_CODE=ABCD"},
       {"TOVA_PASS", "TOVA_CODE"},
       {"TEMP=C:\\t", "SYSTEMROOT=C:\\Windows"}},
      {"an addition of a withheld name too",
       {"A=1", "TOVA_PASS=x", "tova_pass=y"},
       {"TOVA_PASS"},
       {"A=1", "SYSTEMROOT=C:\\Windows"}},
      {"a name that only begins like a withheld one stays",
       {"TOVA_PASSWORT=1", "TOVA_PAS=2"},
       {"TOVA_PASS"},
       {"TOVA_PASSWORT=1", "TOVA_PAS=2", "SYSTEMROOT=C:\\Windows"}},
  };
  for (const Case& c : cases) {
    auto got = mergeEnvironment(c.entries, "C:\\Windows", c.withheld);
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(MergeEnvironment, NulIsAnError) {
  auto got = mergeEnvironment({"A=1", std::string("BAD=x\0y", 7)}, "C:\\Windows");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), R"(exec: environment variable "BAD" contains a NUL character)");
}

TEST(BatchFile, ByExtensionInAnyCase) {
  const std::pair<std::string, bool> cases[] = {
      {R"(C:\tools\run.bat)", true},
      {R"(C:\tools\RUN.CMD)", true},
      {R"(C:\tools\run.Bat)", true},
      {R"(C:\tools\run.bat. . )", true},
      {R"(C:\tools\run.exe)", false},
      {R"(C:\tools\run.batch)", false},
      {R"(C:\tools\bat)", false},
      {R"(C:\bat.d\run.com)", false},
      {".cmd", true},
      {"", false},
  };
  for (const auto& [program, want] : cases) EXPECT_EQ(isBatchFile(program), want) << program;
}

const std::string kBatchRefusal =
    "argument für eine stapeldatei enthält ein zeichen, das cmd.exe deutet: ";

TEST(BatchFile, ArgumentsThatCmdWouldReadAreRefused) {
  const std::string bat = R"(C:\tools\run.bat)";
  // Every character cmd.exe acts on, alone and inside an argument; each refused.
  for (const std::string c : {"&", "|", "<", ">", "^", "(", ")", "%", "!", "\"", "\r", "\n"}) {
    for (const std::string& arg : {c, "a" + c + "b"}) {
      const base::Status st = checkBatchArguments(bat, {bat, "gut", arg});
      ASSERT_FALSE(st.ok()) << arg;
      EXPECT_EQ(st.error().text().rfind(kBatchRefusal, 0), 0u) << st.error().text();
    }
  }
  // The argument is named, quoted and escaped.
  EXPECT_EQ(checkBatchArguments(bat, {bat, "x", "1&calc"}).error().text(),
            kBatchRefusal + R"("1&calc")");
  EXPECT_EQ(checkBatchArguments(bat, {bat, "a\r\nb"}).error().text(),
            kBatchRefusal + R"("a\r\nb")");
  // Harmless arguments, the program's own name and arguments of other programs are let through.
  const Args fine = {R"(C:\Program Files (x86)\run.cmd)", "a b", "-x=1", R"(C:\p\q)", "ä", ""};
  EXPECT_TRUE(checkBatchArguments(fine.front(), fine).ok());
  EXPECT_TRUE(checkBatchArguments(R"(C:\tools\run.exe)", {"run", "a&b", "%PATH%"}).ok());
  EXPECT_TRUE(checkBatchArguments(R"(C:\tools\cmd.exe)", {"cmd", "/k", "x & y"}).ok());
}

struct SearchCase {
  const char* name;
  std::string program;
  std::string path;
  std::string pathext;
  std::string dir;
  std::string want;  // the path found, or the error text
  bool found;
};

TEST(SearchPath, ResolvesByPathAndPathextWithoutTheCurrentDirectory) {
  const std::set<std::string> files = {
      R"(C:\bin\tool.exe)",   R"(C:\bin\script.bat)", R"(C:\bin\readme.txt)",
      R"(C:\bin\foo.txt.exe)", R"(C:\odd;dir\q.exe)",  R"(D:\dir\sub\prog.cmd)",
      R"(\\srv\share\net.exe)",
      // Relative names that a search of the current directory would find.
      R"(local.exe)", R"(.\local.exe)", R"(work\local.exe)", R"(sub\prog.cmd)",
  };
  const auto exists = [&](const std::string& p) { return files.contains(p); };
  const SearchCase cases[] = {
      {"default PATHEXT", "tool", R"(C:\none;C:\bin)", "", "", R"(C:\bin\tool.exe)", true},
      {"given extension", "tool.exe", R"(C:\bin)", "", "", R"(C:\bin\tool.exe)", true},
      {"batch file by default", "script", R"(C:\bin)", "", "", R"(C:\bin\script.bat)", true},
      {"PATHEXT without .bat", "script", R"(C:\bin)", ".EXE", "",
       R"(exec: "script": executable file not found in %PATH%)", false},
      {"PATHEXT without dots, upper case", "script", R"(C:\bin)", "EXE;BAT", "",
       R"(C:\bin\script.bat)", true},
      {"extension not executable tried with PATHEXT too", "foo.txt", R"(C:\bin)", "", "",
       R"(C:\bin\foo.txt.exe)", true},
      {"extension as given", "readme.txt", R"(C:\bin)", "", "", R"(C:\bin\readme.txt)", true},
      {"quoted PATH element", "q", R"("C:\odd;dir";C:\bin)", "", "", R"(C:\odd;dir\q.exe)", true},
      {"trailing separator in PATH", "tool", R"(C:\bin\)", "", "", R"(C:\bin\tool.exe)", true},
      {"UNC PATH element", "net", R"(\\srv\share)", "", "", R"(\\srv\share\net.exe)", true},
      {"empty, dot and relative elements are skipped", "local", R"(;.;.\;work;C:\bin)", "", "",
       R"(exec: "local": executable file not found in %PATH%)", false},
      {"empty name", "", R"(C:\bin)", "", "",
       R"(exec: "": executable file not found in %PATH%)", false},
      {"relative path taken relative to dir", R"(sub\prog)", R"(C:\bin)", "", R"(D:\dir)",
       R"(D:\dir\sub\prog.cmd)", true},
      {"dir ending in a separator", R"(sub\prog)", "", "", R"(D:\dir\)", R"(D:\dir\sub\prog.cmd)",
       true},
      {"relative path without dir stays relative", R"(sub\prog)", "", "", "", R"(sub\prog.cmd)",
       true},
      {"absolute path ignores dir", R"(D:\dir\sub\prog)", "", "", R"(C:\elsewhere)",
       R"(D:\dir\sub\prog.cmd)", true},
      {"missing path", R"(C:\bin\nope)", R"(C:\bin)", "", "",
       R"(exec: "C:\\bin\\nope": file does not exist)", false},
  };
  for (const SearchCase& c : cases) {
    auto got = searchPath(c.program, c.path, c.pathext, c.dir, exists);
    if (c.found) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name << ": " << *got;
      EXPECT_EQ(got.error().text(), c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace platform::win
