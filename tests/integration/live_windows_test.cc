// The live actions on the Windows agent under wine: a shell session on cmd.exe through a pipe
// as its standard input, and a file fetched and written, driven by the Linux tova-ctl.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent_process.h"
#include "broker_fixture.h"
#include "signer.h"

namespace itest {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const fs::path kBuildDir = TOVA_WINDOWS_BUILD_DIR;
const fs::path kPrefix = kBuildDir / "wineprefix";

std::map<std::string, std::string> underWine(std::map<std::string, std::string> env) {
  env.erase("PATH");
  env["WINEPREFIX"] = kPrefix.string();
  env["WINEDEBUG"] = "-all";
  env["WINEDLLOVERRIDES"] = "mscoree,mshtml=";
  if (const char* home = std::getenv("HOME")) env["HOME"] = home;
  return env;
}

void stopWineServer() {
  for (const char* flag : {"-k", "-w"}) {
    ChildProcess p(TOVA_WINESERVER, {.args = {flag}, .env = underWine({})});
    p.waitExit(30s);
  }
}

TEST(LiveWindows, ShellOnCmdExeAndFilesUnderWine) {
  const fs::path exe = kBuildDir / "bin" / "tova-agent.exe";
  if (std::string(TOVA_WINE64).empty() || !fs::exists(TOVA_WINE64) || !fs::exists(exe) ||
      !fs::exists(kPrefix / "system.reg")) {
    GTEST_SKIP() << "no wine or no Windows build (scripts/test-windows makes " << exe.string()
                 << ")";
  }
  stopWineServer();
  struct StopAtEnd {
    ~StopAtEnd() { stopWineServer(); }
  } stopAtEnd;

  Mosquitto broker;
  TempDir keys;
  ChildProcess keygen(TOVA_CTL_PATH, {.args = {"keygen", keys.path().string()}});
  ASSERT_EQ(keygen.waitExit(10s), 0) << keygen.describe();
  Signer unused;
  auto env = agentEnv(broker, Transport::tcp, unused);
  env["TOVA_SIGN_PUB"] = (keys.path() / "tova-ctl.pub").string();
  env["TOVA_USER"] = "pc-winlive";
  ChildProcess agent(TOVA_WINE64, {.args = {exe.string()}, .env = underWine(env)});
  ASSERT_TRUE(agent.waitForLine("verbunden und bereit", 120s)) << agent.describe();
  const std::map<std::string, std::string> ctlEnv = {
      {"TOVA_CTL_BROKER", broker.url(Transport::tcp)},
      {"TOVA_CTL_KEY", (keys.path() / "tova-ctl.key").string()},
      {"TOVA_CTL_HISTORY", "off"},
  };

  // Wine's cmd.exe runs only the first line of what one read of a pipe brings (cmd.exe on
  // Windows runs them all), so the lines are typed with a pause, as a person types them.
  ChildProcess shell(TOVA_CTL_PATH, {.args = {"shell", "pc-winlive"}, .env = ctlEnv});
  for (const char* line : {"cd /d C:\\windows\n", "cd\n", "set /p answer=\n", "hallo welt\n",
                           "echo got:%answer%\n"}) {
    shell.writeStdin(line);
    std::this_thread::sleep_for(700ms);
  }
  ASSERT_TRUE(shell.waitForLine("got:hallo welt", 30s, Stream::out)) << shell.describe()
                                                                      << agent.text();
  shell.closeStdin();
  EXPECT_TRUE(shell.waitExit(60s).has_value()) << shell.describe() << agent.text();
  const std::string out = shell.text(Stream::out);
  EXPECT_NE(out.find("C:\\windows\r\n"), std::string::npos) << out << agent.text();
  EXPECT_NE(out.find("got:hallo welt"), std::string::npos) << out;
  for (const char* typed : {"cd /d C:\\windows", "set /p answer=", "hallo welt", "Eingabe beendet"}) {
    EXPECT_TRUE(agent.waitForLine(std::string("] ") + typed, 5s)) << typed << "\n" << agent.text();
  }

  // A file there and back, in several pieces, under a Windows path.
  std::string content(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7919 % 251);
  const fs::path local = keys.path() / "local.bin";
  std::ofstream(local, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
  ChildProcess put(TOVA_CTL_PATH, {.args = {"put", "pc-winlive", local.string(), "C:\\windows\\temp\\tova-live.bin"},
                                   .env = ctlEnv});
  EXPECT_EQ(put.waitExit(120s), 0) << put.describe();
  const fs::path back = keys.path() / "back.bin";
  ChildProcess get(TOVA_CTL_PATH, {.args = {"get", "pc-winlive", "C:\\windows\\temp\\tova-live.bin", back.string()},
                                   .env = ctlEnv});
  EXPECT_EQ(get.waitExit(120s), 0) << get.describe();
  std::ifstream in(back, std::ios::binary);
  const std::string fetched((std::istreambuf_iterator<char>(in)), {});
  EXPECT_TRUE(fetched == content) << "the file differs after the round trip";
  agent.sendSignal(SIGINT);
  agent.waitExit(30s);
}

}  // namespace
}  // namespace itest
