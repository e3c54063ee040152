/*
 * Builds the process_* metric families from /proc, sysconf and getrlimit, afresh on each call and
 * without keeping state. ProcessFamilies reads the files and hands their text to ParseProcStat and
 * ParseBootTime, which touch no files themselves. A value whose source cannot be read or parsed is
 * left out of the result, not reported as 0.
 */
#include "service/metrics/process.h"

#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace metrics {
namespace {

// Reads to the end of the stream and does not ask for a size first, as files in /proc report a
// size of 0.
std::optional<std::string> ReadSmallFile(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Accepts only text that is a number to its last character: "12kB" and a value too large for T
// both fail. After a failure `out` may have been changed and must not be used.
template <class T>
bool ParseNumber(std::string_view s, T& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// The value must go into the member that matches the type, because the serializer reads only that
// one.
prometheus::MetricFamily Family(const char* name, const char* help, prometheus::MetricType type, double value) {
  prometheus::ClientMetric m;
  if (type == prometheus::MetricType::Counter) {
    m.counter.value = value;
  } else {
    m.gauge.value = value;
  }
  return prometheus::MetricFamily{name, help, type, {m}};
}

}  // namespace

// The command name in parentheses may itself hold spaces and parentheses, so the split starts
// after the last ')': "7 (a) b) S 1" gives S as field 3.
std::optional<ProcStat> ParseProcStat(std::string_view text) {
  const size_t close = text.rfind(')');
  if (close == std::string_view::npos || text.find('(') > close) return std::nullopt;
  // Fields from 3 (state) on, split at single spaces.
  std::vector<std::string_view> fields;
  std::string_view rest = text.substr(close + 1);
  while (!rest.empty()) {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\n')) rest.remove_prefix(1);
    if (rest.empty()) break;
    const size_t end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  // Field n of proc(5) is fields[n - 3].
  auto field = [&fields](size_t n) { return fields[n - 3]; };
  // Fields 3 to 24 are 22 entries, the last at index 21. The lambda does not check its index, so
  // this must come before its first use.
  if (fields.size() < 24 - 2) return std::nullopt;
  ProcStat s;
  if (!ParseNumber(field(14), s.utime_ticks) || !ParseNumber(field(15), s.stime_ticks) ||
      !ParseNumber(field(22), s.start_ticks) || !ParseNumber(field(23), s.vsize_bytes) ||
      !ParseNumber(field(24), s.rss_pages)) {
    return std::nullopt;
  }
  return s;
}

std::optional<long long> ParseBootTime(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    // The space belongs to the prefix, so a longer key does not match; the number starts at
    // character 6.
    if (line.starts_with("btime ")) {
      long long v = 0;
      if (ParseNumber(line.substr(6), v)) return v;
      return std::nullopt;
    }
    at = end + 1;
  }
  return std::nullopt;
}

std::vector<prometheus::MetricFamily> ProcessFamilies() {
  using prometheus::MetricType;
  std::vector<prometheus::MetricFamily> out;
  // sysconf returns -1 on failure, hence the tests for > 0 below.
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  auto stat_text = ReadSmallFile("/proc/self/stat");
  auto stat = stat_text ? ParseProcStat(*stat_text) : std::nullopt;
  if (stat && ticks > 0) {
    // With 100 ticks a second, 250 user and 50 system ticks give 3 s.
    out.push_back(Family("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                         MetricType::Counter, static_cast<double>(stat->utime_ticks + stat->stime_ticks) / ticks));
  }
  if (stat && page > 0) {
    out.push_back(Family("process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge,
                         static_cast<double>(stat->rss_pages) * page));
  }
  if (stat) {
    out.push_back(Family("process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge,
                         static_cast<double>(stat->vsize_bytes)));
  }
  // The overloads taking an error code do not throw; an error at any step drops the count.
  std::error_code ec;
  double fds = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++fds;
  // The walk's own descriptor was open while it counted.
  if (!ec) out.push_back(Family("process_open_fds", "Number of open file descriptors.", MetricType::Gauge, fds - 1));
  // An unlimited setting has no number to report, so the family is omitted.
  if (rlimit r{}; getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur != RLIM_INFINITY) {
    out.push_back(Family("process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge,
                         static_cast<double>(r.rlim_cur)));
  }
  auto boot_text = ReadSmallFile("/proc/stat");
  auto boot = boot_text ? ParseBootTime(*boot_text) : std::nullopt;
  // Start ticks count from boot: boot time 1000 and 250 ticks at 100 a second give 1002.5.
  if (stat && boot && ticks > 0) {
    out.push_back(Family("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                         MetricType::Gauge,
                         static_cast<double>(*boot) + static_cast<double>(stat->start_ticks) / ticks));
  }
  return out;
}

}  // namespace metrics
