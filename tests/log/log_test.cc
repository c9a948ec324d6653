#include "log/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace halvorin::log {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Sets TZ for one test and restores it afterwards.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* zone) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// 2024-03-05T14:30:00.123456789Z
const system_clock::time_point kWhen = sys_days{2024y / March / 5} + 14h + 30min + 123456789ns;

TEST(FormatTimeTest, LocalTimeWithMillisecondsAndOffset) {
  {
    ScopedTZ tz("UTC");
    EXPECT_EQ(FormatTime(kWhen), "2024-03-05T14:30:00.123Z");
  }
  // Zones in POSIX form (São Paulo's -03:00, India's +05:30), so the test
  // needs no time-zone database.
  {
    ScopedTZ tz("<-03>3");
    EXPECT_EQ(FormatTime(kWhen), "2024-03-05T11:30:00.123-03:00");
  }
  {
    ScopedTZ tz("<+0530>-5:30");
    EXPECT_EQ(FormatTime(kWhen), "2024-03-05T20:00:00.123+05:30");
  }
  {
    ScopedTZ tz("UTC");
    // Milliseconds are truncated, never rounded into the next second.
    EXPECT_EQ(FormatTime(sys_days{2024y / March / 5} + 999999999ns), "2024-03-05T00:00:00.999Z");
    EXPECT_EQ(FormatTime(sys_days{2024y / March / 5}), "2024-03-05T00:00:00.000Z");
  }
}

TEST(FormatLineTest, LayoutAndAttributeKinds) {
  ScopedTZ tz("UTC");
  const halvorin::Error err{"open db: unable to open database file"};
  EXPECT_EQ(FormatLine(kWhen, Level::kInfo, "starting Halvorin", {{"port", 3333}}),
            "time=2024-03-05T14:30:00.123Z level=INFO msg=\"starting Halvorin\" port=3333\n");
  EXPECT_EQ(FormatLine(kWhen, Level::kError, "failed", {{"error", err}}),
            "time=2024-03-05T14:30:00.123Z level=ERROR msg=failed"
            " error=\"open db: unable to open database file\"\n");
  EXPECT_EQ(FormatLine(kWhen, Level::kWarn, "x",
                       {{"pair", "USD/BRL"},
                        {"records", int64_t{-42}},
                        {"ok", true},
                        {"rate", 0.043739},
                        {"duration", 1500ms},
                        {"path", std::string("data/halvorin.db")}}),
            "time=2024-03-05T14:30:00.123Z level=WARN msg=x pair=USD/BRL records=-42 ok=true"
            " rate=0.043739 duration=1.5s path=data/halvorin.db\n");
  EXPECT_EQ(FormatLine(kWhen, Level::kDebug, "", {}),
            "time=2024-03-05T14:30:00.123Z level=DEBUG msg=\"\"\n");
  // Keys follow the same quoting rule as values.
  EXPECT_EQ(FormatLine(kWhen, Level::kInfo, "m", {{"a key", "v"}}),
            "time=2024-03-05T14:30:00.123Z level=INFO msg=m \"a key\"=v\n");
}

