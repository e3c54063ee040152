/*
 * Turns the smtp configuration section into the settings the email job sends with, stopping at the
 * first bad value with an error that names its key. Texts go through the mail helpers, numbers are
 * range-checked here, and plain switches are copied unchanged. The mailboxes' OAuth clients come
 * last, so they are set up only once everything else has passed.
 */
#include <fmt/format.h>

#include "internal/app/config/config.h"
#include "internal/app/config/keys.h"
#include "internal/app/steps.h"
#include "service/util/formatx/quote.h"
#include "service/util/mail/address.h"

namespace app {

using config::kMostConnections;
using config::kMostPerSecond;

errors::Result<bll::MailSettings> InitSmtp() {
  const config::Smtp& c = config::C().Smtp;
  bll::MailSettings settings;
  // 1 and 65535 pass, 0 and 65536 fail. An empty list skips the loop and is stored as it is.
  for (int64_t port : c.StartTLSPorts) {
    if (port < 1 || port > 65535) return errors::Failf("smtp.startTLSPorts: {} is not a port", port);
  }
  settings.smtp.starttls_ports = c.StartTLSPorts;
  // An empty text stands for the default, as a missing key does.
  if (!c.AuthMechanism.empty()) {
    auto auth = mail::ParseAuthMechanism(c.AuthMechanism);
    if (!auth) {
      return errors::Failf("smtp.authMechanism {}: {}", formatx::Quote(c.AuthMechanism), auth.error().message());
    }
    settings.smtp.auth = *auth;
  }
  if (!c.HeloName.empty()) {
    if (auto s = mail::CheckHeloName(c.HeloName); !s) {
      return errors::Failf("smtp.heloName {}: {}", formatx::Quote(c.HeloName), s.error().message());
    }
    settings.smtp.helo_name = c.HeloName;
  }
  if (!c.TransferEncoding.empty()) {
    auto encoding = mail::ParseTransferEncoding(c.TransferEncoding);
    if (!encoding) {
      return errors::Failf("smtp.transferEncoding {}: {}", formatx::Quote(c.TransferEncoding),
                           encoding.error().message());
    }
    settings.encoding = *encoding;
  }
  settings.reuse_connections = c.ReuseConnections;
  // Zero is refused here, unlike in the two limits below, where it means no limit. The check must
  // precede the cast to int, which could otherwise change an oversized number.
  if (c.MaxConnections < 1 || c.MaxConnections > kMostConnections) {
    return errors::Failf("smtp.maxConnections: {} is not a number of connections between 1 and {}", c.MaxConnections,
                         kMostConnections);
  }
  settings.max_connections = static_cast<int>(c.MaxConnections);
  settings.smtp.pipelining = c.Pipelining;
  settings.text_from_html = c.TextFromHtml;
  settings.auto_submitted = c.AutoSubmitted;
  settings.return_message_ids = c.ReturnMessageIds;
  settings.hide_recipients = c.HideRecipients;
  if (c.MaxRecipientsPerMessage < 0) {
    return errors::Failf("smtp.maxRecipientsPerMessage: {} is not a number of recipients (0: no limit)",
                         c.MaxRecipientsPerMessage);
  }
  settings.max_recipients_per_message = c.MaxRecipientsPerMessage;
  if (c.MaxPerSecond < 0 || c.MaxPerSecond > kMostPerSecond) {
    return errors::Failf("smtp.maxPerSecond: {} is not a rate between 0 (no limit) and {}", c.MaxPerSecond,
                         kMostPerSecond);
  }
  settings.max_per_second = c.MaxPerSecond;
  if (!c.RedirectTo.empty()) {
    // A bare address: it stands alone in the envelope and in "To".
    auto address = mail::ParseAddress(c.RedirectTo);
    if (!address) return errors::Failf("smtp.redirectTo: {}", address.error().message());
    // Parsing alone is not enough: a text such as "Ops <local@domain>" carries a display name, and
    // the comparison refuses whatever else differs from the parsed address.
    if (!address->name.empty() || address->addr != c.RedirectTo) {
      return errors::Failf("smtp.redirectTo {}: not a bare address (local@domain)", formatx::Quote(c.RedirectTo));
    }
    settings.redirect_to = address->addr;
  }
  auto oauth = InitMailboxOAuth();
  // Passed on without a prefix, because these errors already name their entry.
  if (!oauth) return std::unexpected(oauth.error());
  settings.oauth = std::move(*oauth);
  return settings;
}

}  // namespace app
