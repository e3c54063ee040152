#include <fmt/format.h>

#include "internal/app/config/config.h"
#include "internal/app/steps.h"
#include "service/util/formatx/quote.h"

namespace app {

errors::Result<bll::MailSettings> InitSmtp() {
  const config::Smtp& c = config::C().Smtp;
  bll::MailSettings settings;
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
  return settings;
}

}  // namespace app