TEST(FormatLineTest, Doubles) {
  ScopedTZ tz("UTC");
  const struct {
    double value;
    const char* want;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {10.5, "10.5"},
      {0.1, "0.1"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {1e21, "1e+21"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {-2.5, "-2.5"},
      {0.30000000000000004, "0.30000000000000004"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  const std::string prefix = "time=2024-03-05T14:30:00.123Z level=INFO msg=m v=";
  for (const auto& c : cases) {
    EXPECT_EQ(FormatLine(kWhen, Level::kInfo, "m", {{"v", c.value}}), prefix + c.want + "\n")
        << "value: " << c.want;
  }
}

TEST(AppendValueTest, BareOrQuoted) {
  const struct {
    std::string_view input;
    std::string_view want;
  } cases[] = {
      {"plain", "plain"},
      {"a/b:c,d;e", "a/b:c,d;e"},
      {"back\\slash", "back\\slash"},  // a backslash alone stays bare
      {"ação", "ação"},                // printable non-ASCII stays bare
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash and space", "\"back\\\\slash and space\""},
      {"line\nbreak\ttab\rret", "\"line\\nbreak\\ttab\\rret\""},
      {std::string_view("nul\0x", 5), "\"nul\\x00x\""},
      {"del\x7f", "\"del\\x7f\""},
      {"bad\xff", "\"bad\\xff\""},
      {"trunc\xc3", "\"trunc\\xc3\""},
      {"over\xc0\xaf", "\"over\\xc0\\xaf\""},           // overlong '/'
      {"surr\xed\xa0\x80", "\"surr\\xed\\xa0\\x80\""},  // UTF-16 surrogate
      {"nbsp\xc2\xa0", "\"nbsp\\u00a0\""},              // a space other than U+0020
      {"zwsp\xe2\x80\x8b", "\"zwsp\\u200b\""},          // a format character
      {"ls\xe2\x80\xa8", "\"ls\\u2028\""},
      {"pua\xf3\xb0\x80\x80", "\"pua\\U000f0000\""},
      {"repl\xef\xbf\xbd", "\"repl\xef\xbf\xbd\""},  // U+FFFD itself: quoted, kept as is
      {"ação e", "\"ação e\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendValue(out, c.input);
    EXPECT_EQ(out, c.want) << "input: " << c.input;
  }
}

TEST(FormatDurationTest, ShortestUnitSuffixedForm) {
  const struct {
    nanoseconds d;
    std::string_view want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1\u00b5s"},
      {850us, "850\u00b5s"},
      {1500ns, "1.5\u00b5s"},
      {1234567ns, "1.234567ms"},
      {1ms, "1ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {123500ms, "2m3.5s"},
      {1h, "1h0m0s"},
      {100h + 1ns, "100h0m0.000000001s"},
      {-1500ms, "-1.5s"},
      {-1ns, "-1ns"},
      {nanoseconds::max(), "2562047h47m16.854775807s"},
      {nanoseconds::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.want) << "nanoseconds: " << c.d.count();
  }
}

// Captures lines through the sink and restores the defaults afterwards.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetSink([this](std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override {
    SetSink(nullptr);
    SetLevel(Level::kInfo);
  }
  std::vector<std::string> lines_;
};

TEST_F(LoggerTest, DebugOnlyWhenLevelTextIsExactlyDebug) {
  const struct {
    std::string_view level_text;
    bool debug;
  } cases[] = {
      {"debug", true}, {"DEBUG", false}, {"Debug", false}, {" debug", false},
      {"info", false}, {"warn", false},  {"error", false}, {"", false},
  };
  int round = 0;
  for (const auto& c : cases) {
    lines_.clear();
    SetLevelFromText(c.level_text);
    Debug("d");
    Info("i");
    Warn("w");
    Error("e", {{"round", ++round}});  // an identical ERROR line would be held back
    ASSERT_EQ(lines_.size(), c.debug ? 4u : 3u) << "level text: \"" << c.level_text << '"';
    const size_t first = c.debug ? 1 : 0;
    if (c.debug) {
      EXPECT_NE(lines_[0].find(" level=DEBUG msg=d\n"), std::string::npos);
    }
    EXPECT_NE(lines_[first].find(" level=INFO msg=i\n"), std::string::npos);
    EXPECT_NE(lines_[first + 1].find(" level=WARN msg=w\n"), std::string::npos);
    EXPECT_NE(lines_[first + 2].find(" level=ERROR msg=e round="), std::string::npos);
  }
}

TEST_F(LoggerTest, LinesFromManyThreadsStayWhole) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) Info("tick", {{"thread", t}, {"i", i}});
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(lines_.size(), 1600u);
  for (const auto& line : lines_) {
    ASSERT_EQ(line.rfind("time=", 0), 0u) << line;
    ASSERT_EQ(line.find('\n'), line.size() - 1) << line;
  }
}

TEST(LogRepeatTest, IdenticalErrorLinesAreCollapsedWithACount) {
  std::mutex mu;
  std::vector<std::string> got;  // guarded by mu
  SetSink([&](std::string_view line) {
    std::lock_guard lock(mu);
    got.emplace_back(line);
  });
  auto count = [&](std::string_view needle) {
    std::lock_guard lock(mu);
    return std::count_if(got.begin(), got.end(), [&](const std::string& line) {
      return line.find(needle) != std::string::npos;
    });
  };
  for (int i = 0; i < 100; ++i) Error("disk full", {{"table", "usage_log"}});
  Error("disk full", {{"table", "api_keys"}});  // other attributes: a line of its own
  Warn("slow");
  Warn("slow");  // only ERROR lines are collapsed
  EXPECT_EQ(count("msg=\"disk full\" table=usage_log\n"), 1);
  EXPECT_EQ(count("msg=\"disk full\" table=api_keys\n"), 1);
  EXPECT_EQ(count("msg=slow\n"), 2);

  // About a second later the repeats held back are counted in one more line.
  for (int i = 0; i < 50 && count("repeated=") == 0; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(count("level=ERROR msg=\"disk full\" table=usage_log repeated=99\n"), 1);
  EXPECT_EQ(count("repeated="), 1);

  // Once its second is over, the same line is written at once again.
  std::this_thread::sleep_for(1100ms);
  Error("disk full", {{"table", "usage_log"}});
  EXPECT_EQ(count("msg=\"disk full\" table=usage_log\n"), 2);
  SetSink(nullptr);
  std::lock_guard lock(mu);
  for (const auto& line : got) EXPECT_EQ(line.rfind("time=", 0), 0u) << line;
}

// Points standard output at a file while it lives.
class StdoutCapture {
 public:
  StdoutCapture() : path_(dir_.File("stdout")) {
    Flush();
    std::fflush(stdout);
    const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    saved_ = dup(STDOUT_FILENO);
    dup2(fd, STDOUT_FILENO);
    close(fd);
  }
  ~StdoutCapture() {
    Flush();
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }
  std::string Text() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  halvorin::testing::TempDir dir_;
  std::string path_;
  int saved_ = -1;
};

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t from = 0;
  for (size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1) {
    lines.push_back(text.substr(from, nl - from));
  }
  EXPECT_EQ(from, text.size()) << "text after the last newline";
  return lines;
}

// Threads that each log records and raw access-log-like lines, many more than
// one buffer holds, and end before the flush: every line arrives whole, once,
// in each thread's order; lines logged before the threads started come first
// and lines logged after they ended come last.
TEST(LogWriterTest, ManyThreadsKeepEveryLineWholeAndInOrder) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 3000;
  std::string text;
  {
    StdoutCapture capture;
    Info("before");
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kPerThread; ++i) {
          Info("tick", {{"thread", t}, {"i", i}, {"pad", std::string(40, 'x')}});
          Write("12:00:00 | 200 | t" + std::to_string(t) + " | " + std::to_string(i) + " | -\n");
        }
      });
    }
    for (auto& th : threads) th.join();
    Info("after");
    Flush();
    text = capture.Text();
  }
  const auto lines = splitLines(text);
  ASSERT_EQ(lines.size(), size_t{2 + 2 * kThreads * kPerThread});
  EXPECT_NE(lines.front().find(" level=INFO msg=before"), std::string::npos) << lines.front();
  EXPECT_NE(lines.back().find(" level=INFO msg=after"), std::string::npos) << lines.back();

  const std::regex record(R"(time=\S+ level=INFO msg=tick thread=(\d) i=(\d+) pad=x{40})");
  const std::regex raw(R"(12:00:00 \| 200 \| t(\d) \| (\d+) \| -)");
  std::vector<int> next(kThreads, 0);  // per thread: 2*i for the record, 2*i+1 for the raw line
  for (size_t n = 1; n + 1 < lines.size(); ++n) {
    std::smatch m;
    int step;
    if (std::regex_match(lines[n], m, record)) {
      step = 0;
    } else if (std::regex_match(lines[n], m, raw)) {
      step = 1;
    } else {
      FAIL() << "torn or foreign line " << n << ": " << lines[n];
    }
    const int t = std::stoi(m[1].str());
    const int i = std::stoi(m[2].str());
    ASSERT_EQ(2 * i + step, next[t]) << "thread " << t << " out of order at line " << n;
    ++next[t];
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], 2 * kPerThread) << "thread " << t;
}

