/*
 * Builds a complete Postfix configuration in a scratch directory, starts the server with the
 * postfix command and judges its progress from files, not over the network: /proc shows the
 * listening sockets and the master's end, the Maildirs show the messages. The constructor does the
 * work needed once (directories, certificate, mailbox table, account), then calls Launch in a loop
 * that rewrites master.cf with new ports when a bind clashed. Launch records the master's pid, and
 * Stop acts on that pid, so Launch has to come first. Both commands go through InNamespace, so the
 * server is stopped in the network namespace it was started in.
 */
#include "tests/support/postfix.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "tests/support/smtp.h"

namespace testsupport {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kPostfix = "/usr/sbin/postfix";
constexpr const char* kSaslpasswd = "/usr/sbin/saslpasswd2";

std::pair<std::string, std::string> Split(const std::string& address) {
  size_t at = address.rfind('@');
  if (at == std::string::npos) throw std::runtime_error("postfix: not an address: " + address);
  return {address.substr(0, at), address.substr(at + 1)};
}

// `argv` run in the network namespace `netns` (empty: this one).
std::vector<std::string> InNamespace(const std::string& netns, std::vector<std::string> argv) {
  if (netns.empty()) return argv;
  // The command becomes the tail: "postfix -c DIR start" turns into "ip netns exec NAME postfix -c
  // DIR start".
  argv.insert(argv.begin(), {"/usr/sbin/ip", "netns", "exec", netns});
  return argv;
}

void Run(std::vector<std::string> argv, const std::string& what) {
  Process p(std::move(argv));
  auto status = p.Wait(60s);
  // On a timeout `status` is empty, which also compares unequal to 0, so a command that hangs
  // counts as failed.
  if (status != 0) throw std::runtime_error(fmt::format("postfix: {} failed: {}{}", what, p.Stdout(), p.Stderr()));
}

// True once address:port is in the LISTEN state in the network namespace
// of process `pid` (read from the kernel's table, so nothing connects to
// the server to find out).
bool Listening(int pid, const std::string& address, int port) {
  // The table is the one of the process's own network namespace. If the process is gone the file
  // does not open, no line is read and the answer is false.
  std::ifstream in(fmt::format("/proc/{}/net/tcp", pid));
  in_addr a{};
  if (::inet_pton(AF_INET, address.c_str(), &a) != 1)
    throw std::runtime_error("postfix: not an IPv4 address: " + address);
  const std::string local = fmt::format("{:08X}:{:04X}", a.s_addr, port);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local_address, remote_address, state;
    fields >> slot >> local_address >> remote_address >> state;
    // 0A is LISTEN. An accepted connection has the same local address and port as its listener, so
    // the state has to be compared too.
    if (local_address == local && state == "0A") return true;
  }
  return false;
}

// The /24 network of an IPv4 address ("10.1.2.0/24" of "10.1.2.3"): the
// clients that may relay besides loopback, for a server away from it.
std::string Subnet24(const std::string& address) { return address.substr(0, address.rfind('.')) + ".0/24"; }

