// The live actions on real child processes: a stop, standard input given and typed, binary
// output, and file pieces fetched and written, with the results and the person's lines.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agent/live_lines.h"
#include "agent/runner.h"
#include "base/console_recorder.h"

namespace tova {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::int64_t kNow = 1'700'000'000;

// Every result published, read back by the control side's rules.
class Results {
 public:
  PublishFn fn() {
    return [this](const std::string&, std::string payload) {
      base::Result<proto::Result> r = proto::ReadResult(payload);
      ASSERT_TRUE(r.ok()) << payload;
      std::lock_guard lock(mu_);
      got_.push_back(*r);
    };
  }
  std::vector<proto::Result> of(const std::string& id) {
    std::lock_guard lock(mu_);
    std::vector<proto::Result> out;
    for (const auto& r : got_) {
      if (r.ID == id) out.push_back(r);
    }
    return out;
  }
  proto::Result final(const std::string& id) {
    auto all = of(id);
    EXPECT_FALSE(all.empty()) << id;
    if (all.empty()) return {};
    EXPECT_TRUE(all.back().Done) << id;
    return all.back();
  }
  // The stdout chunks' text or bytes, in Seq order.
  std::string output(const std::string& id) {
    std::map<std::int64_t, std::string> bySeq;
    for (const auto& r : of(id)) {
      if (!r.Done && r.Stream == "stdout") bySeq[r.Seq] = r.Data + r.Bytes;
    }
    std::string out;
    for (const auto& [seq, d] : bySeq) out += d;
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<proto::Result> got_;
};

struct LiveTest : ::testing::Test {
  base::ConsoleRecorder console;
  Results results;
  std::shared_ptr<agent> a;
  fs::path dir;

