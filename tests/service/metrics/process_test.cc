#include "service/metrics/process.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/metrics/metrics.h"

namespace {

// The fields proc(5) numbers 3 to 24, with utime 14 = 250, stime 15 = 50,
// starttime 22 = 12345, vsize 23 = 104857600 and rss 24 = 2048.
constexpr char kTail[] =
    "S 1 1 1 0 -1 4194560 1000 0 0 0 250 50 0 0 20 0 9 0 12345 104857600 2048 18446744073709551615";

TEST(ProcStat, FieldsAreCountedFromTheLastParenthesis) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {std::string("4242 (email) ") + kTail + "\n", true},
      // A command name may hold spaces and parentheses of its own.
      {std::string("4242 (a) b (c) ) ") + kTail + " 0 0\n", true},
      {std::string("4242 () ") + kTail, true},
      {"4242 (email) S 1 1 1", false},              // cut short
      {std::string("4242 email ") + kTail, false},  // no command name
      {std::string("4242 (email) ") + "S 1 1 1 0 -1 4194560 1000 0 0 0 x 50 0 0 20 0 9 0 12345 104857600 2048", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto s = metrics::ParseProcStat(c.text);
    ASSERT_EQ(s.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(s->utime_ticks, 250u);
    EXPECT_EQ(s->stime_ticks, 50u);
    EXPECT_EQ(s->start_ticks, 12345u);
    EXPECT_EQ(s->vsize_bytes, 104857600u);
    EXPECT_EQ(s->rss_pages, 2048);
  }
  EXPECT_EQ(metrics::ParseBootTime("cpu  1 2 3\nintr 5\nbtime 1767225600\nprocesses 9\n"), 1767225600);
  EXPECT_EQ(metrics::ParseBootTime("cpu  1 2 3\nbtimex 5\n"), std::nullopt);
  EXPECT_EQ(metrics::ParseBootTime("btime x\n"), std::nullopt);
}

std::map<std::string, double> Values() {
  std::map<std::string, double> out;
  for (const auto& f : metrics::ProcessFamilies()) {
    EXPECT_EQ(f.metric.size(), 1u) << f.name;
    out[f.name] = f.type == prometheus::MetricType::Counter ? f.metric[0].counter.value : f.metric[0].gauge.value;
  }
  return out;
}

// The figures of this process, read as a scrape reads them: the standard
// names, open descriptors that follow the ones opened here, the limit as
// getrlimit says, a start time in the past.
TEST(ProcessMetrics, ReadThisProcess) {
  auto before = Values();
  for (const char* name : {"process_cpu_seconds_total", "process_resident_memory_bytes", "process_virtual_memory_bytes",
                           "process_open_fds", "process_max_fds", "process_start_time_seconds"}) {
    EXPECT_TRUE(before.contains(name)) << name;
  }
  std::vector<int> fds;
  for (int i = 0; i < 10; ++i) fds.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
  auto after = Values();
  for (int fd : fds) close(fd);
  EXPECT_EQ(after["process_open_fds"], before["process_open_fds"] + 10);
  rlimit r{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &r), 0);
  EXPECT_EQ(after["process_max_fds"], static_cast<double>(r.rlim_cur));
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(after["process_start_time_seconds"], now + 1);
  EXPECT_GT(after["process_start_time_seconds"], now - 3600);
  EXPECT_GT(after["process_resident_memory_bytes"], 1 << 20);
  EXPECT_GE(after["process_virtual_memory_bytes"], after["process_resident_memory_bytes"]);
  EXPECT_GE(after["process_cpu_seconds_total"], before["process_cpu_seconds_total"]);

  // And in the exposition, once metrics are on.
  metrics::Enable("test");
  const std::string text = metrics::Exposition();
  EXPECT_NE(text.find("# TYPE process_cpu_seconds_total counter\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nprocess_open_fds "), std::string::npos) << text;
}

}  // namespace