// The master process has ended (or is only waiting to be reaped).
bool Ended(int pid) {
  // The line reads like "123 (master) S 1 ...". The name may itself hold spaces or parentheses, so
  // the search is for the last ')', and the state letter stands two characters after it. A file
  // that cannot be read means the process is gone; 'Z' is a zombie.
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat;
  if (!std::getline(in, stat)) return true;
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

// The daemons of master.cf. Two listeners on `address` only; chroot off
// everywhere (the scratch directory holds nothing a daemon would need from
// a jail).
std::string MasterCf(const std::string& address, int smtps, int submission) {
  // An indented line continues the entry above it, so each -o option applies to that one listener:
  // TLS from the first byte on the smtps port, STARTTLS demanded on the submission port, where
  // main.cf alone would say "may". The chroot column is the third after the type, "n" in each row.
  return fmt::format(R"({0}:{1} inet n - n - - smtpd
  -o smtpd_tls_wrappermode=yes
{0}:{2} inet n - n - - smtpd
  -o smtpd_tls_security_level=encrypt
pickup     unix  n - n 60    1 pickup
cleanup    unix  n - n -     0 cleanup
qmgr       unix  n - n 300   1 qmgr
tlsmgr     unix  - - n 1000? 1 tlsmgr
rewrite    unix  - - n -     - trivial-rewrite
bounce     unix  - - n -     0 bounce
defer      unix  - - n -     0 bounce
trace      unix  - - n -     0 bounce
verify     unix  - - n -     1 verify
flush      unix  n - n 1000? 0 flush
proxymap   unix  - - n -     - proxymap
proxywrite unix  - - n -     1 proxymap
smtp       unix  - - n -     - smtp
relay      unix  - - n -     - smtp
showq      unix  n - n -     - showq
error      unix  - - n -     - error
retry      unix  - - n -     - error
discard    unix  - - n -     - discard
local      unix  - n n -     - local
virtual    unix  - n n -     - virtual
lmtp       unix  - - n -     - lmtp
anvil      unix  - - n -     1 anvil
scache     unix  - - n -     1 scache
postlog    unix-dgram n - n - 1 postlogd
)",
                     address, smtps, submission);
}

}  // namespace

std::optional<std::string> PostfixUnavailable() {
  if (::geteuid() != 0) return "Postfix starts only as root";
  for (const char* program : {kPostfix, kSaslpasswd}) {
    if (!fs::exists(program)) return fmt::format("{} is missing (scripts/setup installs it)", program);
  }
  return std::nullopt;
}

