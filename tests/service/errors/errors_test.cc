#include <gtest/gtest.h>

#include "service/errors/error.h"
#include "service/errors/response.h"
#include "service/pkg/auth/auth.h"

namespace {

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

  errors::Error plain("plain");
  EXPECT_EQ(plain.Detailed(), "plain");
  auto annotated = errors::WithStack(plain);
  EXPECT_EQ(annotated.message(), "plain");
  EXPECT_TRUE(annotated.has_stack());

  EXPECT_EQ(auth::ErrInvalidToken().message(), "无效令牌");
  EXPECT_NE(auth::ErrInvalidToken().message(), errors::ErrInvalidToken.Text());
}

}  // namespace
