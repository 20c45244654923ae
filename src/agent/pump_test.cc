#include "agent/pump.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/console_recorder.h"

namespace tova {
namespace {

using Silent = base::ConsoleRecorder;

class Published {
 public:
  pump::Publisher publisher() {
    return [this](proto::Result r) {
      std::lock_guard lock(mu_);
      results_.push_back(std::move(r));
    };
  }
  std::vector<proto::Result> results() {
    std::lock_guard lock(mu_);
    return results_;
  }
  std::vector<std::string> data() {
    std::vector<std::string> out;
    for (const auto& r : results()) out.push_back(r.Data);
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<proto::Result> results_;
};

// A pipe that delivers the scripted reads in order; the last one reports the end.
class ScriptedReader : public platform::Reader {
 public:
  explicit ScriptedReader(std::vector<std::string> reads) : reads_(reads.begin(), reads.end()) {}
  platform::ReadResult read(char* buf, std::size_t size) override {
    if (reads_.empty()) return {0, true};
    std::string next = std::move(reads_.front());
    reads_.pop_front();
    EXPECT_LE(next.size(), size);
    std::copy(next.begin(), next.end(), buf);
    return {next.size(), reads_.empty() && endWithLast_};
  }
  bool endWithLast_ = false;

 private:
  std::deque<std::string> reads_;
};

TEST(SplitUTF8, Table) {
  struct Case {
    const char* name;
    std::string in;
    std::string tail;
  };
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"ascii", "abc", ""},
      {"complete two-byte", "a\xc3\xa4", ""},
      {"lone lead of two", "a\xc3", "\xc3"},
      {"lead of three alone", "a\xe2", "\xe2"},
      {"lead of three with one", "a\xe2\x82", "\xe2\x82"},
      {"complete three-byte", "\xe2\x82\xac", ""},
      {"lead of four with two", "\xf0\x9f\x98", "\xf0\x9f\x98"},
      {"lead of four with one", "x\xf0\x9f", "\xf0\x9f"},
      {"complete four-byte", "\xf0\x9f\x98\x80", ""},
      {"never a lead c0", "a\xc0", ""},
      {"never a lead c1", "a\xc1", ""},
      {"never a lead f5", "a\xf5", ""},
      {"never a lead ff", "a\xff", ""},
      {"e0 second byte too low", "\xe0\x9f", ""},
      {"e0 second byte allowed", "\xe0\xa0", "\xe0\xa0"},
      {"ed second byte surrogate range", "\xed\xa0", ""},
      {"ed second byte allowed", "\xed\x9f", "\xed\x9f"},
      {"f0 second byte too low", "\xf0\x8f", ""},
      {"f4 second byte too high", "\xf4\x90", ""},
      {"f4 second byte allowed", "\xf4\x8f\xbf", "\xf4\x8f\xbf"},
      {"third byte not a continuation", "\xf0\x9f\x41", ""},
      {"three continuation bytes", "a\x80\x80\x80", ""},
      {"stray continuation after complete", "\xc3\xa4\xa4", ""},
      {"lead alone as whole input", "\xc3", "\xc3"},
      {"malformed earlier bytes pass",
       "\xff\xfe"
       "ab\xe2",
       "\xe2"},
  };
  for (const auto& c : cases) {
    const auto [complete, tail] = splitUTF8(c.in);
    EXPECT_EQ(std::string(tail), c.tail) << c.name;
    EXPECT_EQ(std::string(complete) + std::string(tail), c.in) << c.name;
  }
}

struct SendFixture : ::testing::Test {
  Silent console;
  Published published;
  std::unique_ptr<echo> e = newEcho("abcd");
  std::unique_ptr<pump> p;
  void make(std::int64_t cap) { p = std::make_unique<pump>(published.publisher(), cap, *e); }
};

TEST_F(SendFixture, ChunkFieldsAndEcho) {
  make(100);
  p->send("stdout", "ok\n");
  p->send("stderr", "");  // an empty chunk takes no number
  p->send("stderr", "err\n");
  const auto rs = published.results();
  ASSERT_EQ(rs.size(), 2u);
  proto::Result want;
  want.Seq = 0;
  want.Stream = "stdout";
  want.Data = "ok\n";
  EXPECT_EQ(rs[0], want);
  want.Seq = 1;
  want.Stream = "stderr";
  want.Data = "err\n";
  EXPECT_EQ(rs[1], want);
  e->flush();
  EXPECT_EQ(console.text(), "          abcd \u2502 ok\n          abcd \u2502 err\n");
  EXPECT_FALSE(p->truncated());
}

TEST_F(SendFixture, ExactlyTheCapPassesWhole) {
  make(1048576);
  p->send("stdout", std::string(1048576 - 10, 'a'));
  p->send("stderr", std::string(10, 'b'));
  EXPECT_FALSE(p->truncated());
  EXPECT_EQ(published.results().size(), 2u);
  p->send("stderr", "c");  // one more byte of either stream
  EXPECT_TRUE(p->truncated());
  EXPECT_EQ(published.results().size(), 2u);
}

TEST_F(SendFixture, AsciiCrossingTheCapIsCutToWhatFits) {
  make(10);
  p->send("stdout", "1234567");
  p->send("stdout", "89abcdef");
  EXPECT_TRUE(p->truncated());
  EXPECT_EQ(published.data(), (std::vector<std::string>{"1234567", "89a"}));
  p->send("stdout", "x");
  EXPECT_EQ(published.results().size(), 2u);
}

TEST_F(SendFixture, CutLandsOnCharacterBoundary) {
  make(4);
  p->send("stdout", "ab\xc3\xa4\xc3\xa4");  // room for a, b and ä exactly
  EXPECT_EQ(published.data(), (std::vector<std::string>{"ab\xc3\xa4"}));
  EXPECT_TRUE(p->truncated());
}

TEST_F(SendFixture, BudgetOfOneByteAndUmlaut) {
  make(5);
  p->send("stdout", "abcd");
  p->send("stdout", "\xc3\xa4xyz");  // ä does not fit into the last byte
  EXPECT_TRUE(p->truncated());
  ASSERT_EQ(published.results().size(), 1u);  // no number taken, nothing echoed
  p->send("stderr", "efg");                   // an ASCII start still passes its first byte
  const auto rs = published.results();
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(rs[1].Seq, 1);
  EXPECT_EQ(rs[1].Data, "e");
  e->flush();
  EXPECT_EQ(console.text(), "          abcd \u2502 abcde\n");
}

TEST_F(SendFixture, CopySplitsUmlautAcrossReads) {
  make(1000);
  ScriptedReader r({"gr\xc3",
                    "\xa4\xc3\x9f"
                    "e\n"});
  base::WaitCounter readers;
  readers.add(1);
  p->copy(readers, "stdout", r);
  EXPECT_TRUE(readers.waitFor(std::chrono::seconds(0)));
  EXPECT_EQ(published.data(), (std::vector<std::string>{"gr",
                                                        "\xc3\xa4\xc3\x9f"
                                                        "e\n"}));
}

TEST_F(SendFixture, CopySendsTrailingLoneByteAtTheEnd) {
  make(1000);
  ScriptedReader r({"ab\xc3"});
  r.endWithLast_ = true;  // the bytes come with the end of the stream
  base::WaitCounter readers;
  readers.add(1);
  p->copy(readers, "stderr", r);
  EXPECT_EQ(published.data(), (std::vector<std::string>{"ab", "\xc3"}));
  EXPECT_EQ(published.results()[1].Seq, 1);
  e->flush();
  EXPECT_EQ(console.text(), "          abcd \u2502 ab\\xc3\n");
}

TEST_F(SendFixture, CopyNothingWrittenGivesNoChunk) {
  make(1000);
  ScriptedReader r({});
  base::WaitCounter readers;
  readers.add(1);
  p->copy(readers, "stdout", r);
  EXPECT_TRUE(readers.waitFor(std::chrono::seconds(0)));
  EXPECT_TRUE(published.results().empty());
  EXPECT_FALSE(p->truncated());
}

TEST_F(SendFixture, CopyKeepsReadingAfterTheCap) {
  make(3);
  ScriptedReader r({"abcdef", "ghi", "jkl"});
  base::WaitCounter readers;
  readers.add(1);
  p->copy(readers, "stdout", r);
  EXPECT_EQ(published.data(), (std::vector<std::string>{"abc"}));
  EXPECT_TRUE(p->truncated());
  EXPECT_EQ(r.read(nullptr, 0).ended, true);  // every read was consumed
}

TEST_F(SendFixture, TwoStreamsShareOneSequence) {
  make(1 << 20);
  std::vector<std::string> outReads(200, "o");
  std::vector<std::string> errReads(200, "e");
  ScriptedReader out(outReads);
  ScriptedReader err(errReads);
  base::WaitCounter readers;
  readers.add(2);
  std::thread a([&] { p->copy(readers, "stdout", out); });
  std::thread b([&] { p->copy(readers, "stderr", err); });
  readers.wait();
  a.join();
  b.join();
  const auto rs = published.results();
  ASSERT_EQ(rs.size(), 400u);
  std::set<std::int64_t> seqs;
  std::int64_t lastOut = -1;
  for (const auto& r : rs) {
    seqs.insert(r.Seq);
    if (r.Stream == "stdout") {
      EXPECT_GT(r.Seq, lastOut);  // in stream order within one stream
      lastOut = r.Seq;
    }
  }
  EXPECT_EQ(seqs.size(), 400u);
  EXPECT_EQ(*seqs.begin(), 0);
  EXPECT_EQ(*seqs.rbegin(), 399);
}

}  // namespace
}  // namespace tova
