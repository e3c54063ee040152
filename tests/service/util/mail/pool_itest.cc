// Connections kept between messages (mail::Pool) against a real aiosmtpd
// server with implicit TLS: reuse, what makes a new connection, kept
// connections that died, failures after MAIL FROM, and pipelining.
#include "service/util/mail/pool.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/smtp.h"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testsupport::SmtpOptions;
using testsupport::SmtpServer;

constexpr char kFrom[] = "sender@example.com";

mail::Server Account(const SmtpServer& s) {
  return {.host = "localhost", .port = s.port(), .username = s.options().user, .password = s.options().password};
}

std::string Message(const std::string& subject) { return "Subject: " + subject + "\r\n\r\nbody\r\n"; }

// The pool's events, counted.
struct Events {
  std::atomic<int> opened = 0, reused = 0, replaced = 0;
  mail::PoolOptions Options(bool keep) {
    return {.keep = keep, .observe = [this](mail::ConnectionEvent e) {
              using enum mail::ConnectionEvent;
              ++(e == kOpened ? opened : e == kReused ? reused : replaced);
            }};
  }
};

size_t Count(const std::vector<std::string>& commands, const std::string& command) {
  return static_cast<size_t>(std::ranges::count(commands, command));
}

// How many accepted messages carry each subject.
std::map<std::string, int> Subjects(const SmtpServer& s) {
  std::map<std::string, int> out;
  for (const auto& m : s.Messages()) {
    const size_t at = m.data.find("Subject: ");
    ++out[m.data.substr(at + 9, m.data.find('\r', at) - at - 9)];
  }
  return out;
}

