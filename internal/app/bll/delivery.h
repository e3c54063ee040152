// Delivering one job's message: the last step of the email handler.
//
// A job's sent record was read when it began, and a job whose message
// went out before never gets here (guard.h). `Deliver`:
//   1. plans the transactions: every address is checked as always (an
//      invalid one fails the send after AUTH, before any envelope); with
//      smtp.redirectTo the message goes to that address alone (envelope and
//      To, no Cc) and lists the addresses it was meant for in
//      X-Intended-To; with smtp.hideRecipients "To" reads
//      "undisclosed-recipients:;"; the envelope recipients not yet
//      accepted by an earlier attempt are split into transactions of
//      smtp.maxRecipientsPerMessage (0: one), each a whole message, the
//      later ones with Message-IDs of their own;
//   2. with smtp.maxPerSecond, reserves the job's turns (rate.h) and waits
//      for the first, holding no connection; a job whose last turn would
//      leave less than the bound of a transaction (SendBound) before its
//      activation deadline reserves none and fails, asking the engine to
//      wait at least as long as it would have waited (at most kMaxRateWait)
//      before offering it again. A job that may move its deadline
//      (extend.h) reserves turns up to as far as it could move it, and
//      where they end too late asks the engine for the wait and the send's
//      bound before it waits: refused, it fails as above;
//   3. takes one logged-in session (pool.h) and sends the transactions on
//      it in turn, each only past the commit point (guard.h), and records
//      each one the server accepted (a record that cannot be written is
//      logged and the job goes on);
//   4. once all are accepted, tells the job's answer (answer.h), which from
//      then on never fails the job.
// A transaction that fails fails the job as before; a retry sends only the
// transactions not yet accepted.
//
// Everything here belongs to the job's thread; the services are shared.
#pragma once

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "internal/app/bll/guard.h"
#include "internal/app/bll/services.h"
#include "service/errors/error.h"
#include "service/util/mail/message.h"

namespace bll {

// The longest wait for a turn of a job that carries no deadline. A job
// with one waits at most until its last turn leaves the whole bound of a
// transaction (mail::TransferBound) before that deadline.
inline constexpr std::chrono::seconds kTurnWaitWithoutDeadline{30};

// The longest one message's send can take once its turn has come: the
// SMTP connect and exchange bounds, and with kept connections the wait for
// a dead one to show.
std::chrono::milliseconds SendBound(const EmailServices& services);

// The transactions of one message.
struct DeliveryPlan {
  mail::Message message;  // what every transaction carries, moved in: never a second copy
  std::string envelope_from;
  std::vector<std::vector<std::string>> batches;  // envelope recipients, one list per transaction
};

// Step 1. Error: the first invalid address, as the SMTP client words it.
errors::Result<DeliveryPlan> PlanDelivery(mail::Message message, const MailSettings& settings,
                                          const std::set<std::string>& accepted);

// Steps 1 to 4 for `message` on `server`, for the job of `delivery` (null
// outside a job: no record, no deadline); the error without the handler's
// prefix. The message is taken, not copied: with attachments it may be
// megabytes.
errors::Status Deliver(const EmailServices& services, JobDelivery* delivery, const mail::Server& server,
                       mail::Message message);

}  // namespace bll
