// The token endpoint over TLS: its certificate is verified against the trust
// store (SSL_CERT_FILE, which the test CA sets), with its name checked.
#include <httplib.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "service/util/oauth/grant.h"
#include "tests/support/process.h"
#include "tests/support/smtp.h"

namespace {

// An HTTPS token endpoint with a certificate for `san`, answering every
// POST with a token.
class Endpoint {
 public:
  explicit Endpoint(const std::string& san) {
    auto cert = testsupport::SharedTestCA().Issue("token-endpoint", san);
    server_ = std::make_unique<httplib::SSLServer>(cert.cert.c_str(), cert.key.c_str());
    server_->Post("/token", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"access_token":"tls-token","token_type":"Bearer","expires_in":60})", "application/json");
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~Endpoint() {
    server_->stop();
    thread_.join();
  }
  std::string url(const std::string& host) const { return "https://" + host + ":" + std::to_string(port_) + "/token"; }

 private:
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
};

TEST(TokenEndpointTls, TheCertificateAndItsNameAreChecked) {
  testsupport::SharedTestCA();  // trusted through SSL_CERT_FILE
  Endpoint good("DNS:localhost,IP:127.0.0.1");
  Endpoint other("DNS:other.example");
  oauth::Credentials c{.client_id = "app", .client_secret = "tls-secret-1"};
  c.token_url = good.url("localhost");
  auto ok = oauth::Exchange(c);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->access_token, "tls-token");

  c.token_url = other.url("localhost");
  auto wrong_name = oauth::Exchange(c);
  ASSERT_FALSE(wrong_name);
  EXPECT_NE(wrong_name.error().message().find("token endpoint " + c.token_url + ": "), std::string::npos)
      << wrong_name.error().message();
  EXPECT_EQ(wrong_name.error().message().find("tls-secret-1"), std::string::npos);
}

}  // namespace
