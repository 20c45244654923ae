// The test infrastructure itself: broker listeners, observer round trips, restarts, refusals by
// the dynamic-security plugin, and child processes with pipes or a terminal of their own.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "agent_process.h"
#include "broker_fixture.h"
#include "pki.h"

namespace itest {
namespace {

using namespace std::chrono_literals;

TEST(Broker, StartsWithEveryListenerOnLoopback) {
  Mosquitto broker;
  for (Transport t : kAllTransports) {
    SCOPED_TRACE(transportName(t));
    EXPECT_FALSE(broker.url(t).empty());
    if (t != Transport::unixSocket) {
      EXPECT_EQ(broker.url(t).find("127.0.0.1:" + std::to_string(broker.port(t))),
                broker.url(t).find("://") + 3);
    }
  }
  EXPECT_EQ(broker.url(Transport::ws), "ws://127.0.0.1:" +
                                           std::to_string(broker.port(Transport::ws)) + "/mqtt");
  EXPECT_EQ(broker.url(Transport::unixSocket), "unix://" + broker.socketPath().string());
  // Every listening socket of the broker is bound to the loopback address only.
  ChildProcess ss("ss", ProcessOptions{.args = {"-Hltnp"}});
  ASSERT_EQ(ss.waitExit(10s), 0) << ss.describe();
  const std::string pidTag = "pid=" + std::to_string(broker.pid()) + ",";
  int listening = 0;
  for (const std::string& line : ss.lines(Stream::out)) {
    if (line.find(pidTag) == std::string::npos) continue;
    ++listening;
    EXPECT_NE(line.find(" 127.0.0.1:"), std::string::npos) << line;
  }
  EXPECT_EQ(listening, 5) << ss.text(Stream::out);
}

TEST(Broker, ObserverRoundTripAndRetained) {
  Mosquitto broker;
  MqttCli cli(broker);
  auto sub = cli.subscribe("t/#");
  ASSERT_EQ(sub->granted(), std::vector<int>{1});
  const std::string binary("line one\nline two\0end", 22);
  cli.publish("t/a", binary);
  cli.publish("t/b", "");
  std::optional<Message> m = sub->next(5s);
  ASSERT_TRUE(m) << sub->process().describe();
  EXPECT_EQ(m->topic, "t/a");
  EXPECT_EQ(m->payload, binary);
  m = sub->next(5s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->topic, "t/b");
  EXPECT_EQ(m->payload, "");

  EXPECT_EQ(cli.retained("t/status"), std::nullopt);
  cli.publish("t/status", "{\"state\":\"online\"}", 1, true);
  EXPECT_EQ(cli.retained("t/status"), "{\"state\":\"online\"}");
  cli.clearRetained("t/status");
  EXPECT_EQ(cli.retained("t/status"), std::nullopt);
}

TEST(Broker, RestartKeepsPortsAndPersistedRetained) {
  Mosquitto broker(BrokerOptions{.persistence = true});
  const int tcpPort = broker.port(Transport::tcp);
  const pid_t firstPid = broker.pid();
  MqttCli cli(broker);
  cli.publish("t/keep", "kept", 1, true);
  broker.stop();
  EXPECT_FALSE(broker.running());
  EXPECT_THROW(cli.publish("t/x", "down"), std::runtime_error);
  broker.start();
  EXPECT_NE(broker.pid(), firstPid);
  EXPECT_EQ(broker.port(Transport::tcp), tcpPort);
  EXPECT_EQ(cli.retained("t/keep"), "kept");
  broker.kill();
  broker.start();
  EXPECT_EQ(cli.retained("t/keep"), "kept");
}

TEST(Broker, PasswordFileAccounts) {
  Mosquitto broker(BrokerOptions{.auth = Auth::passwordFile, .accounts = {{"alice", "pw1"}}});
  MqttCli alice(broker, "alice", "pw1");
  alice.publish("t/a", "x");
  MqttCli wrong(broker, "alice", "nope");
  EXPECT_THROW(wrong.publish("t/a", "x"), std::runtime_error);
  MqttCli anonymous(broker, "", "");
  EXPECT_THROW(anonymous.publish("t/a", "x"), std::runtime_error);
}

TEST(Broker, DynsecAccountsRefusalAndPasswordChange) {
  Mosquitto broker(BrokerOptions{.auth = Auth::dynsec, .accounts = {{"s-abcd", "ABCD-EFGH"}}});
  MqttCli observer(broker);
  auto seen = observer.subscribe("tova/#");
  ASSERT_EQ(seen->granted(), std::vector<int>{1});

  broker.addClient("bob", "bob-pw");
  MqttCli bob(broker, "bob", "bob-pw");
  auto bobHeld = bob.subscribe("tova/bob/res");
  broker.denySubscribe("bob", "tova/bob/cmd");
  // A change of the account's roles ends its open connections.
  EXPECT_TRUE(bobHeld->process().waitForLine("sending CONNECT", 5s, Stream::out))
      << bobHeld->process().describe();
  EXPECT_EQ(bob.subscribe("tova/bob/cmd")->granted(), std::vector<int>{128});
  EXPECT_EQ(bob.subscribe("tova/bob/res")->granted(), std::vector<int>{1});
  bob.publish("tova/bob/status", "from bob");
  std::optional<Message> m = seen->next(5s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->payload, "from bob");

  MqttCli code(broker, "s-abcd", "ABCD-EFGH");
  auto held = code.subscribe("tova/s-abcd/cmd");
  EXPECT_EQ(held->granted(), std::vector<int>{1});
  broker.setClientPassword("s-abcd", "new-pw");
  // mosquitto ends the account's open connections; mosquitto_sub's own reconnect is refused.
  EXPECT_TRUE(held->process().waitForLine("received CONNACK (5)", 5s, Stream::out))
      << held->process().describe();
  EXPECT_THROW(code.publish("t/x", "old password"), std::runtime_error);
  MqttCli(broker, "s-abcd", "new-pw").publish("t/x", "new password");

  broker.disableClient("bob");
  EXPECT_THROW(bob.publish("t/x", "disabled"), std::runtime_error);
  EXPECT_THROW(broker.addClient("bob", "again"), std::runtime_error);

  // Accounts and roles survive a restart.
  broker.stop();
  broker.start();
  EXPECT_EQ(MqttCli(broker, "s-abcd", "new-pw").subscribe("t/y")->granted(), std::vector<int>{1});
  broker.enableClient("bob");
  EXPECT_EQ(bob.subscribe("tova/bob/cmd")->granted(), std::vector<int>{128});
}

// A TLS handshake against the listener, verified with the test CA for the name or address.
bool tlsHandshake(const Mosquitto& broker, Transport t, const std::string& host, bool clientCert) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_load_verify_locations(ctx, broker.caFile().c_str(), nullptr);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (clientCert) {
    SSL_CTX_use_certificate_file(ctx, broker.pki().clientCertFile.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx, broker.pki().clientKeyFile.c_str(), SSL_FILETYPE_PEM);
  }
  BIO* bio = BIO_new_ssl_connect(ctx);
  const std::string target = "127.0.0.1:" + std::to_string(broker.port(t));
  BIO_set_conn_hostname(bio, target.c_str());
  SSL* ssl = nullptr;
  BIO_get_ssl(bio, &ssl);
  SSL_set1_host(ssl, host.c_str());
  bool ok = BIO_do_handshake(bio) == 1;
  if (ok) {
    // With a required client certificate the server's verdict arrives after the handshake.
    const std::string ping("\xc0\x00", 2);
    ok = BIO_write(bio, ping.data(), 2) == 2;
    char buf[2];
    ok = ok && (t != Transport::mtls || clientCert || BIO_read(bio, buf, 2) > 0);
  }
  BIO_free_all(bio);
  SSL_CTX_free(ctx);
  return ok;
}

TEST(Broker, TlsListenersPresentTheTestCertificate) {
  Mosquitto broker;
  for (const char* host : {"127.0.0.1", "localhost"}) {
    EXPECT_TRUE(tlsHandshake(broker, Transport::tls, host, false)) << host;
    EXPECT_TRUE(tlsHandshake(broker, Transport::wss, host, false)) << host;
    EXPECT_TRUE(tlsHandshake(broker, Transport::mtls, host, true)) << host;
  }
  EXPECT_FALSE(tlsHandshake(broker, Transport::tls, "example.org", false));
  EXPECT_FALSE(tlsHandshake(broker, Transport::mtls, "127.0.0.1", false));
}

TEST(ChildProcess, PipesSignalsAndExitCodes) {
  ChildProcess cat("/bin/sh", ProcessOptions{
                                  .args = {"-c", "echo start >&2; echo \"$FOO\" >&2; env | wc -l; "
                                                 "while read l; do echo \"got $l\" >&2; done; "
                                                 "echo done >&2; exit 3"},
                                  .env = {{"FOO", "bar"}}});
  EXPECT_TRUE(cat.waitForLine("start", 5s));
  EXPECT_EQ(cat.waitForLine("bar", 5s), "bar");
  cat.writeStdin("one\ntwo\n");
  EXPECT_EQ(cat.waitForMatch(std::regex("^got t"), 5s), "got two");
  EXPECT_FALSE(cat.waitForLine("got one", 50ms)) << "the search continues after the last match";
  cat.closeStdin();
  EXPECT_EQ(cat.waitExit(5s), 3);
  EXPECT_EQ(cat.lines(), (std::vector<std::string>{"start", "bar", "got one", "got two", "done"}));
  // The clean environment holds FOO and what the shell sets itself (PWD, SHLVL, _).
  EXPECT_LE(std::stoi(cat.text(Stream::out)), 4);

  ChildProcess sleeper("/bin/sleep", ProcessOptions{.args = {"30"}});
  EXPECT_FALSE(sleeper.waitExit(20ms));
  sleeper.sendSignal(SIGTERM);
  EXPECT_EQ(sleeper.waitExit(5s), -SIGTERM);

  EXPECT_THROW(ChildProcess("/nonexistent/program", {}), std::system_error);
}

TEST(ChildProcess, GrandchildHoldingThePipeDoesNotBlock) {
  auto start = std::chrono::steady_clock::now();
  {
    ChildProcess p("/bin/sh", ProcessOptions{.args = {"-c", "sleep 30 & echo up >&2; exit 0"}});
    EXPECT_EQ(p.waitExit(5s), 0);
    EXPECT_EQ(p.text(), "up\n");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(ChildProcess, PtyMakesItSessionLeaderOfItsTerminal) {
  // The shell checks what the agent's console probe relies on: it leads its session and the
  // terminal is its controlling terminal; then it prompts without a line end and waits.
  const char* script =
      "ps -o sid= -p $$ | grep -qw $$ && echo leader; "
      "test -t 0 && test -t 2 && echo tty; "
      "printf 'Zum Schlie\\303\\237en Enter dr\\303\\274cken.' >&2; read answer; "
      "echo \"answer=$answer\"; exit 7";
  ChildProcess p("/bin/sh", ProcessOptions{.args = {"-c", script},
                                           .env = {{"PATH", "/usr/bin:/bin"}},
                                           .pty = true});
  EXPECT_TRUE(p.waitForLine("leader", 5s)) << p.describe();
  EXPECT_TRUE(p.waitForLine("tty", 5s)) << p.describe();
  EXPECT_TRUE(p.waitForLine("Zum Schließen Enter drücken.", 5s)) << p.describe();
  p.writeStdin("\n");
  EXPECT_TRUE(p.waitForLine("answer=", 5s)) << p.describe();
  EXPECT_EQ(p.waitExit(5s), 7);
}

TEST(ChildProcess, PtyEndOfInput) {
  ChildProcess p("/bin/cat", ProcessOptions{.pty = true});
  p.writeStdin("hello\n");
  EXPECT_TRUE(p.waitForLine("hello", 5s)) << p.describe();
  p.closeStdin();
  EXPECT_EQ(p.waitExit(5s), 0) << p.describe();
}

TEST(Pki, TwoCasAreDistinct) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() / "a");
  std::filesystem::create_directory(dir.path() / "b");
  Pki a(dir.path() / "a"), b(dir.path() / "b");
  EXPECT_NE(a.caPem, b.caPem);
  EXPECT_NE(a.caPem.find("-----BEGIN CERTIFICATE-----"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(a.clientKeyFile));
  std::filesystem::path kept = dir.path();
  {
    TempDir inner;
    kept = inner.path();
    writeFile(kept / "f", "x");
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

}  // namespace
}  // namespace itest
