#include "internal/app/bll/delivery.h"

#include <optional>
#include <thread>

#include <fmt/format.h>

#include "internal/app/bll/rate.h"
#include "service/logger/logger.h"
#include "service/metrics/metrics.h"
#include "service/trace/span.h"

namespace bll {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Each Redis call of the delivery (the record, the turns): the job's own
// context may be spent by a wait for a turn.
constexpr std::chrono::seconds kRedisWait{10};

// Made anew for each call, so that a slow call takes no time from the next.
ctx::Context RedisContext() { return ctx::Context::WithTimeout(kRedisWait); }

// Step 2: the moments of the job's turns, after waiting for the first.
errors::Result<std::vector<SteadyClock::time_point>> WaitForTurns(const EmailServices& services, JobDelivery* job,
                                                                  const mail::Server& server, size_t count) {
  const int64_t rate = services.Mail.max_per_second;
  const auto now = std::chrono::system_clock::now();
  // The last turn must leave the whole bound of its transaction before the
  // job's deadline, as the commit point will ask (guard.h). A job that may
  // move its deadline may wait as far as it could move it.
  const auto bound = SendBound(services);
  const bool movable = job && job->deadline && job->extend;
  std::chrono::microseconds longest = kTurnWaitWithoutDeadline;
  if (job && job->deadline) {
    const auto reach = movable ? std::max(*job->deadline, now + job->extend_most) : *job->deadline;
    longest = std::chrono::duration_cast<std::chrono::microseconds>(reach - now - bound);
  }
  auto turns = ReserveTurns(*services.Redis, RedisContext(), RateKey(server.host, server.port, server.username), rate,
                            static_cast<int64_t>(count), longest);
  if (!turns) return errors::Failf("smtp.maxPerSecond: no sending turn from redis: {}", turns.error().message());
  // What the job would need, never more than a reservation can give.
  const auto needed =
      std::min<std::chrono::microseconds>(turns->wait + turns->spacing * static_cast<int64_t>(count - 1), kMaxRateWait);
  const auto refused = [&](const std::string& why) {
    if (job && job->answer) job->answer->AtLeast(std::chrono::ceil<std::chrono::milliseconds>(needed));
    return errors::Failf(
        "smtp.maxPerSecond: {} messages a second for {}:{} leave this job no turn before its activation deadline; "
        "its turns would begin in {:.1f} s{}",
        rate, server.host, server.port, std::chrono::duration<double>(turns->wait).count(), why);
  };
  if (!turns->granted) return refused("");
  // Turns past the deadline: the engine is asked first, and only then waited for.
  if (movable) {
    const auto send_ends = std::chrono::ceil<std::chrono::milliseconds>(needed) + bound;
    if (std::chrono::system_clock::now() + send_ends > *job->deadline) {
      auto later = job->extend(send_ends);
      if (!later) return refused(fmt::format("; its deadline could not be moved: {}", later.error().message()));
      job->deadline = *later;
    }
  }
  std::vector<SteadyClock::time_point> at;
  const auto first = SteadyClock::now() + turns->wait;
  for (size_t i = 0; i < count; ++i) at.push_back(first + turns->spacing * static_cast<int64_t>(i));
  std::this_thread::sleep_until(at.front());
  return at;
}

// Step 3: one session, the transactions in turn. `accepted` is called
// for each one the server took, with its Message-ID and recipients.
template <class OnAccepted>
errors::Status Transmit(const EmailServices& services, JobDelivery* job, const mail::Server& server,
                        errors::Result<DeliveryPlan>& plan, const std::vector<SteadyClock::time_point>& turns,
                        OnAccepted accepted) {
  // The first message is written before a session is taken, and the session
  // goes back before the last record is written: neither holds a connection
  // that another job could be using.
  std::string data;
  if (plan && !plan->batches.empty()) data = mail::Compose(plan->message);
  // The process's sessions (pool.h), or one of this job's own.
  std::optional<mail::Pool> own;
  mail::Pool& pool = services.Connections ? *services.Connections : own.emplace(mail::PoolOptions{});
  // With an access token: one that the server refuses is dropped, and the
  // login made once more with a new one, on a new connection.
  static oauth::Source process_tokens;
  oauth::Source& tokens = services.Tokens ? *services.Tokens : process_tokens;
  mail::Server login = server;
  std::optional<oauth::Credentials> client;
  if (auto s = PrepareLogin(login, services.Mail.smtp.auth, services.Mail.oauth, tokens, client); !s) return s;
  trace::Span session = trace::Start("smtp session", trace::Kind::kClient);
  session.SetAttribute("server.address", server.host);
  session.SetAttribute("server.port", int64_t{server.port});
  auto lease = pool.Take(login, services.Smtp, services.Mail.smtp);
  if (!lease && client && lease.error().IsTokenRefused()) {
    tokens.Drop(*client, login.token);
    login = server;
    if (auto s = PrepareLogin(login, services.Mail.smtp.auth, services.Mail.oauth, tokens, client); !s) {
      session.SetError(s.error().message());
      return s;
    }
    lease = pool.Take(login, services.Smtp, services.Mail.smtp);
  }
  if (!lease) {
    session.SetError(lease.error().message());
    return std::unexpected(lease.error());
  }
  session.End();
  // An address error is the lease's to report, after AUTH.
  if (!plan) return lease->Transfer(std::unexpected(plan.error()), {});
  mail::Message& m = plan->message;
  const size_t count = plan->batches.size();
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) {
      auto id = mail::NewMessageId(m.from);
      if (!id) return std::unexpected(id.error());
      m.message_id = std::move(*id);
      data = mail::Compose(m);
      if (i < turns.size()) std::this_thread::sleep_until(turns[i]);
    }
    // The turns of the later transactions; without a rate, at once.
    std::vector<SteadyClock::time_point> later;
    for (size_t k = i + 1; k < count; ++k) later.push_back(k < turns.size() ? turns[k] : SteadyClock::now());
    if (auto s = CommitPoint(job, lease->EndsBy(later)); !s) return s;
    const mail::Envelope envelope{.from = plan->envelope_from, .recipients = plan->batches[i]};
    trace::Span transaction = trace::Start("smtp", trace::Kind::kClient);
    transaction.SetAttribute("server.address", server.host);
    transaction.SetAttribute("server.port", int64_t{server.port});
    transaction.SetAttribute("recipients", static_cast<int64_t>(envelope.recipients.size()));
    transaction.SetAttribute("message_id", m.message_id);
    if (auto s = lease->Transfer(envelope, data); !s) {
      transaction.SetError(s.error().message());
      return s;
    }
    if (i + 1 == count) lease->Release();
    accepted(m.message_id, plan->batches[i], i + 1 == count);
  }
  return {};
}

}  // namespace

