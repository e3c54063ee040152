// Planning one message's transactions: who is in each envelope, what "To",
// "Cc" and "X-Intended-To" say, and what an earlier attempt already
// delivered.
#include "internal/app/bll/delivery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using Batches = std::vector<std::vector<std::string>>;

// The sender is also the only Cc, so it appears in the expected envelopes after the `to` addresses
// and yields the "Cc" line looked for below.
mail::Message Sample(std::vector<std::string> to) {
  mail::Message m;
  m.from = "alarm@example.com";
  m.to = std::move(to);
  m.cc = {m.from};
  m.subject = "s";
  m.html = "<p>b</p>";
  m.message_id = "<1@example.com>";
  return m;
}

TEST(PlanDelivery, EnvelopesHeadersAndWhatWentOutBefore) {
  const std::vector<std::string> five = {"a@x.cn", "b@x.cn", "a@x.cn", "c@x.cn", "d@x.cn"};
  struct Case {
    std::string name;
    bll::MailSettings settings;
    // Addresses an earlier attempt got accepted. They drop out of the batches but stay in the "To"
    // header, so a retry shows the same recipients as the first attempt.
    std::set<std::string> accepted;
    Batches batches;
    std::string to;        // the "To" header line
    bool cc;               // a "Cc" header
    std::string intended;  // the "X-Intended-To" header line, "" for none
  };
  // Starts from default settings and lets the lambda change some, so each case names just the
  // fields it is about.
  auto with = [](auto set) {
    bll::MailSettings s;
    set(s);
    return s;
  };
  const std::vector<Case> cases = {
      {"defaults: one transaction, the sender last and once",
       {},
       {},
       Batches{{"a@x.cn", "b@x.cn", "c@x.cn", "d@x.cn", "alarm@example.com"}},
       "To: a@x.cn, b@x.cn, a@x.cn, c@x.cn, d@x.cn\r\n",
       true,
       ""},
      {"split by two",
       with([](auto& s) { s.max_recipients_per_message = 2; }),
       {},
       Batches{{"a@x.cn", "b@x.cn"}, {"c@x.cn", "d@x.cn"}, {"alarm@example.com"}},
       "To: a@x.cn, b@x.cn, a@x.cn, c@x.cn, d@x.cn\r\n",
       true,
       ""},
      {"a retry sends only what was not accepted",
       with([](auto& s) { s.max_recipients_per_message = 2; }),
       {"a@x.cn", "b@x.cn"},
       Batches{{"c@x.cn", "d@x.cn"}, {"alarm@example.com"}},
       "To: a@x.cn, b@x.cn, a@x.cn, c@x.cn, d@x.cn\r\n",
       true,
       ""},
      {"everything accepted: nothing to send",
       {},
       {"a@x.cn", "b@x.cn", "c@x.cn", "d@x.cn", "alarm@example.com"},
       Batches{},
       "To: a@x.cn, b@x.cn, a@x.cn, c@x.cn, d@x.cn\r\n",
       true,
       ""},
      {"hidden recipients",
       with([](auto& s) { s.hide_recipients = true; }),
       {},
       Batches{{"a@x.cn", "b@x.cn", "c@x.cn", "d@x.cn", "alarm@example.com"}},
       "To: undisclosed-recipients:;\r\n",
       true,
       ""},
      {"redirected: that address alone, the others listed",
       with([](auto& s) {
         // Redirection wins over the other two settings: "To" shows the redirect address instead
         // of the undisclosed group, and a limit of 1 still gives a single batch because only one
         // address is left.
         s.redirect_to = "qa@staging.cn";
         s.hide_recipients = true;
         s.max_recipients_per_message = 1;
       }),
       {},
       Batches{{"qa@staging.cn"}},
       "To: qa@staging.cn\r\n",
       false,
       "X-Intended-To: a@x.cn, b@x.cn, c@x.cn, d@x.cn, alarm@example.com\r\n"},
      {"redirected and accepted before",
       with([](auto& s) { s.redirect_to = "qa@staging.cn"; }),
       {"qa@staging.cn"},
       Batches{},
       "To: qa@staging.cn\r\n",
       false,
       "X-Intended-To: a@x.cn"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = bll::PlanDelivery(Sample(five), c.settings, c.accepted);
    // A plan with nothing left to send is still a success with empty batches, not an error.
    ASSERT_TRUE(plan) << plan.error().message();
    EXPECT_EQ(plan->envelope_from, "alarm@example.com");
    // Compares nested vectors, so the order of the batches and of the addresses within them counts
    // too.
    EXPECT_EQ(plan->batches, c.batches);
    const std::string data = mail::Compose(plan->message);
    EXPECT_THAT(data, HasSubstr(c.to));
    // The leading line break ties the match to the start of a header line, so the sender's address
    // inside "X-Intended-To" cannot pass for a "Cc".
    EXPECT_EQ(data.find("\r\nCc: alarm@example.com\r\n") != std::string::npos, c.cc) << data;
    if (c.intended.empty()) {
      EXPECT_THAT(data, Not(HasSubstr("X-Intended-To")));
    } else {
      // A substring match, which lets the last case give only the beginning of the list.
      EXPECT_THAT(data, HasSubstr(c.intended));
    }
    // The id stays the same in every case, whether recipients are split, already accepted, hidden
    // or redirected.
    EXPECT_THAT(data, HasSubstr("Message-ID: <1@example.com>\r\n"));
  }
}

TEST(PlanDelivery, EveryAddressIsCheckedAlsoWhenRedirected) {
  // The empty string stands for no redirection, so the same bad recipient is tried both ways.
  for (const std::string redirect : {"", "qa@staging.cn"}) {
    bll::MailSettings s;
    s.redirect_to = redirect;
    // The second recipient is empty. Under redirection it would never be in the envelope, yet the
    // whole plan must fail, so a bad address shows up in a redirected setup as well.
    auto plan = bll::PlanDelivery(Sample({"a@x.cn", ""}), s, {});
    ASSERT_FALSE(plan) << redirect;
    EXPECT_THAT(plan.error().message(), HasSubstr("invalid address")) << redirect;
  }
}

}  // namespace