Postfix::Postfix(PostfixOptions options)
    : options_(std::move(options)), submission_port_(FreePort()), smtps_port_(FreePort()) {
  // Checked before anything is set up, so the message gives the cause and not a later symptom such
  // as a failed chown.
  if (auto why = PostfixUnavailable()) throw std::runtime_error("postfix: " + *why);
  const fs::path root = dir_.path();
  const std::string dir = root.string();
  // getpwnam's record is overwritten by the next call: keep the numbers.
  auto ids = [](const char* name) {
    const struct passwd* pw = ::getpwnam(name);
    if (pw == nullptr) throw std::runtime_error(fmt::format("postfix: no user {}", name));
    return std::pair<uid_t, gid_t>(pw->pw_uid, pw->pw_gid);
  };
  const auto [postfix_uid, postfix_gid] = ids("postfix");
  const auto [nobody_uid, nobody_gid] = ids("nobody");

  // smtpd runs as postfix and delivery as nobody: both must reach in.
  for (const char* sub : {"etc", "etc/sasl", "queue", "data", "log", "mail"}) fs::create_directories(root / sub);
  // Set explicitly because the umask may have narrowed the modes of the new directories. The empty
  // name stands for the scratch directory itself, which mkdtemp creates with mode 0700.
  for (const char* sub : {"", "etc", "etc/sasl", "queue", "data", "log", "mail"}) ::chmod((root / sub).c_str(), 0755);
  // Postfix writes its data directory as mail_owner, here postfix; the virtual agent writes
  // mailboxes under the ids in virtual_uid_maps and virtual_gid_maps, here those of nobody.
  if (::chown((root / "data").c_str(), postfix_uid, postfix_gid) != 0 ||
      ::chown((root / "mail").c_str(), nobody_uid, nobody_gid) != 0) {
    throw std::runtime_error("postfix: cannot hand the data and mail directories over");
  }

  // Counts the instances of this program, so that each asks the shared CA for a certificate under
  // a name of its own: postfix1, postfix2.
  static int serial = 0;
  TestCA::Cert cert =
      SharedTestCA().Issue("postfix" + std::to_string(++serial), "DNS:localhost,IP:127.0.0.1,IP:" + options_.address);
  fs::copy_file(cert.cert, root / "etc/cert.pem");
  fs::copy_file(cert.key, root / "etc/key.pem");

  // A set, because mailboxes share domains: the three default ones yield the single domain
  // example.com.
  std::set<std::string> domains;
  std::string mailboxes;
  for (const std::string& address : options_.mailboxes) {
    auto [local, domain] = Split(address);
    domains.insert(domain);
    mailboxes += fmt::format("{} {}/{}/\n", address, domain, local);
  }
  dir_.Write("etc/vmailbox", mailboxes);
  std::string domain_list;
  for (const std::string& d : domains) domain_list += (domain_list.empty() ? "" : " ") + d;

  // Settings that hold for every attempt; the ports are in master.cf. mydestination is empty so
  // that the mailbox domains go to the virtual agent alone, and texthash reads the table as plain
  // text, with no postmap run. virtual_mailbox_limit = 0 lifts the mailbox limit, which Postfix
  // would otherwise require to be no smaller than message_size_limit. The extra lines come last
  // because the last setting of a parameter wins, so they can override those above.
  dir_.Write("etc/main.cf", fmt::format(R"(compatibility_level = 3.6
queue_directory = {0}/queue
data_directory = {0}/data
meta_directory = /etc/postfix
mail_owner = postfix
myhostname = mail.example.test
mydestination =
relay_domains =
inet_interfaces = {5}
inet_protocols = ipv4
mynetworks = 127.0.0.0/8 {6}
maillog_file_prefixes = {0}/log
maillog_file = {0}/log/maillog
alias_maps =
alias_database =
# No Message-ID or Date of Postfix's own: the message arrives as sent.
local_header_rewrite_clients =
smtpd_peername_lookup = no
virtual_mailbox_domains = {1}
virtual_mailbox_base = {0}/mail
virtual_mailbox_maps = texthash:{0}/etc/vmailbox
virtual_uid_maps = static:{2}
virtual_gid_maps = static:{3}
virtual_minimum_uid = 1
virtual_mailbox_limit = 0
message_size_limit = {4}
smtpd_tls_cert_file = {0}/etc/cert.pem
smtpd_tls_key_file = {0}/etc/key.pem
smtpd_tls_security_level = may
smtpd_tls_auth_only = yes
smtpd_sasl_auth_enable = yes
smtpd_sasl_type = cyrus
smtpd_sasl_path = smtpd
cyrus_sasl_config_path = {0}/etc/sasl
smtpd_relay_restrictions = permit_sasl_authenticated, reject
smtpd_recipient_restrictions = permit_sasl_authenticated, reject
{7})",
                                        dir, domain_list, nobody_uid, nobody_gid, options_.message_size_limit,
                                        options_.address, Subnet24(options_.address), options_.extra_main_cf));
  // The file name follows from smtpd_sasl_path = smtpd, and the directory from
  // cyrus_sasl_config_path.
  dir_.Write("etc/sasl/smtpd.conf", fmt::format("pwcheck_method: auxprop\nauxprop_plugin: sasldb\n"
                                                "mech_list: PLAIN LOGIN\nsasldb_path: {}/etc/sasldb2\n",
                                                dir));

  // The account: "local@domain" is the user "local" of realm "domain".
  auto [user, realm] = Split(options_.user);
  auto password_file = dir_.Write("etc/password", options_.password);
  // saslpasswd2 -p reads the password from standard input, which Process points at /dev/null, so a
  // shell redirects it from a file; the password thus stays out of the argument list. The values
  // are passed as positional parameters, so the shell does not interpret characters in them. The
  // word "sh" fills $0, which makes the program $1 and the password file $5.
  Run({"/bin/sh", "-c", "exec \"$1\" -p -f \"$2\" -c -u \"$3\" \"$4\" < \"$5\"", "sh", kSaslpasswd,
       dir + "/etc/sasldb2", realm, user, password_file.string()},
      "saslpasswd2");
  fs::remove(password_file);
  ::chmod((root / "etc/sasldb2").c_str(), 0644);

  // A port may be taken between FreePort and Postfix's bind (other tests
  // start servers beside this one): try again with others a few times.
  for (int attempt = 1;; ++attempt) {
    dir_.Write("etc/master.cf", MasterCf(options_.address, smtps_port_, submission_port_));
    std::string why = Launch();
    if (why.empty()) return;
    // Read before Stop, so the text ends with the failed start and not with the shutdown.
    const std::string log = Log();
    // A constructor that throws gets no destructor call, so a master that came up halfway has to
    // be stopped here, before either the throw or the next attempt.
    Stop();
    // Only a port clash is worth another try, and the third failure is final; any other cause
    // would just repeat itself.
    if (attempt == 3 || log.find("Address already in use") == std::string::npos) {
      throw std::runtime_error(fmt::format("postfix: {}its log:\n{}", why, log));
    }
    // An old "Address already in use" left in the log would make the next failure look like a port
    // clash whatever its cause.
    fs::resize_file(root / "log/maillog", 0);
    smtps_port_ = FreePort();
    submission_port_ = FreePort();
  }
}

