// The test infrastructure itself: broker listeners, observer round trips, restarts, refusals by
// the dynamic-security plugin, and child processes with pipes or a terminal of their own.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "agent_process.h"
#include "broker_fixture.h"
#include "pki.h"
#include "proto/proto.h"
#include "signer.h"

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
  EXPECT_EQ(broker.url(Transport::ws),
            "ws://127.0.0.1:" + std::to_string(broker.port(Transport::ws)) + "/mqtt");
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
  // A payload large enough to reach the reader in several pieces arrives whole.
  std::string large;
  for (int i = 0; large.size() < 100000; ++i) large += std::to_string(i) + ',';
  cli.publish("t/large", large);
  m = sub->next(5s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->payload, large);

  EXPECT_EQ(cli.retained("t/status"), std::nullopt);
  cli.publish("t/status", "{\"state\":\"online\"}", 1, true);
  // Found at once when there; the time only bounds mosquitto_sub on a busy machine.
  EXPECT_EQ(cli.retained("t/status", 10), "{\"state\":\"online\"}");
  cli.clearRetained("t/status");
  EXPECT_EQ(cli.retained("t/status"), std::nullopt);
}

TEST(Broker, RestartKeepsPortsAndPersistedRetained) {
  Mosquitto broker(BrokerOptions{.persistence = true});
  const int tcpPort = broker.port(Transport::tcp);
  const pid_t firstPid = broker.pid();
  MqttCli cli(broker);
  cli.publish("t/keep", "kept", 1, true);
  // Connections open at the stop leave their broker-side ends in TIME_WAIT; the restart must
  // bind the ports all the same.
  std::vector<std::unique_ptr<ChildProcess>> open;
  for (Transport t : kAllTransports) {
    if (t == Transport::unixSocket) continue;
    open.push_back(std::make_unique<ChildProcess>(
        "/bin/bash", ProcessOptions{.args = {"-c", "exec 3<>/dev/tcp/127.0.0.1/" +
                                                       std::to_string(broker.port(t)) +
                                                       " && echo connected >&2 && sleep 30"}}));
    ASSERT_TRUE(open.back()->waitForLine("connected", 5s)) << open.back()->describe();
  }
  auto sub = cli.subscribe("t/#");
  EXPECT_TRUE(broker.waitForLog("Sending SUBACK", 5s));
  broker.stop();
  EXPECT_TRUE(broker.waitForLog("mosquitto version 2.0.11 terminating", 5s)) << broker.log();
  EXPECT_FALSE(broker.waitForLog("Sending SUBACK", 50ms)) << "the search goes on after a match";
  EXPECT_FALSE(broker.running());
  EXPECT_THROW(cli.publish("t/x", "down"), std::runtime_error);
  broker.start();
  EXPECT_NE(broker.pid(), firstPid);
  EXPECT_EQ(broker.port(Transport::tcp), tcpPort);
  EXPECT_EQ(cli.retained("t/keep", 10), "kept");
  broker.kill();
  broker.start();
  EXPECT_EQ(cli.retained("t/keep", 10), "kept");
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

// Connects to a listener of the broker (with TLS verified against the test CA for host where
// the listener has TLS), sends request and returns what arrived until the answer looked complete
// or 2 s passed; nullopt when nothing arrived (no connection, or a failed TLS handshake).
std::optional<std::string> exchange(const Mosquitto& broker, Transport t, const std::string& host,
                                    bool clientCert, std::string_view request) {
  const bool tls = t == Transport::tls || t == Transport::mtls || t == Transport::wss;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        &SSL_CTX_free);
  SSL_CTX_load_verify_locations(ctx.get(), broker.caFile().c_str(), nullptr);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (clientCert) {
    SSL_CTX_use_certificate_file(ctx.get(), broker.pki().clientCertFile.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx.get(), broker.pki().clientKeyFile.c_str(), SSL_FILETYPE_PEM);
  }
  const std::string target = "127.0.0.1:" + std::to_string(broker.port(t));
  std::unique_ptr<BIO, decltype(&BIO_free_all)> bio(
      tls ? BIO_new_ssl_connect(ctx.get()) : BIO_new_connect(target.c_str()), &BIO_free_all);
  if (tls) {
    BIO_set_conn_hostname(bio.get(), target.c_str());
    SSL* ssl = nullptr;
    BIO_get_ssl(bio.get(), &ssl);
    SSL_set1_host(ssl, host.c_str());
  }
  if (BIO_do_connect(bio.get()) != 1) return std::nullopt;
  timeval limit{2, 0};
  setsockopt(static_cast<int>(BIO_get_fd(bio.get(), nullptr)), SOL_SOCKET, SO_RCVTIMEO, &limit,
             sizeof limit);
  if (BIO_write(bio.get(), request.data(), static_cast<int>(request.size())) !=
      static_cast<int>(request.size())) {
    return std::nullopt;
  }
  std::string answer;
  char buf[512];
  int n;
  const bool http = request.starts_with("GET ");
  auto complete = [&] {
    return http ? answer.find("\r\n\r\n") != std::string::npos : answer.size() >= 4;
  };
  while (!complete() && (n = BIO_read(bio.get(), buf, sizeof buf)) > 0) {
    answer.append(buf, static_cast<std::size_t>(n));
  }
  if (answer.empty()) return std::nullopt;
  return answer;
}

// MQTT 3.1.1 CONNECT with client identifier "id", and the CONNACK that accepts it.
const std::string kConnect("\x10\x0e\x00\x04MQTT\x04\x02\x00\x3c\x00\x02id", 16);
const std::string kConnackAccepted("\x20\x02\x00\x00", 4);

