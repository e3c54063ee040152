// CPU of one email on the sending side: compose the message and send it over
// a fresh implicit-TLS connection (handshake, EHLO, AUTH PLAIN, envelope,
// DATA, QUIT) to aiosmtpd on loopback. The "CPU" column is this process's
// CPU time per email (the server runs in its own process and is not
// counted); a TLS handshake with the shared client context is most of it.
#include <benchmark/benchmark.h>

#include "service/util/mail/message.h"
#include "service/util/mail/send.h"
#include "service/util/mail/smtp.h"
#include "tests/support/smtp.h"

namespace {

void BM_SendOneEmail(benchmark::State& state) {
  // Destroyed when the program exits, which stops the server's process.
  static testsupport::SmtpServer smtp;
  testsupport::SmtpServer* server = &smtp;
  const mail::Server account{.host = "localhost",
                             .port = server->port(),
                             .username = server->options().user,
                             .password = server->options().password};
  mail::Message m;
  m.from = server->options().user;
  m.to = {"a@example.com", "b@example.com"};
  m.cc = {m.from};
  m.subject = "设备温度报警";
  m.html = "<p>设备 <b>泵-3</b> 温度 85℃，超过上限 80℃。</p>";
  const std::vector<std::string> rcpt = {"a@example.com", "b@example.com", m.from};
  for (auto _ : state) {
    m.date = std::chrono::system_clock::now();
    auto s = mail::Send(account, m.from, rcpt, mail::Compose(m));
    if (!s) {
      state.SkipWithError(s.error().message().c_str());
      break;
    }
  }
}
BENCHMARK(BM_SendOneEmail)->Unit(benchmark::kMillisecond)->Iterations(300);

}  // namespace
