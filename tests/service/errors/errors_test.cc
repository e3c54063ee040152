/*
 * Tests the error types: the fixed response errors with their codes and texts, the stack an error
 * can carry, and the kind that tells one failure from another. A kind comes from the constructor
 * and not from the text, and it survives being passed on through results or given a stack, while
 * wrapping drops it. The stack checks compare exact function names, so they depend on the helper
 * that makes a failure at a known call depth.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/errors/error.h"
#include "service/errors/response.h"
#include "service/pkg/auth/auth.h"

// Outside the anonymous namespace so that the binary names it.
namespace errors_test {
[[gnu::noinline]] errors::Error MakeFailure(int depth) {
  if (depth > 0) return MakeFailure(depth - 1);
  return errors::New("boom");
}
}  // namespace errors_test

namespace {

// Splits at each '\n' and keeps empty pieces, so the result has at least one element. A trailing
// newline would give an empty last element and fail the check that the last line is main.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(text.substr(start, nl - start));
  out.push_back(text.substr(start));
  return out;
}

TEST(Catalogue, ValuesInOrder) {
  struct Case {
    const errors::ResponseError& err;
    int code;
    const char* text;
  } cases[] = {
      {errors::ErrBadRequest, 400, "请求发生错误"},
      {errors::ErrInvalidParent, 400, "无效的父级节点"},
      {errors::ErrNotAllowDeleteWithChild, 400, "含有子级，不能删除"},
      {errors::ErrNotAllowDelete, 400, "资源不允许删除"},
      {errors::ErrInvalidUserName, 400, "无效的用户名"},
      {errors::ErrInvalidPassword, 400, "无效的密码"},
      {errors::ErrInvalidUser, 400, "无效的用户"},
      {errors::ErrUserDisable, 400, "用户被禁用，请联系管理员"},
      {errors::ErrNoPerm, 401, "无访问权限"},
      {errors::ErrInvalidToken, 401, "令牌失效"},
      {errors::ErrNotToken, 401, "未找到令牌"},
      {errors::ErrNotFound, 404, "资源不存在"},
      {errors::ErrMethodNotAllow, 405, "方法不被允许"},
      {errors::ErrTooManyRequests, 429, "请求过于频繁"},
      {errors::ErrInternalServer, 500, "服务器发生错误"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.Code, c.code) << c.text;
    EXPECT_EQ(c.err.StatusCode, c.code) << c.text;
    EXPECT_EQ(c.err.Text(), c.text);
  }
}

// The formatted text is checked before ERR is set, because from then on Text() returns the
// underlying error's text instead.
TEST(ResponseError, TextPrefersTheUnderlyingError) {
  auto e = errors::New400Response("用户[{}]无效", "u1");
  EXPECT_EQ(e.Code, 400);
  EXPECT_EQ(e.StatusCode, 400);
  EXPECT_EQ(e.Text(), "用户[u1]无效");
  e.ERR = errors::Error("underlying");
  EXPECT_EQ(e.Text(), "underlying");
}

TEST(Stack, NewAndWithStackKeepTextAndAddFrames) {
  auto e = errors::New("boom");
  EXPECT_EQ(e.message(), "boom");
  EXPECT_TRUE(e.has_stack());
  EXPECT_TRUE(e.Detailed().starts_with("boom\n"));
  // The frames name the functions that led here (exported by the binary).
  EXPECT_NE(e.Detailed().find("testing::"), std::string::npos) << e.Detailed();

  // One demangled function name per line, innermost first, ending at main:
  // no mangled names, raw addresses or the C library's start-up frames.
  auto lines = Lines(errors_test::MakeFailure(1).Detailed());
  // Fatal on purpose, as the fixed indexes below need these lines: the message, two MakeFailure
  // frames and main. The frames between, from the test framework, are not counted.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "boom");
  EXPECT_EQ(lines[1], "errors_test::MakeFailure(int)");
  EXPECT_EQ(lines[2], "errors_test::MakeFailure(int)");
  EXPECT_EQ(lines.back(), "main");
  for (const auto& line : lines) {
    EXPECT_FALSE(line.empty());
    EXPECT_FALSE(line.starts_with("_Z") || line.starts_with("\t")) << line;
    EXPECT_EQ(line.find("+0x"), std::string::npos) << line;
    EXPECT_EQ(line.find("[0x"), std::string::npos) << line;
    EXPECT_EQ(line.find("libc.so"), std::string::npos) << line;
  }

  // An error built directly from text has no frames, so its detailed form is just the message.
  // WithStack adds frames and leaves the message alone.
  errors::Error plain("plain");
  EXPECT_EQ(plain.Detailed(), "plain");
  auto annotated = errors::WithStack(plain);
  EXPECT_EQ(annotated.message(), "plain");
  EXPECT_TRUE(annotated.has_stack());

  EXPECT_EQ(auth::ErrInvalidToken().message(), "无效令牌");
  // The two invalid-token errors differ in text, "无效令牌" here and "令牌失效" in the catalogue, so one
  // can't stand in for the other where the text matters.
  EXPECT_NE(auth::ErrInvalidToken().message(), errors::ErrInvalidToken.Text());
}

TEST(Kind, EachConstructorSetsItsKindAndText) {
  struct Case {
    const char* what;
    errors::Error err;
    errors::Kind kind;
    const char* text;
  } cases[] = {
      {"nil", errors::Nil(), errors::Kind::kNil, "redis: nil"},
      {"not found", errors::NotFound(), errors::Kind::kNotFound, "mongo: no documents in result"},
      {"deadline", errors::DeadlineExceeded(), errors::Kind::kDeadlineExceeded, "context deadline exceeded"},
      // The same texts from anywhere else are no such failure.
      {"nil's text", errors::Error("redis: nil"), errors::Kind::kOther, "redis: nil"},
      {"not found's text", errors::New("mongo: no documents in result"), errors::Kind::kOther,
       "mongo: no documents in result"},
      {"deadline's text", errors::Error("context deadline exceeded"), errors::Kind::kOther,
       "context deadline exceeded"},
      // Wrapped, it is another error.
      {"wrapped", errors::NotFound().Wrap("lookup: mongo: no documents in result"), errors::Kind::kOther,
       "lookup: mongo: no documents in result"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.kind(), c.kind) << c.what;
    EXPECT_EQ(c.err.message(), c.text) << c.what;
    // Each predicate must be true for its own kind and false for the others, so a kOther row
    // expects all three to be false.
    EXPECT_EQ(c.err.IsNil(), c.kind == errors::Kind::kNil) << c.what;
    EXPECT_EQ(c.err.IsNotFound(), c.kind == errors::Kind::kNotFound) << c.what;
    EXPECT_EQ(c.err.IsDeadlineExceeded(), c.kind == errors::Kind::kDeadlineExceeded) << c.what;
  }
}

TEST(Kind, TravelsWithTheErrorThroughResultsAndStacks) {
  auto read = []() -> errors::Result<int> { return errors::Fail(errors::NotFound()); };
  auto passed = [&]() -> errors::Status {
    auto r = read();
    // Passes the error from a Result<int> to a Status with a stack added, the step where the kind
    // could get lost. WithStack must keep it, unlike Wrap, which makes the error kOther.
    if (!r) return std::unexpected(errors::WithStack(r.error()));
    return {};
  };
  errors::Status s = passed();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().IsNotFound());
  EXPECT_TRUE(s.error().has_stack());
  EXPECT_EQ(s.error().message(), "mongo: no documents in result");
}

}  // namespace
