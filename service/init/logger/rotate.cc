#include "service/init/logger/rotate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include <fmt/format.h>

namespace logger {
namespace fs = std::filesystem;

namespace {

// True for "<base>.YYYYmmddHHMM" optionally followed by ".N": the names of
// the files this writer creates, without their directory.
bool IsRotatedName(std::string_view name, std::string_view base_name) {
  if (!name.starts_with(base_name) || name.size() < base_name.size() + 13 || name[base_name.size()] != '.')
    return false;
  auto digits = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  std::string_view rest = name.substr(base_name.size() + 1);
  if (!digits(rest.substr(0, 12))) return false;
  rest.remove_prefix(12);
  return rest.empty() || (rest[0] == '.' && digits(rest.substr(1)));
}

// What stands at `path` when it is not a link this writer made: empty when
// nothing is there or the link is ours (it names a rotated file beside it).
std::string Foreign(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // Nothing there (a missing directory on the way is created later).
    if (errno == ENOENT || errno == ENOTDIR) return "";
    return fmt::format("unreadable ({})", std::strerror(errno));
  }
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    fs::path target = fs::read_symlink(path, ec);
    if (!ec && !target.has_parent_path() && IsRotatedName(target.string(), fs::path(path).filename().string()))
      return "";
    return fmt::format("a link to {}", ec ? "?" : target.string());
  }
  if (S_ISREG(st.st_mode)) return "a regular file";
  if (S_ISDIR(st.st_mode)) return "a directory";
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device";
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  return "a special file";
}

}  // namespace

errors::Result<std::shared_ptr<RotateWriter>> RotateWriter::New(RotateOptions options) {
  if (options.max_age.count() > 0 && options.rotation_count > 0) {
    return errors::Fail("options MaxAge and RotationCount cannot be both set");
  }
  // The configured path becomes the link to the current file. Only a link
  // made here may be replaced: anything else there belongs to someone.
  fs::path base(options.base);
  std::string name = base.filename().string();
  if (options.base.empty() || name.empty() || name == "." || name == "..") {
    return errors::Failf("log file {:?} names a directory, not a file", options.base);
  }
  if (std::string what = Foreign(options.base); !what.empty()) {
    return errors::Failf("log file {} is {}, not a link made by the logger: refusing to replace it (name a new path)",
                         options.base, what);
  }
  if (options.max_age.count() <= 0 && options.rotation_count == 0) options.max_age = std::chrono::hours(24 * 7);
  if (options.rotation_time.count() <= 0) options.rotation_time = std::chrono::hours(24);
  std::shared_ptr<RotateWriter> w(new RotateWriter(std::move(options)));
  syncx::MutexLock lock(w->mu_);
  if (auto s = w->Rotate(w->PeriodName(w->opt_.now())); !s) return std::unexpected(s.error());
  return w;
}

std::string RotateWriter::PeriodName(std::chrono::system_clock::time_point t) const {
  // Truncate on the local wall clock: shift by the zone offset, floor to the
  // period, and format the wall time of the period's start.
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  int64_t wall = static_cast<int64_t>(secs) + tm.tm_gmtoff;
  int64_t period = std::chrono::duration_cast<std::chrono::seconds>(opt_.rotation_time).count();
  int64_t start = wall - ((wall % period) + period) % period;
  std::time_t start_t = static_cast<std::time_t>(start);
  std::tm st{};
  gmtime_r(&start_t, &st);
  return fmt::format("{}.{:04}{:02}{:02}{:02}{:02}", opt_.base, st.tm_year + 1900, st.tm_mon + 1, st.tm_mday,
                     st.tm_hour, st.tm_min);
}

