// Per-message costs on the agent's hot paths, each beside its lower bound, and their ratios:
//   writing a 16 KiB chunk Result      vs  memcpy of the same 16 KiB
//   OpenEnvelope of a signed command   vs  OpenSSL's Ed25519 verify of the same payload
//   zeigeZeile of a 16 KiB line        vs  memcpy of the same 16 KiB
//   the replay guard's test of a new command among those of the last ten minutes
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/agent_state.h"
#include "base/render.h"
#include "proto/proto.h"

namespace {

constexpr std::size_t kChunk = 16 * 1024;

std::string asciiText(std::size_t size, std::size_t lineLength) {
  const std::string words = "Verzeichnis von C:/Temp  03.10.2026  12:00    4096 bericht-final.txt ";
  std::string s;
  while (s.size() < size) {
    s += words[s.size() % words.size()];
    if (lineLength != 0 && s.size() % lineLength == lineLength - 1) s += '\n';
  }
  s.resize(size);
  return s;
}

void Memcpy16KiB(benchmark::State& state) {
  const std::string src = asciiText(kChunk, 0);
  std::vector<char> dst(kChunk);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kChunk));
}
BENCHMARK(Memcpy16KiB);

void writeChunk(benchmark::State& state, std::size_t lineLength) {
  proto::Result r{.ID = "c-20261215-0001", .Agent = "buero-1", .Seq = 17, .Stream = "stdout",
                  .Data = asciiText(kChunk, lineLength)};
  std::string out;
  for (auto _ : state) {
    out.clear();
    proto::AppendResult(out, r);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kChunk));
}

void WriteChunkResult16KiB(benchmark::State& state) { writeChunk(state, 0); }
BENCHMARK(WriteChunkResult16KiB);

void WriteChunkResult16KiBLines(benchmark::State& state) { writeChunk(state, 64); }
BENCHMARK(WriteChunkResult16KiBLines);

void ZeigeZeile16KiB(benchmark::State& state) {
  const std::string line = asciiText(kChunk, 0);
  for (auto _ : state) {
    std::string shown = base::zeigeZeile(line);
    benchmark::DoNotOptimize(shown.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kChunk));
}
BENCHMARK(ZeigeZeile16KiB);

struct SignedCommand {
  std::string pub;
  std::string payload;
  std::string sig;
  std::string message;

  SignedCommand() {
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"),
                                                       EVP_PKEY_free);
    std::size_t len = 32;
    pub.resize(len);
    EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(pub.data()), &len);
    proto::Command c{.ID = "c-20261215-0001", .Agent = "buero-1", .Ts = 1765843200,
                     .Nonce = "6e6f6e63652d3132333435363738", .Argv = {"cmd", "/c", "dir C:\\Temp"},
                     .Dir = "C:\\Temp", .Env = {{"LANG", "de_DE.UTF-8"}}, .TimeoutS = 30};
    payload = proto::WriteCommand(c);
    sig.resize(64);
    len = sig.size();
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get());
    EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(payload.data()), payload.size());
    message = proto::WriteEnvelope(proto::Envelope{payload, sig});
  }
};

void OpenEnvelope(benchmark::State& state) {
  const SignedCommand s;
  for (auto _ : state) {
    base::Result<proto::Command> c = proto::OpenEnvelope(s.pub, s.message);
    if (!c.ok()) state.SkipWithError("envelope refused");
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(OpenEnvelope);

// The verification alone, with the key already made: what any receiver must spend per message.
void BareEd25519Verify(benchmark::State& state) {
  const SignedCommand s;
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(s.pub.data()), s.pub.size()),
      EVP_PKEY_free);
  for (auto _ : state) {
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    const bool ok =
        EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
        EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(s.sig.data()), s.sig.size(),
                         reinterpret_cast<const unsigned char*>(s.payload.data()), s.payload.size()) == 1;
    if (!ok) state.SkipWithError("signature refused");
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BareEd25519Verify);

// A new command identifier checked and recorded while the guard holds the given number of
// unexpired ones, as it does after that many commands within the time window.
void ReplayGuardNewCommand(benchmark::State& state) {
  std::int64_t now = 1765843200;
  auto a = tova::agent::newAgent(tova::config{}, std::string(32, 'k'), "bench",
                                 [&] { return now; });
  const auto held = static_cast<int>(state.range(0));
  for (int i = 0; i < held; ++i) a->alreadySeen("c-old-" + std::to_string(i), 600);
  std::int64_t n = 0;
  std::vector<std::string> ids(4096);
  for (std::string& id : ids) id = "c-20261215-" + std::to_string(n++);
  std::size_t next = 0;
  for (auto _ : state) {
    if (next == ids.size()) {
      // The recorded ones expire, so that the guard keeps its size.
      state.PauseTiming();
      now += 601;
      for (int i = 0; i < held; ++i) a->alreadySeen("c-old-" + std::to_string(n++), 600);
      for (std::string& id : ids) id = "c-20261215-" + std::to_string(n++);
      next = 0;
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(a->alreadySeen(ids[next++], 600));
  }
}
BENCHMARK(ReplayGuardNewCommand)->Arg(1000)->Arg(10000);

// Prints the usual table and keeps each benchmark's time per iteration for the comparison.
class Recorder : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        ns_[run.benchmark_name()] = run.GetAdjustedCPUTime() *
                                    benchmark::GetTimeUnitMultiplier(benchmark::kNanosecond) /
                                    benchmark::GetTimeUnitMultiplier(run.time_unit);
      }
    }
  }

  void printPairs() const {
    const struct {
      const char* subject;
      const char* bound;
      double target;
    } pairs[] = {
        {"WriteChunkResult16KiB", "Memcpy16KiB", 4.0},
        {"WriteChunkResult16KiBLines", "Memcpy16KiB", 0},
        {"OpenEnvelope", "BareEd25519Verify", 1.25},
        {"ZeigeZeile16KiB", "Memcpy16KiB", 6.0},
    };
    std::printf("\n%-28s %12s   %-20s %12s   %7s  %s\n", "subject", "cpu ns", "lower bound", "cpu ns", "ratio",
                "target");
    for (const auto& p : pairs) {
      auto s = ns_.find(p.subject);
      auto b = ns_.find(p.bound);
      if (s == ns_.end() || b == ns_.end()) continue;
      std::printf("%-28s %12.1f   %-20s %12.1f   %6.2fx  %s\n", p.subject, s->second, p.bound,
                  b->second, s->second / b->second,
                  p.target > 0 ? (std::to_string(p.target).substr(0, 4) + "x").c_str() : "-");
    }
  }

 private:
  std::map<std::string, double> ns_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  recorder.printPairs();
  benchmark::Shutdown();
  return 0;
}
