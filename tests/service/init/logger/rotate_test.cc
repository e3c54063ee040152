#include "service/init/logger/rotate.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "service/init/logger/init.h"
#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::minutes;

class RotateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
  // 2024-05-01 10:20:30 UTC, moved by the test.
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::from_time_t(1714558830);
  logger::RotateOptions Options() {
    logger::RotateOptions o;
    o.base = (dir_.path() / "logs/app.log").string();
    o.rotation_time = minutes(60);
    o.now = [this] { return now_; };
    return o;
  }
  std::vector<std::string> Files() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path() / "logs")) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  testsupport::TempDir dir_;
};

TEST_F(RotateTest, NamesFilesByPeriodAndKeepsTheLink) {
  auto w = logger::RotateWriter::New(Options());
  ASSERT_TRUE(w) << w.error().message();
  (*w)->Write("one\n");
  now_ += minutes(30);  // same hour
  (*w)->Write("two\n");
  now_ += minutes(30);  // 11:20: the next period
  (*w)->Write("three\n");
  auto logs = dir_.path() / "logs";
  EXPECT_EQ(testsupport::ReadFile(logs / "app.log.202405011000"), "one\ntwo\n");
  EXPECT_EQ(testsupport::ReadFile(logs / "app.log.202405011100"), "three\n");
  EXPECT_TRUE(fs::is_symlink(logs / "app.log"));
  EXPECT_EQ(fs::read_symlink(logs / "app.log"), "app.log.202405011100");
  EXPECT_EQ(testsupport::ReadFile(logs / "app.log"), "three\n");
  struct stat st {};
  ASSERT_EQ(stat((logs / "app.log.202405011100").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(stat(logs.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(RotateTest, RotatesBySizeWithNumberedSuffixes) {
  auto o = Options();
  o.rotation_size = 10;
  auto w = logger::RotateWriter::New(o);
  ASSERT_TRUE(w);
  for (int i = 0; i < 5; ++i) (*w)->Write("123456\n");  // 7 bytes each
  EXPECT_EQ(Files(), (std::vector<std::string>{"app.log", "app.log.202405011000", "app.log.202405011000.1",
                                               "app.log.202405011000.2"}));
  EXPECT_EQ(fs::read_symlink(dir_.path() / "logs/app.log"), "app.log.202405011000.2");
  EXPECT_EQ(testsupport::ReadFile(dir_.path() / "logs/app.log.202405011000.2"), "123456\n");
}

TEST_F(RotateTest, KeepsOnlyTheNewestCountFiles) {
  auto o = Options();
  o.rotation_count = 2;
  auto w = logger::RotateWriter::New(o);
  ASSERT_TRUE(w);
  for (int i = 0; i < 4; ++i) {
    (*w)->Write("x\n");
    now_ += minutes(60);
    // Distinct modification times, oldest first.
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }
  (*w)->Write("y\n");
  EXPECT_EQ(Files(), (std::vector<std::string>{"app.log", "app.log.202405011300", "app.log.202405011400"}));
}

TEST_F(RotateTest, RemovesFilesOlderThanMaxAge) {
  auto logs = dir_.path() / "logs";
  fs::create_directories(logs);
  auto old_file = logs / "app.log.202001010000";
  testsupport::TempDir unused;
  { std::ofstream(old_file) << "old\n"; }
  fs::last_write_time(old_file, fs::file_time_type::clock::now() - std::chrono::hours(24 * 8));
  { std::ofstream(logs / "app.log.notes") << "not ours\n"; }
  auto w = logger::RotateWriter::New(Options());  // both unset: 7 days
  ASSERT_TRUE(w);
  EXPECT_FALSE(fs::exists(old_file));
  EXPECT_TRUE(fs::exists(logs / "app.log.notes"));
}

TEST_F(RotateTest, RefusesBadOptionsAndPaths) {
  auto o = Options();
  o.max_age = minutes(60);
  o.rotation_count = 5;
  auto w = logger::RotateWriter::New(o);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "options MaxAge and RotationCount cannot be both set");

  dir_.Write("file", "x");
  o = Options();
  o.base = (dir_.path() / "file/sub/app.log").string();  // a file stands where a directory must be
  w = logger::RotateWriter::New(o);
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().message().find("failed to create directory"), std::string::npos) << w.error().message();
}

// The configured path becomes a link to the current file; whatever else
// stands there is the operator's and is neither replaced nor written into.
TEST_F(RotateTest, ReplacesOnlyALinkItMade) {
  auto logs = dir_.path() / "logs";
  fs::create_directories(logs / "dir");
  dir_.Write("logs/notes.txt", "keep me");
  ASSERT_EQ(mkfifo((logs / "fifo").c_str(), 0600), 0);
  fs::create_symlink("notes.txt", logs / "link-to-notes");
  fs::create_symlink("app.log.202405011000x", logs / "almost");
  struct Case {
    std::string base;
    std::string want;
  } cases[] = {
      {(logs / "notes.txt").string(), "is a regular file, not a link made by the logger"},
      {(logs / "dir").string(), "is a directory, not a link made by the logger"},
      {(logs / "fifo").string(), "is a FIFO, not a link made by the logger"},
      {(logs / "link-to-notes").string(), "is a link to notes.txt, not a link made by the logger"},
      {(logs / "almost").string(), "is a link to app.log.202405011000x, not a link made by the logger"},
      {"/", "names a directory, not a file"},
      {(logs / "new/").string(), "names a directory, not a file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    auto o = Options();
    o.base = c.base;
    auto w = logger::RotateWriter::New(o);
    ASSERT_FALSE(w);
    EXPECT_NE(w.error().message().find(c.want), std::string::npos) << w.error().message();
  }
  EXPECT_EQ(testsupport::ReadFile(logs / "notes.txt"), "keep me");
  EXPECT_TRUE(fs::is_directory(logs / "dir"));
  EXPECT_TRUE(fs::is_fifo(logs / "fifo"));
  EXPECT_EQ(fs::read_symlink(logs / "link-to-notes"), "notes.txt");
  EXPECT_FALSE(fs::exists(logs / "new"));
  EXPECT_EQ(Files(), (std::vector<std::string>{"almost", "dir", "fifo", "link-to-notes", "notes.txt"}));

  // A link of ours from an earlier run is replaced, and an operator's file
  // beside it with the temporary link's name is left alone.
  dir_.Write("logs/app.log_symlink", "not ours");
  fs::create_symlink("app.log.202405010900", logs / "app.log");
  auto w = logger::RotateWriter::New(Options());
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(testsupport::ReadFile(logs / "app.log_symlink"), "not ours");
  EXPECT_EQ(fs::read_symlink(logs / "app.log"), "app.log.202405010900");  // unchanged: the temporary name was taken

  // A file put in the link's place while running is not replaced either.
  fs::remove(logs / "app.log_symlink");
  fs::remove(logs / "app.log");
  dir_.Write("logs/app.log", "an operator's file");
  now_ += minutes(60);
  (*w)->Write("next\n");
  EXPECT_EQ(testsupport::ReadFile(logs / "app.log"), "an operator's file");
  EXPECT_EQ(testsupport::ReadFile(logs / "app.log.202405011100"), "next\n");

  // A FIFO in the place of the current file is refused, not waited on.
  ASSERT_EQ(mkfifo((logs / "other.log.202405011100").c_str(), 0600), 0);
  auto o = Options();
  o.base = (logs / "other.log").string();
  auto fifo = logger::RotateWriter::New(o);
  ASSERT_FALSE(fifo);
  EXPECT_TRUE(fifo.error().message().starts_with("failed to open file " + o.base + ".202405011100: "))
      << fifo.error().message();
}

TEST(NewLogger, ChoosesTheOutput) {
  testsupport::TempDir dir;
  config::Log c;
  c.Level = 5;
  c.Output = "file";  // without a file name: the output stays as it is
  ASSERT_TRUE(logger::NewLogger(c));
  EXPECT_EQ(logger::GetLevel(), 5);

  c.OutputFile = (dir.path() / "email.log").string();
  c.MaxAge = 60;
  c.RotationCount = 5;
  auto r = logger::NewLogger(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "options MaxAge and RotationCount cannot be both set");

  c.RotationCount = 0;
  c.Format = "json";
  ASSERT_TRUE(logger::NewLogger(c));
  logger::Debugf("to the file");
  EXPECT_NE(testsupport::ReadFile(dir.path() / "email.log").find(R"("msg":"to the file")"), std::string::npos);
  logger::SetOutput(logger::Stderr());
  logger::SetFormatter("");
  logger::SetLevel(logger::kInfo);
}

}  // namespace