std::chrono::milliseconds SendBound(const EmailServices& services) {
  // A kept connection may first have to show that it died.
  const bool keep = services.Connections ? services.Connections->keeps() : services.Mail.reuse_connections;
  return mail::TransferBound(services.Smtp, keep);
}

errors::Result<DeliveryPlan> PlanDelivery(mail::Message message, const MailSettings& settings,
                                          const std::set<std::string>& accepted) {
  std::vector<std::string> all = message.to;
  all.insert(all.end(), message.cc.begin(), message.cc.end());
  auto envelope = mail::MakeEnvelope(message.from, all);
  if (!envelope) return std::unexpected(envelope.error());

  DeliveryPlan plan{.message = std::move(message), .envelope_from = std::move(envelope->from), .batches = {}};
  std::vector<std::string> recipients = std::move(envelope->recipients);
  if (!settings.redirect_to.empty()) {
    plan.message.to = {settings.redirect_to};
    plan.message.cc.clear();
    plan.message.intended_to = std::move(recipients);
    if (!accepted.contains(settings.redirect_to)) plan.batches.push_back({settings.redirect_to});
    return plan;
  }
  plan.message.undisclosed = settings.hide_recipients;
  std::erase_if(recipients, [&](const std::string& r) { return accepted.contains(r); });
  const size_t per = settings.max_recipients_per_message > 0 ? static_cast<size_t>(settings.max_recipients_per_message)
                                                             : std::max<size_t>(recipients.size(), 1);
  for (size_t i = 0; i < recipients.size(); i += per) {
    plan.batches.emplace_back(recipients.begin() + static_cast<std::ptrdiff_t>(i),
                              recipients.begin() + static_cast<std::ptrdiff_t>(std::min(i + per, recipients.size())));
  }
  return plan;
}

errors::Status Deliver(const EmailServices& services, JobDelivery* job, const mail::Server& server,
                       mail::Message message) {
  redisdb::Client* redis = services.Redis;
  const bool recording = job != nullptr && redis != nullptr;

  // What an earlier attempt delivered.
  SentRecord before;
  if (recording) {
    if (!job->sent) {
      auto again = ReadSent(*redis, RedisContext(), job->record_key);
      if (!again)
        return errors::Failf("the sent record of job {} cannot be read: {}", job->job_key, again.error().message());
      job->sent = std::move(*again);
    }
    before = *job->sent;
  }

  // 1. The transactions; an address error waits until after AUTH.
  auto plan = PlanDelivery(std::move(message), services.Mail, before.recipients);
  if (plan && plan->batches.empty()) {
    if (job) LogAlreadySent(*job, before);
    if (job && job->answer) job->answer->Delivered(before.Ids());
    return {};
  }

  // 2. The turns.
  std::vector<SteadyClock::time_point> turns;
  if (services.Mail.max_per_second > 0 && redis != nullptr) {
    auto at = WaitForTurns(services, job, server, plan ? plan->batches.size() : 1);
    if (!at) return std::unexpected(at.error());
    turns = std::move(*at);
  }

  // 3. The exchange with the server, timed for email_smtp_*.
  std::vector<std::string> ids = before.message_ids;
  const metrics::Stopwatch watch;
  const errors::Status sent =
      Transmit(services, job, server, plan, turns,
               [&](const std::string& id, const std::vector<std::string>& recipients, bool last) {
                 ids.push_back(id);
                 if (!recording) return;
                 const std::string done = last ? fmt::format("{}", fmt::join(ids, " ")) : "";
                 if (auto s = WriteSent(*redis, RedisContext(), job->record_key, id, recipients, done); !s) {
                   logger::Errorf("流程 [{}] 任务 {} 的邮件 {} 已发送, 发送记录写入失败: {}", job->process,
                                  job->job_key, id, s.error().message());
                 }
               });
  metrics::SmtpExchange(sent.has_value(), watch.Seconds());
  if (!sent) return sent;

  // 4. Delivered: the job is never failed from here on.
  if (job && job->answer) job->answer->Delivered(fmt::format("{}", fmt::join(ids, " ")));
  return {};
}

}  // namespace bll