TEST(Broker, ListenersSpeakTheirProtocols) {
  Mosquitto broker;
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(exchange(broker, Transport::tcp, host, false, kConnect), kConnackAccepted);
    EXPECT_EQ(exchange(broker, Transport::tls, host, false, kConnect), kConnackAccepted);
    EXPECT_EQ(exchange(broker, Transport::mtls, host, true, kConnect), kConnackAccepted);
    for (Transport t : {Transport::ws, Transport::wss}) {
      SCOPED_TRACE(transportName(t));
      const std::string upgrade =
          "GET /mqtt HTTP/1.1\r\nHost: " + std::string(host) +
          "\r\nUpgrade: websocket\r\n"
          "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
          "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: mqtt\r\n\r\n";
      std::optional<std::string> answer = exchange(broker, t, host, false, upgrade);
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->rfind("HTTP/1.1 101", 0), 0u) << *answer;
      EXPECT_NE(answer->find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos) << *answer;
    }
  }
  // The certificate names nothing else, and the mutual listener wants a client certificate.
  EXPECT_EQ(exchange(broker, Transport::tls, "example.org", false, kConnect), std::nullopt);
  EXPECT_EQ(exchange(broker, Transport::mtls, "127.0.0.1", false, kConnect), std::nullopt);
}

TEST(ChildProcess, PipesSignalsAndExitCodes) {
  ChildProcess cat("/bin/sh",
                   ProcessOptions{.args = {"-c",
                                           "echo start >&2; echo \"$FOO\" >&2; env | wc -l; "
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
    ChildProcess p("/bin/sh",
                   ProcessOptions{.args = {"-c", "sleep 30 & echo up >&2; echo $!; exit 0"}});
    EXPECT_EQ(p.waitExit(5s), 0);
    EXPECT_EQ(p.text(), "up\n");
    // Nobody's child now: it is not left behind for the rest of its 30 s.
    ::kill(static_cast<pid_t>(std::stol(p.text(Stream::out))), SIGKILL);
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
  ChildProcess p(
      "/bin/sh",
      ProcessOptions{.args = {"-c", script}, .env = {{"PATH", "/usr/bin:/bin"}}, .pty = true});
  EXPECT_TRUE(p.waitForLine("leader", 5s)) << p.describe();
  EXPECT_TRUE(p.waitForLine("tty", 5s)) << p.describe();
  EXPECT_TRUE(p.waitForLine("Zum Schließen Enter drücken.", 5s)) << p.describe();
  p.writeStdin("\n");
  EXPECT_TRUE(p.waitForLine("answer=", 5s)) << p.describe();
  EXPECT_EQ(p.waitExit(5s), 7);
}

TEST(ChildProcess, PtyEndOfInputAndInterruptKey) {
  ChildProcess cat("/bin/cat", ProcessOptions{.pty = true});
  cat.writeStdin("hello\n");
  EXPECT_TRUE(cat.waitForLine("hello", 5s)) << cat.describe();
  cat.closeStdin();
  EXPECT_EQ(cat.waitExit(5s), 0) << cat.describe();

  // Ctrl-C typed on the terminal interrupts its foreground process group: the child.
  ChildProcess sleeper("/bin/sleep", ProcessOptions{.args = {"30"}, .pty = true});
  sleeper.writeStdin("\x03");
  EXPECT_EQ(sleeper.waitExit(5s), -SIGINT) << sleeper.describe();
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

TEST(Signer, EnvelopeOpensWithItsPublicKeyOnly) {
  Signer signer;
  base::Result<std::string> pub = proto::ParseSignPub(signer.publicPem());
  ASSERT_TRUE(pub.ok()) << pub.error().text();
  EXPECT_EQ(*pub, signer.rawPublicKey());
  EXPECT_EQ(signer.publicPem().rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);

  proto::Command cmd = newCommand("agent-1", {"echo", "hallo"});
  cmd.Env = {{"B", "2"}, {"A", "1"}};
  const std::string envelope = signer.envelope(cmd);
  EXPECT_EQ(
      envelope.rfind(
          "{\"payload\":\"" + proto::EncodeBase64(proto::WriteCommand(cmd)) + "\",\"sig\":\"", 0),
      0u)
      << envelope;
  base::Result<proto::Command> opened = proto::OpenEnvelope(signer.rawPublicKey(), envelope);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  EXPECT_EQ(*opened, cmd);
  EXPECT_FALSE(proto::OpenEnvelope(Signer().rawPublicKey(), envelope).ok());
  EXPECT_NE(newCommand("agent-1", {"x"}).ID, cmd.ID);
}

TEST(Signer, AgentEnvironment) {
  Mosquitto broker;
  Signer signer;
  std::map<std::string, std::string> env = agentEnv(broker, Transport::mtls, signer);
  EXPECT_EQ(env["TOVA_BROKER"], broker.url(Transport::mtls));
  EXPECT_EQ(readFile(env["TOVA_CA"]), broker.caPem());
  EXPECT_EQ(readFile(env["TOVA_SIGN_PUB"]), signer.publicPem());
  EXPECT_EQ(env["TOVA_CERT"], broker.pki().clientCertFile.string());
  EXPECT_EQ(agentEnv(broker, Transport::wss, signer).count("TOVA_CERT"), 0u);
  EXPECT_NE(agentEnv(broker, Transport::tcp, Signer())["TOVA_SIGN_PUB"], env["TOVA_SIGN_PUB"]);
}

}  // namespace
}  // namespace itest
