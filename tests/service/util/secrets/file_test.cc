#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "service/util/secrets/file.h"
#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;

constexpr char kSecret[] = "s3cr3t-Value";

fs::path WriteSecret(const testsupport::TempDir& dir, const std::string& name, const std::string& content,
                     mode_t mode) {
  fs::path p = dir.Write(name, content);
  EXPECT_EQ(::chmod(p.c_str(), mode), 0);
  return p;
}

TEST(ReadSecretFile, LineEndsAtTheEndAreRemovedAndNothingElse) {
  testsupport::TempDir dir;
  struct Case {
    std::string content;
    std::string want;
  } cases[] = {
      {"pw", "pw"},
      {"pw\n", "pw"},
      {"pw\r\n", "pw"},
      {"pw\n\n", "pw"},
      {" pw \n", " pw "},  // spaces may belong to a password
      {"-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
       "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----"},
  };
  int i = 0;
  for (const auto& c : cases) {
    auto p = WriteSecret(dir, "s" + std::to_string(i++), c.content, 0600);
    auto got = secrets::ReadFile(p.string());
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ReadSecretFile, ModeOfTheFileALinkPointsToDecides) {
  testsupport::TempDir dir;
  struct Case {
    mode_t mode;
    bool ok;
  } cases[] = {
      {0600, true}, {0400, true}, {0640, true}, {0660, true}, {0644, false}, {0604, false}, {0666, false},
  };
  for (const auto& c : cases) {
    auto target = WriteSecret(dir, "t" + std::to_string(c.mode), kSecret, c.mode);
    // A link itself is always 0777; a mounted secret is reached through one.
    fs::path link = dir.path() / ("l" + std::to_string(c.mode));
    fs::create_symlink(target, link);
    for (const fs::path& p : {target, link}) {
      auto got = secrets::ReadFile(p.string());
      EXPECT_EQ(got.has_value(), c.ok) << p << " mode " << std::oct << c.mode;
      if (!got) {
        const std::string& text = got.error().message();
        EXPECT_NE(text.find(fmt::format("readable by others (mode {:04o})", c.mode)), std::string::npos) << text;
      }
    }
  }
}

TEST(ReadSecretFile, RefusedWithAReasonAndNeverItsContent) {
  testsupport::TempDir dir;
  fs::create_directory(dir.path() / "adir");
  fs::create_symlink(dir.path() / "gone", dir.path() / "dangling");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);  // must not block
  WriteSecret(dir, "empty", "\n", 0600);
  WriteSecret(dir, "big", std::string(secrets::kMaxFileSize + 1, 'x'), 0600);
  WriteSecret(dir, "open", kSecret, 0644);
  struct Case {
    std::string name;
    std::string reason;
  } cases[] = {
      {"missing", "No such file or directory"},
      {"dangling", "No such file or directory"},
      {"adir", "not a regular file"},
      {"fifo", "not a regular file"},
      {"empty", "empty"},
      {"big", "larger than 1048576 bytes"},
      {"open", "readable by others (mode 0644)"},
  };
  for (const auto& c : cases) {
    std::string path = (dir.path() / c.name).string();
    auto got = secrets::ReadFile(path);
    ASSERT_FALSE(got) << c.name;
    const std::string& text = got.error().message();
    EXPECT_NE(text.find(path), std::string::npos) << text;
    EXPECT_NE(text.find(c.reason), std::string::npos) << text;
    EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
  }
  EXPECT_FALSE(secrets::ReadFile(""));
}

}  // namespace
