// The standard process metrics of a Prometheus target (process_cpu_seconds_total,
// process_resident_memory_bytes, process_virtual_memory_bytes,
// process_open_fds, process_max_fds, process_start_time_seconds), read from
// /proc at each collection: nothing is kept between scrapes, and a scrape
// costs a few small reads and one walk of /proc/self/fd.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include <prometheus/metric_family.h>

namespace metrics {

// What /proc/<pid>/stat says of a process, in its own units.
struct ProcStat {
  unsigned long long utime_ticks = 0;  // user CPU, clock ticks
  unsigned long long stime_ticks = 0;  // system CPU, clock ticks
  unsigned long long start_ticks = 0;  // start, clock ticks after boot
  unsigned long long vsize_bytes = 0;  // virtual memory
  long long rss_pages = 0;             // resident pages
};

// Parses the text of /proc/<pid>/stat. The command name (field 2) is in
// parentheses and may itself hold spaces and parentheses, so the fields are
// counted from the last ')'. Nullopt when the text is not such a line.
std::optional<ProcStat> ParseProcStat(std::string_view text);

// The boot time in Unix seconds, from the "btime" line of /proc/stat's text.
std::optional<long long> ParseBootTime(std::string_view text);

// The families above for this process; a figure that cannot be read is left
// out rather than reported as 0.
std::vector<prometheus::MetricFamily> ProcessFamilies();

}  // namespace metrics
