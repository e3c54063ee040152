/*
 * Writes a Dovecot configuration into a scratch directory, starts the server on it and returns
 * from the constructor only once the TLS port answers. The introspection settings are written
 * once, while the main configuration is written anew for each attempt because it carries the port.
 * Whether an attempt worked is judged from the log together with a connection to the port, and the
 * constructor throws when it gives up.
 */
#include "tests/support/dovecot.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "tests/support/smtp.h"

namespace testsupport {
namespace {
constexpr const char* kDovecot = "/usr/sbin/dovecot";
}  // namespace

// The constructor asks this first and throws the text it gets, so a caller that would rather skip
// has to ask before constructing.
std::optional<std::string> DovecotUnavailable() {
  if (::geteuid() != 0) return "Dovecot needs root to start";
  if (!std::filesystem::exists(kDovecot) || !std::filesystem::exists("/usr/lib/dovecot/submission")) {
    return "dovecot-core and dovecot-submissiond are not installed; run ./scripts/setup";
  }
  return std::nullopt;
}

Dovecot::Dovecot(DovecotOptions options) : options_(std::move(options)), port_(FreePort()) {
  if (auto why = DovecotUnavailable()) throw std::runtime_error(*why);
  const std::string dir = dir_.path().string();
  // Its unprivileged processes look into the directory.
  ::chmod(dir.c_str(), 0755);
  for (const char* sub : {"run", "state", "home"}) std::filesystem::create_directories(dir_.path() / sub);
  auto cert = SharedTestCA().Issue("dovecot", "DNS:localhost,IP:127.0.0.1");
  // The submission process (user dovecot) reads the CA when it relays.
  auto ca = dir_.Write("ca.pem", ReadFile(SharedTestCA().ca_file()));
  ::chmod(ca.c_str(), 0644);
  dir_.Write("oauth2.conf.ext", fmt::format("introspection_url = {}\n"
                                            "introspection_mode = post\n"
                                            "force_introspection = yes\n"
                                            "active_attribute = active\n"
                                            "active_value = true\n"
                                            "username_attribute = {}\n"
                                            "scope = {}\n",
                                            options_.introspection_url, options_.username_attribute, options_.scope));
  // A port may be taken between FreePort and Dovecot's bind (other tests
  // start servers beside this one): try again with others a few times.
  for (int attempt = 1;; ++attempt) {
    // Doubled braces come out of fmt as single ones. Port 0 switches off the plain submission
    // listener, which leaves only the implicit-TLS one on `port_`.
    dir_.Write("dovecot.conf", fmt::format(R"(base_dir = {0}/run
state_dir = {0}/state
log_path = {0}/dovecot.log
protocols = submission
listen = 127.0.0.1
ssl = required
ssl_cert = <{1}
ssl_key = <{2}
ssl_client_ca_file = {3}
auth_mechanisms = xoauth2 oauthbearer
auth_verbose = yes
hostname = localhost
first_valid_uid = 1
mail_location = maildir:{0}/home/%u/Maildir
submission_relay_host = 127.0.0.1
submission_relay_port = {4}
submission_relay_ssl = smtps
submission_relay_ssl_verify = yes
submission_relay_user = {5}
submission_relay_password = {6}
service submission-login {{
  inet_listener submission {{
    port = 0
  }}
  inet_listener submissions {{
    address = 127.0.0.1
    port = {7}
    ssl = yes
  }}
}}
service anvil {{
  chroot =
}}
passdb {{
  driver = oauth2
  mechanisms = xoauth2 oauthbearer
  args = {0}/oauth2.conf.ext
}}
userdb {{
  driver = static
  args = uid=dovecot gid=dovecot home={0}/home/%u
}}
)",
                                           dir, cert.cert.string(), cert.key.string(), ca.string(), options_.relay_port,
                                           options_.relay_user, options_.relay_password, port_));
    // -F keeps the master in the foreground, so `server_` stays the process to watch and to kill.
    server_ = std::make_unique<Process>(std::vector<std::string>{kDovecot, "-F", "-c", dir + "/dovecot.conf"});
    // Up, and ours: the master says it started once its listeners are
    // bound; a port that answers while it could not bind it is another
    // server's.
    std::string log;
    bool started = false, taken = false;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         !started && !taken && server_->Running() && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      log = Log() + server_->Stderr();
      started = log.find("starting up") != std::string::npos;
      taken = log.find("Address already in use") != std::string::npos;
    }
    if (started && WaitForPort(port_, std::chrono::seconds(10))) return;
    // Read again because the process may have written its reason after the last poll; `taken` has
    // to rest on the final text.
    log = Log() + server_->Stderr();
    taken = log.find("Address already in use") != std::string::npos;
    KillAndWait(*server_);
    // Only a taken port earns another try: attempts 1 and 2 then go on with a new port and attempt
    // 3 throws. Any other failure throws at once, with the log in the message.
    if (attempt == 3 || !taken) throw std::runtime_error("Dovecot did not come up: " + log);
    // The old log still says "Address already in use"; left in place, it would end the next
    // attempt's wait at its first poll.
    std::filesystem::remove(dir_.path() / "dovecot.log");
    port_ = FreePort();
  }
}

// The kill runs before the members are destroyed, so the server is gone by the time its scratch
// directory goes.
Dovecot::~Dovecot() {
  if (server_) KillAndWait(*server_);
}

std::string Dovecot::Log() const { return ReadFile(dir_.path() / "dovecot.log"); }

}  // namespace testsupport