  LiveTest() {
    config cfg;
    cfg.agentID = "buero-1";
    cfg.prefix = "tova";
    cfg.maxOutput = 1 << 20;
    cfg.maxSkew = 90;
    a = agent::newAgent(cfg, std::string(32, 'k'), "anna", [] { return kNow; });
    dir = fs::temp_directory_path() /
          ("live_runner_test_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  ~LiveTest() override { fs::remove_all(dir); }

  static proto::Command command(std::string id) {
    proto::Command c;
    c.ID = std::move(id);
    c.Agent = "buero-1";
    c.Ts = kNow;
    return c;
  }
  static proto::Command shell(std::string id, const std::string& script) {
    proto::Command c = command(std::move(id));
    c.Argv = {"/bin/sh", "-c", script};
    return c;
  }

  void runIt(const proto::Command& c) {
    ASSERT_TRUE(a->begin());
    run(a, results.fn(), c);
    a->end();
  }
  // Runs c on a thread of its own and returns once a stop or an input can reach it.
  std::thread start(const proto::Command& c) {
    std::thread t([this, c] { runIt(c); });
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!a->findLive(c.ID) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(a->findLive(c.ID)) << c.ID << " did not start";
    return t;
  }

  bool hasLine(const std::string& line) {
    for (const auto& l : console.lines()) {
      if (l == line) return true;
    }
    return false;
  }
};

std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

std::string fileText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(LiveTest, StopEndsTheCommandAsItsLimitWould) {
  std::thread sleeper = start(shell("sleepy-1", "sleep 30"));
  const auto t0 = std::chrono::steady_clock::now();
  proto::Command stop = command("stop-1");
  stop.Cancel = "slee";  // the tag the person sees
  runIt(stop);
  sleeper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s + 1500ms);
  const proto::Result stopped = results.final("sleepy-1");
  EXPECT_EQ(stopped.Signal, "abbruch");
  EXPECT_EQ(stopped.Exit, -1);
  const proto::Result own = results.final("stop-1");
  EXPECT_EQ(own.Exit, 0);
  EXPECT_EQ(own.Err, "");
  EXPECT_TRUE(hasLine("\u25a0 [slee] abgebrochen von der Gegenstelle"));

  // Nothing left to stop: the finished command, an unknown one, and a tag two commands share.
  const struct {
    const char* id;
    const char* cancel;
  } none[] = {{"stop-2", "sleepy-1"}, {"stop-3", "nope"}, {"stop-4", "twin"}};
  std::thread t1 = start(shell("twin-a", "sleep 30"));
  std::thread t2 = start(shell("twin-b", "sleep 30"));
  for (const auto& n : none) {
    proto::Command c = command(n.id);
    c.Cancel = n.cancel;
    runIt(c);
    const proto::Result r = results.final(n.id);
    EXPECT_EQ(r.Err, "kein laufender auftrag") << n.cancel;
    EXPECT_EQ(r.Exit, -1);
  }
  for (const char* id : {"twin-a", "twin-b"}) {
    proto::Command c = command(std::string("stop-") + id);
    c.Cancel = id;
    runIt(c);
  }
  t1.join();
  t2.join();
  EXPECT_EQ(results.final("twin-b").Signal, "abbruch");

  // A replayed stop is refused like any replay: no result at all.
  runIt(stop);
  EXPECT_EQ(results.of("stop-1").size(), 1u);
}

TEST_F(LiveTest, StandardInputGivenWithTheCommand) {
  const std::string bytes = randomBytes(700 * 1024, 7);
  proto::Command c = shell("stdin-1", "sha256sum | cut -c1-64");
  c.Stdin = bytes;
  runIt(c);
  EXPECT_EQ(results.output("stdin-1"), sha256Hex(bytes) + "\n");
  EXPECT_EQ(results.final("stdin-1").Exit, 0);
  EXPECT_TRUE(hasLine("         Eingabe: 716800 Bytes (keine Textzeilen)"));

  proto::Command big = shell("stdin-2", "cat");
  big.Stdin = std::string(proto::kMaxStdin + 1, 'x');
  runIt(big);
  EXPECT_EQ(results.final("stdin-2").Err, "eingabe über 768 KiB");
}

TEST_F(LiveTest, TypedInputInOrder) {
  proto::Command c = shell("typed-1", "read a; echo got:$a; read b; echo got:$b; cat >/dev/null; echo end");
  c.StdinOpen = true;
  std::thread t = start(c);
  const struct {
    const char* id;
    std::int64_t seq;
    std::int64_t ts;
    const char* bytes;
    bool eof;
    const char* err;
  } inputs[] = {
      {"in-1", 1, kNow, "erste\n", false, ""},
      {"in-2", 3, kNow, "zu früh\n", false, "eingabe außer der reihe: nummer 3 nach 1"},
      {"in-3", 1, kNow, "nochmal\n", false, "eingabe außer der reihe: nummer 1 nach 1"},
      {"in-4", 2, kNow - 1, "älter\n", false, "eingabe außer der reihe: nummer 2 nach 1"},
      {"in-5", 2, kNow, "zweite\x1b[2J\n", true, ""},
      {"in-6", 3, kNow, "danach\n", false, "eingabe bereits beendet"},
  };
  for (const auto& in : inputs) {
    proto::Command i = command(in.id);
    i.Ts = in.ts;
    i.Input = "typed-1";
    i.Seq = in.seq;
    i.Stdin = in.bytes;
    i.Eof = in.eof;
    runIt(i);
    EXPECT_EQ(results.final(in.id).Err, in.err) << in.id;
  }
  t.join();
  EXPECT_EQ(results.output("typed-1"), "got:erste\ngot:zweite\x1b[2J\nend\n");
  EXPECT_TRUE(hasLine("\u2328 [type] erste"));
  EXPECT_TRUE(hasLine("\u2328 [type] zweite^[[2J"));
  EXPECT_TRUE(hasLine("\u2328 [type] Eingabe beendet"));
  EXPECT_FALSE(hasLine("\u2328 [type] zu früh")) << "a refused input is not shown as typed";

  // An input to a command that has ended, or that never had its input open.
  proto::Command late = command("in-7");
  late.Input = "typed-1";
  late.Seq = 3;
  late.Stdin = "x";
  runIt(late);
  EXPECT_EQ(results.final("in-7").Err, "kein laufender auftrag");
  std::thread closed = start(shell("closed-1", "sleep 30"));
  proto::Command shut = command("in-8");
  shut.Input = "closed-1";
  shut.Seq = 1;
  shut.Stdin = "x";
  runIt(shut);
  EXPECT_EQ(results.final("in-8").Err, "eingabe nicht offen: auftrag ohne stdin_open");
  a->findLive("closed-1")->stop();
  closed.join();
}

TEST_F(LiveTest, BinaryOutputIsExactAndShownAsItsByteCount) {
  proto::Command c = shell("bin-1", "printf 'a\\000\\377\\302'");
  c.Binary = true;
  runIt(c);
  EXPECT_EQ(results.output("bin-1"), std::string("a\0\xff\xc2", 4));
  EXPECT_TRUE(hasLine("          bin- \u2502 4 Bytes Ausgabe (binär)"));
}

TEST_F(LiveTest, FilePieces) {
  const std::string content = randomBytes(2 * 1024 * 1024 + 5, 3);
  const fs::path target = dir / "ziel.bin";
  { std::ofstream(target, std::ios::binary) << "alt"; }

  // Written in three pieces; the old file stays until the last one.
  const std::size_t piece = 768 * 1024;
  int n = 0;
  for (std::size_t at = 0; at < content.size(); at += piece, ++n) {
    proto::Command put = command("put-" + std::to_string(n));
    put.Op = "put";
    put.Path = target.string();
    put.Offset = static_cast<std::int64_t>(at);
    put.Stdin = content.substr(at, piece);
    put.Create = at == 0;
    put.Last = at + piece >= content.size();
    runIt(put);
    const proto::Result r = results.final(put.ID);
    EXPECT_EQ(r.Err, "") << put.ID;
    EXPECT_EQ(r.Size, static_cast<std::int64_t>(std::min(at + piece, content.size())));
    if (!put.Last) {
      EXPECT_EQ(fileText(target), "alt") << "replaced before the last piece";
      EXPECT_EQ(r.Sha256, "");
    } else {
      EXPECT_EQ(r.Sha256, sha256Hex(content));
    }
  }
  EXPECT_EQ(n, 3);
  EXPECT_EQ(fileText(target), content);
  EXPECT_FALSE(fs::exists(dir / "ziel.bin.tova-teil"));
  EXPECT_TRUE(hasLine("\u21e9 [put-] Datei von der Gegenstelle: " + target.string() + " (786432 Bytes)"));

  // Fetched in pieces of at most 1 MiB, each with its own checksum and the whole size.
  std::string fetched;
  for (std::int64_t at = 0, i = 0; at < static_cast<std::int64_t>(content.size()); ++i) {
    proto::Command get = command("get-" + std::to_string(i));
    get.Op = "get";
    get.Path = target.string();
    get.Offset = at;
    runIt(get);
    const std::string bytes = results.output(get.ID);
    const proto::Result r = results.final(get.ID);
    EXPECT_EQ(r.Size, static_cast<std::int64_t>(content.size()));
    EXPECT_EQ(r.Sha256, sha256Hex(bytes));
    ASSERT_FALSE(bytes.empty());
    EXPECT_LE(bytes.size(), 1u << 20);
    fetched += bytes;
    at += static_cast<std::int64_t>(bytes.size());
  }
  EXPECT_EQ(fetched, content);
  EXPECT_TRUE(hasLine("\u21e7 [get-] Datei an die Gegenstelle: " + target.string() + " (1048576 Bytes)"));

  // Refusals, each an error result.
  const struct {
    const char* name;
    proto::Command c;
    std::string errPart;
  } refused[] = {
      {"relative path", [&] { auto c = command("bad-1"); c.Op = "get"; c.Path = "ziel.bin"; return c; }(), "pfad ist nicht absolut"},
      {"missing file", [&] { auto c = command("bad-2"); c.Op = "get"; c.Path = (dir / "fehlt").string(); return c; }(), "open " + (dir / "fehlt").string() + ": "},
      {"directory", [&] { auto c = command("bad-3"); c.Op = "get"; c.Path = dir.string(); return c; }(), "keine gewöhnliche datei"},
      {"piece too large", [&] { auto c = command("bad-4"); c.Op = "get"; c.Path = target.string(); c.Length = (1 << 20) + 1; return c; }(), "stück größer als 1 MiB"},
      {"offset beyond the end", [&] { auto c = command("bad-5"); c.Op = "get"; c.Path = target.string(); c.Offset = 1 << 30; return c; }(), "hinter dem ende"},
      {"negative offset", [&] { auto c = command("bad-6"); c.Op = "put"; c.Path = target.string(); c.Offset = -1; return c; }(), "versatz ist negativ"},
      {"put without a begun upload", [&] { auto c = command("bad-7"); c.Op = "put"; c.Path = target.string(); c.Stdin = "x"; return c; }(), "open " + target.string() + ".tova-teil"},
      {"unknown op", [&] { auto c = command("bad-8"); c.Op = "delete"; c.Path = target.string(); return c; }(), "unbekannte dateiaktion: delete"},
  };
  for (const auto& r : refused) {
    runIt(r.c);
    const proto::Result got = results.final(r.c.ID);
    EXPECT_EQ(got.Exit, -1) << r.name;
    EXPECT_NE(got.Err.find(r.errPart), std::string::npos) << r.name << ": " << got.Err;
  }

  // An upload that breaks off leaves the old file; it goes on where it stopped.
  proto::Command first = command("again-0");
  first.Op = "put";
  first.Path = target.string();
  first.Stdin = "neu-";
  first.Create = true;
  runIt(first);
  EXPECT_EQ(fileText(target), content);
  proto::Command probe = command("again-1");
  probe.Op = "put";
  probe.Path = target.string();
  runIt(probe);
  EXPECT_EQ(results.final("again-1").Size, 4);
  proto::Command rest = command("again-2");
  rest.Op = "put";
  rest.Path = target.string();
  rest.Offset = 4;
  rest.Stdin = "inhalt";
  rest.Last = true;
  runIt(rest);
  EXPECT_EQ(results.final("again-2").Sha256, sha256Hex("neu-inhalt"));
  EXPECT_EQ(fileText(target), "neu-inhalt");
}

TEST(LiveLines, AsThePersonSeesThem) {
  const struct {
    std::vector<std::string> got;
    std::vector<std::string> want;
  } cases[] = {
      {{commandLine("ab12", "", {"ipconfig", "/all"})}, {"\u00bb [ab12] ipconfig /all"}},
      {{commandLine("ab12", "Anna Beispiel", {"ipconfig", "/all"})},
       {"\u00bb [ab12] von Anna Beispiel: ipconfig /all"}},
      {{commandLine("ab12", " \t Anna\u00a0B\u00e4r\n", {"true"})}, {"\u00bb [ab12] von Anna\u00a0B\u00e4r: true"}},
      {{commandLine("ab12", " \r\n\u3000", {"true"})}, {"\u00bb [ab12] true"}},
      // A name cannot clear the window, move the cursor, turn the text around or begin a
      // line of its own that looks like another command.
      {{commandLine("ab12", "\x1b[2J\x1b[1A\u202eX\u200b", {"true"})},
       {"\u00bb [ab12] von ^[[2J^[[1A\\u202eX\\u200b: true"}},
      {{commandLine("ab12", "Anna\n\u00bb [zz99] von Root\tB\xff", {"true"})},
       {"\u00bb [ab12] von Anna^J\u00bb [zz99] von Root^IB\\xff: true"}},
      {{commandLine("ab12", std::string(10000, 'a') + "\x1b", {"true"})},
       {"\u00bb [ab12] von " + std::string(kMaxByShown, 'a') + "\u2026[10001 bytes]: true"}},
      {{stopLine("ab12")}, {"\u25a0 [ab12] abgebrochen von der Gegenstelle"}},
      {inputLines("ab12", "ls -l\n", false), {"\u2328 [ab12] ls -l"}},
      {inputLines("ab12", "a\r\nb", true),
       {"\u2328 [ab12] a", "\u2328 [ab12] b", "\u2328 [ab12] Eingabe beendet"}},
      {inputLines("ab12", "\x1b]0;x\x07\n", false), {"\u2328 [ab12] ^[]0;x^G"}},
      {inputLines("ab12", std::string("a\0b", 3), false), {"\u2328 [ab12] 3 Bytes (keine Textzeilen)"}},
      {inputLines("ab12", "\xff", false), {"\u2328 [ab12] 1 Bytes (keine Textzeilen)"}},
      {inputLines("ab12", "", true), {"\u2328 [ab12] Eingabe beendet"}},
      {inputLines("ab12", "\u202etxt.exe\n", false), {"\u2328 [ab12] \\u202etxt.exe"}},
      {{sentFileLine("ab12", "C:\\Logs\\a b.txt", 1048576)},
       {"\u21e7 [ab12] Datei an die Gegenstelle: \"C:\\\\Logs\\\\a b.txt\" (1048576 Bytes)"}},
      {{receivedFileLine("ab12", "/tmp/x", 0)}, {"\u21e9 [ab12] Datei von der Gegenstelle: /tmp/x (0 Bytes)"}},
      {{binaryOutputLine("ab12", 5)}, {"          ab12 \u2502 5 Bytes Ausgabe (binär)"}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace tova