// Two threads taking turns: each line is logged after the other thread's
// previous one, so the output alternates strictly, whichever buffers the
// writer takes them from and however its rounds fall (the long lines make
// it take the buffers often).
TEST(LogWriterTest, LinesOfTwoThreadsTakingTurnsStayInTurn) {
  constexpr int kTurns = 10000;
  const std::string pad(500, 'p');
  std::atomic<int> turn{0};  // even: the first thread's turn
  auto side = [&](int parity) {
    for (int i = 0; i < kTurns; ++i) {
      while (turn.load() != 2 * i + parity) std::this_thread::yield();
      Info("turn", {{"n", 2 * i + parity}, {"pad", pad}});
      turn.store(2 * i + parity + 1);
    }
  };
  std::string text;
  {
    StdoutCapture capture;
    std::thread first(side, 0), second(side, 1);
    first.join();
    second.join();
    Flush();
    text = capture.Text();
  }
  const auto lines = splitLines(text);
  ASSERT_EQ(lines.size(), size_t{2 * kTurns});
  for (size_t n = 0; n < lines.size(); ++n) {
    const std::string want = " msg=turn n=" + std::to_string(n) + " pad=";
    ASSERT_NE(lines[n].find(want), std::string::npos)
        << "line " << n << ": " << lines[n].substr(0, 80);
  }
}

// Without Flush and without further logging, lines still reach the output:
// the writer writes on its own at short intervals. 2 s is far above the
// interval, so a slow host does not fail this.
TEST(LogWriterTest, LinesAppearWithoutFlush) {
  StdoutCapture capture;
  Info("from the main thread");
  std::thread([] { Info("from a thread that ends at once"); }).join();
  const auto deadline = steady_clock::now() + 2s;
  std::string text;
  while (steady_clock::now() < deadline) {
    text = capture.Text();
    if (text.find("msg=\"from the main thread\"") != std::string::npos &&
        text.find("msg=\"from a thread that ends at once\"") != std::string::npos) {
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(text.find("msg=\"from the main thread\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("msg=\"from a thread that ends at once\"\n"), std::string::npos) << text;
}

// Lines written before a sink is set are not held back: they reach standard
// output, and the sink gets only the later ones.
TEST(LogWriterTest, SettingASinkWritesWhatIsBufferedFirst) {
  std::vector<std::string> got;
  std::string text;
  {
    StdoutCapture capture;
    Info("to stdout");
    SetSink([&got](std::string_view line) { got.emplace_back(line); });
    text = capture.Text();
    Info("to the sink");
    Write("raw line\n");
    SetSink(nullptr);
  }
  EXPECT_NE(text.find("msg=\"to stdout\"\n"), std::string::npos) << text;
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0].find("msg=\"to the sink\"\n"), std::string::npos) << got[0];
  EXPECT_EQ(got[1], "raw line\n");
}

}  // namespace
}  // namespace halvorin::log