errors::Status RotateWriter::Rotate(const std::string& period_name) {
  if (period_name != period_name_) {
    period_name_ = period_name;
    generation_ = 0;
  }
  std::string path;
  int64_t size = 0;
  // Skip generations already full (a restart within the same period).
  for (;; ++generation_) {
    path = generation_ == 0 ? period_name_ : fmt::format("{}.{}", period_name_, generation_);
    std::error_code ec;
    auto existing = fs::file_size(path, ec);
    size = ec ? 0 : static_cast<int64_t>(existing);
    if (opt_.rotation_size <= 0 || size < opt_.rotation_size) break;
  }
  std::error_code ec;
  fs::path dir = fs::path(path).parent_path();
  if (!dir.empty()) {
    fs::create_directories(dir, ec);
    if (ec) return errors::Failf("failed to create directory {}: {}", dir.string(), ec.message());
    fs::permissions(dir, fs::perms(0755), fs::perm_options::replace, ec);
  }
  // Never wait on (or write into) a FIFO or a device that stands in the
  // place of a log file.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0644);
  if (fd < 0) return errors::Failf("failed to open file {}: {}", path, std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return errors::Failf("failed to open file {}: not a regular file", path);
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  path_ = path;
  size_ = size;
  Relink();
  Cleanup();
  return {};
}

void RotateWriter::Relink() {
  // Make the link point at the current file, replacing it atomically, but
  // only when what stands there is (still) a link of ours.
  if (std::string what = Foreign(opt_.base); !what.empty()) {
    if (!relink_refused_) {
      WriteStderr(kWarning, {},
                  fmt::format("log file {} is {}, not a link made by the logger: left as it is", opt_.base, what));
    }
    relink_refused_ = true;
    return;
  }
  fs::path target = fs::path(path_).filename();
  std::string tmp = opt_.base + "_symlink";
  std::error_code ec;
  if (fs::is_symlink(tmp, ec)) fs::remove(tmp, ec);  // a leftover of ours; never a file
  fs::create_symlink(target, tmp, ec);
  if (!ec) fs::rename(tmp, opt_.base, ec);
}

void RotateWriter::Cleanup() {
  fs::path base(opt_.base);
  fs::path dir = base.parent_path().empty() ? fs::path(".") : base.parent_path();
  std::string prefix = base.filename().string() + ".";
  struct Old {
    fs::path path;
    fs::file_time_type mtime;
  };
  std::vector<Old> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    // <base>.YYYYmmddHHMM, optionally followed by ".N"
    if (!name.starts_with(prefix) || name.size() < prefix.size() + 12) continue;
    std::string_view stamp(name.data() + prefix.size(), 12);
    if (!std::all_of(stamp.begin(), stamp.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    std::string_view rest(name.data() + prefix.size() + 12);
    if (!rest.empty() && (rest[0] != '.' || rest.size() < 2 ||
                          !std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; }))) {
      continue;
    }
    if (!entry.is_regular_file(ec) || entry.is_symlink(ec)) continue;
    files.push_back({entry.path(), entry.last_write_time(ec)});
  }
  auto current = fs::path(path_);
  if (opt_.max_age.count() > 0) {
    auto cutoff = fs::file_time_type::clock::now() - opt_.max_age;
    for (const auto& f : files) {
      if (f.mtime < cutoff && f.path.filename() != current.filename()) fs::remove(f.path, ec);
    }
    return;
  }
  if (opt_.rotation_count > 0 && files.size() > opt_.rotation_count) {
    std::sort(files.begin(), files.end(), [](const Old& a, const Old& b) {
      return a.mtime != b.mtime ? a.mtime > b.mtime : a.path.filename() > b.path.filename();
    });
    for (size_t i = opt_.rotation_count; i < files.size(); ++i) {
      if (files[i].path.filename() != current.filename()) fs::remove(files[i].path, ec);
    }
  }
}

void RotateWriter::Write(std::string_view line) {
  syncx::MutexLock lock(mu_);
  std::string period = PeriodName(opt_.now());
  bool full = opt_.rotation_size > 0 && size_ >= opt_.rotation_size;
  if (period != period_name_ || full || fd_ < 0) {
    if (full && period == period_name_) ++generation_;
    if (auto s = Rotate(period); !s) {
      WriteStderr(kError, {}, fmt::format("log file rotation failed: {}", s.error().message()));
      if (fd_ < 0) return;
    }
  }
  size_ += static_cast<int64_t>(WriteAll(fd_, line));
}

std::string RotateWriter::CurrentFile() {
  syncx::MutexLock lock(mu_);
  return path_;
}

}  // namespace logger