std::string Postfix::Launch() {
  const fs::path root = dir_.path();
  const std::string dir = root.string();
  // Postfix reports a failed start only to syslog: the text is its log.
  Process start(InNamespace(options_.netns, {kPostfix, "-c", dir + "/etc", "start"}));
  // A start that exceeds the minute leaves the optional empty and counts as failed. Without a pid
  // file ReadFile returns an empty string, atoi makes 0 of it, and Stop then has nothing to do.
  const bool started = start.Wait(60s) == 0;
  // A master that came up in spite of a failure is stopped all the same.
  master_pid_ = std::atoi(ReadFile(root / "queue/pid/master.pid").c_str());
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  auto listening = [&](int port) { return Listening(master_pid_, options_.address, port); };
  // An exit status of 0 does not yet show that both ports listen, so both are polled. After a
  // failed start the body returns on its first pass, without waiting.
  while (!started || !(listening(smtps_port_) && listening(submission_port_))) {
    if (!started || std::chrono::steady_clock::now() > deadline) {
      return fmt::format("{}; {}{}", started ? "not listening after 30 s" : "start failed", start.Stdout(),
                         start.Stderr());
    }
    std::this_thread::sleep_for(20ms);
  }
  return "";
}

Postfix::~Postfix() { Stop(); }

void Postfix::Stop() {
  // -1 before a launch and after a stop, 0 when no pid file was found. Passing either to kill
  // would signal a whole set of processes.
  if (master_pid_ <= 0) return;
  Process stop(InNamespace(options_.netns, {kPostfix, "-c", (dir_.path() / "etc").string(), "stop"}));
  (void)stop.Wait(30s);
  // The master is not a child of this process, so waitpid cannot be used on it; /proc tells when
  // it has gone.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!Ended(master_pid_) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  if (!Ended(master_pid_)) ::kill(master_pid_, SIGKILL);
  // Makes a repeated call harmless: the destructor does not signal a pid that may since belong to
  // another process.
  master_pid_ = -1;
}

std::vector<std::string> Postfix::Delivered(const std::string& mailbox) const {
  auto [local, domain] = Split(mailbox);
  std::vector<fs::path> files;
  for (const char* sub : {"new", "cur"}) {
    const fs::path dir = dir_.path() / "mail" / domain / local / sub;
    // Before the first delivery the directory does not exist; with an error code the iterator is
    // then simply at its end and the mailbox counts as empty. Maildir delivery writes to "tmp" and
    // moves finished messages to "new", so no half-written message is read.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) files.push_back(entry.path());
  }
  std::vector<std::string> out;
  for (const fs::path& f : files) out.push_back(ReadFile(f));
  return out;
}

// Counts directory entries without opening the messages, which keeps it cheap to poll while large
// or many messages arrive.
size_t Postfix::DeliveredCount(const std::string& mailbox) const {
  auto [local, domain] = Split(mailbox);
  size_t n = 0;
  for (const char* sub : {"new", "cur"}) {
    std::error_code ec;
    for (fs::directory_iterator it(dir_.path() / "mail" / domain / local / sub, ec), end; !ec && it != end;
         it.increment(ec)) {
      ++n;
    }
  }
  return n;
}

std::string Postfix::Log() const { return ReadFile(dir_.path() / "log/maillog"); }

}  // namespace testsupport