// The server notes QUIT before it answers; the client waits for that
// answer no more than a second.
bool WaitForCommand(const SmtpServer& s, const std::string& command, size_t n) {
  for (int i = 0; i < 100; ++i) {
    if (Count(s.Commands(), command) >= n) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(Pool, KeptConnectionCarriesTheNextMessagesAndQuitsAtClose) {
  SmtpServer server;
  Events events;
  mail::Pool pool(events.Options(true));
  for (const char* subject : {"m1", "m2", "m3"}) {
    auto s = pool.Send(Account(server), kFrom, {"a@example.com"}, Message(subject));
    ASSERT_TRUE(s) << s.error().message();
  }
  EXPECT_EQ(server.WaitForMessages(3, 5s).size(), 3u);
  EXPECT_EQ(Subjects(server), (std::map<std::string, int>{{"m1", 1}, {"m2", 1}, {"m3", 1}}));
  const auto commands = server.Commands();
  EXPECT_EQ(Count(commands, "AUTH PLAIN tls"), 1u);
  EXPECT_EQ(Count(commands, "MAIL tls"), 3u);
  EXPECT_EQ(Count(commands, "QUIT tls"), 0u);
  EXPECT_EQ(events.opened, 1);
  EXPECT_EQ(events.reused, 2);
  EXPECT_EQ(pool.Idle(), 1);

  pool.Close();
  EXPECT_TRUE(WaitForCommand(server, "QUIT tls", 1));
  EXPECT_EQ(pool.Connections(), 0);
}

// Without `keep` (the default setting) each message has a connection of
// its own, closed with QUIT, as mail::Send does.
TEST(Pool, WithoutKeepEachMessageHasItsOwnConnection) {
  SmtpServer server;
  Events events;
  mail::Pool pool(events.Options(false));
  for (const char* subject : {"m1", "m2"})
    ASSERT_TRUE(pool.Send(Account(server), kFrom, {"a@example.com"}, Message(subject)));
  EXPECT_TRUE(WaitForCommand(server, "QUIT tls", 2));
  EXPECT_EQ(Count(server.Commands(), "AUTH PLAIN tls"), 2u);
  EXPECT_EQ(events.opened, 2);
  EXPECT_EQ(events.reused, 0);
  EXPECT_EQ(pool.Idle(), 0);
}

// A connection is shared only by messages whose session would be the same:
// anything that shapes the session changed opens a new one. A changed
// password in particular never rides on a connection logged in with the
// old one.
TEST(Pool, ChangedSettingsUseANewConnection) {
  SmtpServer server;
  SmtpServer other;
  struct Case {
    const char* name;
    mail::Server account;
    mail::Options options;
    std::string error;  // empty: delivered
  } cases[] = {
      {"another password",
       {.host = "localhost", .port = server.port(), .username = kFrom, .password = "not-the-password"},
       {},
       "535"},
      {"another login",
       {.host = "localhost", .port = server.port(), .username = "x@example.com", .password = server.options().password},
       {},
       "535"},
      {"AUTH LOGIN", Account(server), {.auth = mail::AuthMechanism::kLogin}, ""},
      {"another EHLO name", Account(server), {.helo_name = "worker-2.example.test"}, ""},
      {"another host name",
       {.host = "127.0.0.1", .port = server.port(), .username = kFrom, .password = server.options().password},
       {},
       ""},
      {"another port", Account(other), {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Events events;
    mail::Pool pool(events.Options(true));
    ASSERT_TRUE(pool.Send(Account(server), kFrom, {"a@example.com"}, Message("first")));
    auto s = pool.Send(c.account, kFrom, {"a@example.com"}, Message(c.name), {}, c.options);
    if (c.error.empty()) {
      EXPECT_TRUE(s) << s.error().message();
    } else {
      ASSERT_FALSE(s);
      EXPECT_THAT(s.error().message(), HasSubstr(c.error));
    }
    EXPECT_EQ(events.opened, 2);
    EXPECT_EQ(events.reused, 0);
    EXPECT_EQ(pool.Idle(), c.error.empty() ? 2 : 1);
  }
  // Nothing was delivered with the wrong credentials.
  const auto subjects = Subjects(server);
  EXPECT_EQ(subjects.count("another password"), 0u);
  EXPECT_EQ(subjects.count("another login"), 0u);
  EXPECT_EQ(subjects.at("AUTH LOGIN"), 1);
}

// A kept connection that died is found out before the message is
// committed, and the message goes out once on a new connection: the
// server restarted (the connection is closed while idle), or it refuses a
// second message on a connection with 421 and closes it.
TEST(Pool, AKeptConnectionThatDiedIsReplacedAndTheMessageSentOnce) {
  struct Case {
    const char* name;
    SmtpOptions options;
    bool restart;
    int replaced;  // found at MAIL FROM rather than before
  } cases[] = {
      {"the server restarted", {}, true, 0},
      {"421 to MAIL FROM", {.messages_per_connection = 1}, false, 1},
      {"421 to pipelined MAIL FROM", {.pipelining = true, .messages_per_connection = 1}, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SmtpServer server(c.options);
    Events events;
    mail::Pool pool(events.Options(true));
    ASSERT_TRUE(pool.Send(Account(server), kFrom, {"a@example.com"}, Message("m1")));
    if (c.restart) server.Start();
    auto s = pool.Send(Account(server), kFrom, {"a@example.com"}, Message("m2"));
    ASSERT_TRUE(s) << s.error().message();
    server.WaitForMessages(2, 5s);
    std::this_thread::sleep_for(200ms);  // a second copy, if any, would show now
    EXPECT_EQ(Subjects(server), (std::map<std::string, int>{{"m1", 1}, {"m2", 1}}));
    EXPECT_EQ(events.opened, 2);
    EXPECT_EQ(events.replaced, c.replaced);
    EXPECT_EQ(pool.Idle(), 1);
  }
}

// After MAIL FROM was accepted a failure fails the send as without the
// pool: it is never sent again on another connection. A refused recipient
// leaves a connection that RSET brings back; a connection that failed, or
// that accepted DATA after a refused recipient (pipelined), is closed, and
// the message is not ended there, so no one receives it.
TEST(Pool, FailuresAfterMailFromFailTheSend) {
  struct Case {
    const char* name;
    SmtpOptions options;
    std::string error;
    bool kept;
    std::vector<std::string> commands;  // also seen by the server
  } cases[] = {
      {"refused recipient",
       {.refuse = {"bad@example.com"}},
       "550 5.1.1 <bad@example.com>: Recipient address rejected",
       true,
       {"RSET tls"}},
      {"refused recipient, pipelined, DATA answered 354",
       {.pipelining = true, .refuse = {"bad@example.com"}},
       "550 5.1.1 <bad@example.com>: Recipient address rejected",
       false,
       {"MAIL tls pipelined"}},
      {"connection closed at DATA", {.drop_at_data = true}, "connection closed by the server", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SmtpServer server(c.options);
    Events events;
    mail::Pool pool(events.Options(true));
    if (!c.options.drop_at_data) {
      ASSERT_TRUE(pool.Send(Account(server), kFrom, {"a@example.com"}, Message("m1")));
    }
    const auto start = std::chrono::steady_clock::now();
    auto s = pool.Send(Account(server), kFrom, {"a@example.com", "bad@example.com"}, Message("m2"));
    // Inside DATA nothing but the data is read as such: a connection there
    // is closed at once, not reset (RSET would wait out the exchange bound).
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().message(), HasSubstr(c.error));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(Subjects(server).count("m2"), 0u);
    EXPECT_EQ(events.opened, 1);
    EXPECT_EQ(events.replaced, 0);
    EXPECT_EQ(pool.Idle(), c.kept ? 1 : 0);
    for (const std::string& command : c.commands) {
      EXPECT_GE(Count(server.Commands(), command), 1u) << command;
    }
  }
}

// With PIPELINING announced, the commands of a transaction travel together
// and the message arrives as without it.
TEST(Pool, PipelinesWhenTheServerAnnouncesIt) {
  SmtpServer server({.pipelining = true});
  mail::Pool pool({.keep = true});
  for (const char* subject : {"m1", "m2"}) {
    auto s = pool.Send(Account(server), kFrom, {"a@example.com", "b@example.com"}, Message(subject));
    ASSERT_TRUE(s) << s.error().message();
  }
  auto mails = server.WaitForMessages(2, 5s);
  ASSERT_EQ(mails.size(), 2u);
  for (const auto& m : mails) EXPECT_EQ(m.rcpt_tos, (std::vector<std::string>{"a@example.com", "b@example.com"}));
  EXPECT_EQ(Count(server.Commands(), "MAIL tls pipelined"), 2u);
}

// On connections of their own (nothing kept), a transaction is pipelined
// only when asked for and announced by the server. (Pipelined, QUIT is not
// waited for, and aiosmtpd drops a QUIT that arrives with the close: the
// Postfix test counts it instead.)
TEST(Pool, NewConnectionsPipelineOnlyWhenAskedForAndAnnounced) {
  const struct {
    bool asked, announced;
    const char* mail;
  } cases[] = {
      {true, true, "MAIL tls pipelined"},
      {true, false, "MAIL tls"},
      {false, true, "MAIL tls"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "asked " << c.asked << ", announced " << c.announced);
    SmtpServer server({.pipelining = c.announced});
    mail::Pool pool({});
    for (const char* subject : {"m1", "m2"}) {
      auto s = pool.Send(Account(server), kFrom, {"a@example.com", "b@example.com"}, Message(subject), {},
                         {.pipelining = c.asked});
      ASSERT_TRUE(s) << s.error().message();
    }
    auto mails = server.WaitForMessages(2, 5s);
    ASSERT_EQ(mails.size(), 2u);
    for (const auto& m : mails) EXPECT_EQ(m.rcpt_tos, (std::vector<std::string>{"a@example.com", "b@example.com"}));
    EXPECT_EQ(Count(server.Commands(), c.mail), 2u);
    if (!(c.asked && c.announced)) {
      EXPECT_TRUE(WaitForCommand(server, "QUIT tls", 2));
    }
  }
}

// A connection carries at most kMessagesPerConnection messages.
TEST(Pool, AConnectionCarriesAtMostItsShareOfMessages) {
  SmtpServer server;
  Events events;
  mail::Pool pool(events.Options(true));
  for (int i = 0; i <= mail::kMessagesPerConnection; ++i) {
    ASSERT_TRUE(pool.Send(Account(server), kFrom, {"a@example.com"}, Message("m" + std::to_string(i))));
  }
  EXPECT_EQ(events.opened, 2);
  EXPECT_EQ(events.reused, mail::kMessagesPerConnection - 1);
  EXPECT_TRUE(WaitForCommand(server, "QUIT tls", 1));
}

// At the cap, a new connection closes (with QUIT) the idle one unused
// longest to make room; the others stay kept and carry their next message.
TEST(Pool, AtTheCapTheIdleConnectionUnusedLongestMakesRoom) {
  SmtpServer a, b, c;
  Events events;
  mail::PoolOptions options = events.Options(true);
  options.max_connections = 2;
  mail::Pool pool(options);
  for (const SmtpServer* server : {&a, &b, &c}) {
    ASSERT_TRUE(pool.Send(Account(*server), kFrom, {"x@example.com"}, Message("m")));
  }
  EXPECT_TRUE(WaitForCommand(a, "QUIT tls", 1)) << "the connection unused longest was closed";
  EXPECT_EQ(Count(b.Commands(), "QUIT tls"), 0u);
  EXPECT_EQ(pool.Connections(), 2);
  EXPECT_EQ(pool.Idle(), 2);

  // b is still kept; a needs a new connection, and c (now unused longest)
  // makes room for it.
  ASSERT_TRUE(pool.Send(Account(b), kFrom, {"x@example.com"}, Message("m")));
  ASSERT_TRUE(pool.Send(Account(a), kFrom, {"x@example.com"}, Message("m")));
  EXPECT_TRUE(WaitForCommand(c, "QUIT tls", 1));
  EXPECT_EQ(events.opened, 4);
  EXPECT_EQ(events.reused, 1);
  EXPECT_EQ(pool.Connections(), 2);
  EXPECT_EQ(Count(a.Commands(), "AUTH PLAIN tls"), 2u);
  EXPECT_EQ(Count(b.Commands(), "AUTH PLAIN tls"), 1u);
}

// A kept connection idle for the idle limit is closed with QUIT by the
// pool's own thread, with no message to prompt it; the next message opens a
// new one.
TEST(Pool, AConnectionIdleForTheLimitIsClosed) {
  SmtpServer server;
  Events events;
  mail::PoolOptions options = events.Options(true);
  options.idle_limit = 300ms;
  mail::Pool pool(options);
  ASSERT_TRUE(pool.Send(Account(server), kFrom, {"x@example.com"}, Message("m1")));
  EXPECT_EQ(pool.Idle(), 1);
  EXPECT_TRUE(WaitForCommand(server, "QUIT tls", 1));
  EXPECT_EQ(pool.Idle(), 0);
  EXPECT_EQ(pool.Connections(), 0);
  ASSERT_TRUE(pool.Send(Account(server), kFrom, {"x@example.com"}, Message("m2")));
  EXPECT_EQ(events.opened, 2);
  EXPECT_EQ(events.reused, 0);
}

}  // namespace
