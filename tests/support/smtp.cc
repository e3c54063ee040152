/*
 * Makes certificates with the openssl command, runs a Python mail server that uses them, and reads
 * back what that server received. The server shares no memory with the test: options go in as
 * command-line arguments, and mail and commands come back as files in its "mail" directory, which
 * the reading methods go through afresh on each call. The constructor builds the argument list
 * once and every launch reuses it, so a restart keeps the port, certificate and directory. Failed
 * child processes surface as std::runtime_error carrying their standard error.
 */
#include "tests/support/smtp.h"

#include <algorithm>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

namespace testsupport {

namespace {

void Run(std::vector<std::string> argv, const std::filesystem::path& cwd) {
  ProcessOptions o;
  o.cwd = cwd;
  Process p(std::move(argv), o);
  auto status = p.Wait(std::chrono::seconds(30));
  if (status != 0) throw std::runtime_error("openssl failed: " + p.Stderr());
}

}  // namespace

TestCA::TestCA() {
  // The bare file names land in the CA's own directory because Run makes it the working directory.
  // "-nodes" leaves the key without a passphrase, so Issue can sign with it and no prompt appears.
  Run({"/usr/bin/openssl",
       "req",
       "-x509",
       "-newkey",
       "ec",
       "-pkeyopt",
       "ec_paramgen_curve:prime256v1",
       "-nodes",
       "-keyout",
       "ca.key",
       "-out",
       "ca.pem",
       "-days",
       "2",
       "-subj",
       "/CN=email test CA",
       "-addext",
       "basicConstraints=critical,CA:TRUE",
       "-addext",
       "keyUsage=critical,keyCertSign,cRLSign"},
      dir_.path());
}

// Files are named after `name`, so issuing the same name again overwrites the earlier key and
// certificate. The generator is shared by all calls without a lock, so calls must not overlap.
TestCA::Cert TestCA::Issue(const std::string& name, const std::string& san) const {
  static std::mt19937_64 rng{std::random_device{}()};
  dir_.Write(name + ".ext", "subjectAltName=" + san + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  Run({"/usr/bin/openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=" + name},
      dir_.path());
  // The extensions come from the .ext file because `openssl x509 -req` does not take them from the
  // request by default. The shift keeps the random serial below 2^62, so it also fits a signed
  // 64-bit integer.
  Run({"/usr/bin/openssl", "x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-set_serial",
       std::to_string(rng() >> 2), "-out", name + ".pem", "-days", "2", "-extfile", name + ".ext"},
      dir_.path());
  return {dir_.path() / (name + ".pem"), dir_.path() / (name + ".key")};
}

const TestCA& SharedTestCA() {
  // The static initializer runs once, so the environment is set before any caller gets the CA. The
  // object is never deleted, which keeps the reference valid even while other statics are
  // destroyed.
  static const TestCA* ca = [] {
    auto* made = new TestCA();
    ::setenv("SSL_CERT_FILE", made->ca_file().c_str(), 1);
    ::unsetenv("SSL_CERT_DIR");
    return made;
  }();
  return *ca;
}

SmtpServer::SmtpServer(SmtpOptions options) : options_(std::move(options)), port_(FreePort()) {
  const TestCA& ca = SharedTestCA();
  static int serial = 0;
  // All servers of the process share one CA directory, so the counter keeps their file names
  // apart, e.g. "smtp1-40123" and "smtp2-40124".
  TestCA::Cert cert = ca.Issue("smtp" + std::to_string(++serial) + "-" + std::to_string(port_), options_.san);
  std::filesystem::create_directories(dir_.path() / "mail");
  argv_ = {"/usr/bin/python3",
           SourceDir() + "/tools/demo/smtp_server.py",
           "--port",
           std::to_string(port_),
           "--cert",
           cert.cert.string(),
           "--key",
           cert.key.string(),
           "--user",
           options_.user,
           "--password",
           options_.password,
           "--outdir",
           (dir_.path() / "mail").string()};
  if (options_.stall) argv_.push_back("--stall");
  if (options_.plain) argv_.push_back("--plain");
  if (options_.starttls) argv_.push_back("--starttls");
  if (options_.hide_auth) argv_.push_back("--hide-auth");
  if (options_.no_auth) argv_.push_back("--no-auth");
  argv_.insert(argv_.end(), {"--mechanisms", options_.mechanisms});
  // Optional settings are tested for presence, not value: a limit of 0 is still passed on, while
  // the plain integers below are left out at 0.
  if (options_.size_limit) argv_.insert(argv_.end(), {"--size-limit", std::to_string(*options_.size_limit)});
  if (!options_.inject.empty()) argv_.insert(argv_.end(), {"--inject", options_.inject});
  if (!options_.auth_reply.empty()) argv_.insert(argv_.end(), {"--auth-reply", options_.auth_reply});
  if (options_.greeting_delay_ms > 0) {
    argv_.insert(argv_.end(), {"--greeting-delay", std::to_string(options_.greeting_delay_ms)});
  }
  if (options_.pipelining) argv_.push_back("--pipelining");
  for (const std::string& a : options_.refuse) argv_.insert(argv_.end(), {"--refuse", a});
  if (options_.messages_per_connection > 0) {
    argv_.insert(argv_.end(), {"--messages-per-connection", std::to_string(options_.messages_per_connection)});
  }
  if (options_.drop_at_data) argv_.push_back("--drop-at-data");
  if (options_.nagle) argv_.push_back("--nagle");
  if (options_.processes > 1) argv_.insert(argv_.end(), {"--processes", std::to_string(options_.processes)});
  if (options_.max_recipients) {
    argv_.insert(argv_.end(), {"--max-recipients", std::to_string(*options_.max_recipients)});
  }
  if (options_.refuse_data) argv_.insert(argv_.end(), {"--refuse-data", std::to_string(*options_.refuse_data)});
  if (options_.data_delay_ms > 0) argv_.insert(argv_.end(), {"--data-delay", std::to_string(options_.data_delay_ms)});
  Launch();
}

void SmtpServer::Launch() {
  // The new process is created before the assignment releases the old one, and both use the same
  // port, so a running server must be stopped first, as Start does.
  process_ = std::make_unique<Process>(argv_);
  if (!process_->WaitForOutput("ready", std::chrono::seconds(20))) {
    throw std::runtime_error("smtp server did not start: " + process_->Stderr());
  }
}

void SmtpServer::Stop() {
  // The Process object is kept after the kill, so Stop followed by Start calls KillAndWait on it
  // twice.
  if (process_) KillAndWait(*process_);
}

void SmtpServer::Start() {
  Stop();
  Launch();
}

std::string ParsedMail::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    // Names are compared exactly, case included: "subject" does not find "Subject".
    if (k == name) return v;
  }
  return "";
}

size_t ParsedMail::Count(const std::string& name) const {
  size_t n = 0;
  for (const auto& h : headers) n += h.first == name;
  return n;
}

ParsedMail ParseMail(const std::string& data) {
  TempDir dir;
  auto file = dir.Write("message.eml", data);
  // Headers travel as a list of pairs, not an object, so repeated names and their order survive. A
  // message with no body part gives an empty body.
  static const char* kScript = R"(
import email, email.policy, json, sys
m = email.message_from_binary_file(open(sys.argv[1], "rb"), policy=email.policy.default)
body = m.get_body().get_content() if m.get_body() else ""
print(json.dumps({"headers": [[k, str(v)] for k, v in m.items()], "body": body}))
)";
  Process p({"/usr/bin/python3", "-c", kScript, file.string()});
  if (p.Wait(std::chrono::seconds(30)) != 0) throw std::runtime_error("parsing the mail failed: " + p.Stderr());
  auto v = nlohmann::json::parse(p.Stdout());
  ParsedMail out;
  for (const auto& h : v["headers"]) out.headers.emplace_back(h[0], h[1]);
  out.body = v["body"];
  return out;
}

std::string AddressOfLength(size_t n) {
  std::string addr = std::string(64, 'u') + "@";
  while (addr.size() < n) {
    if (addr.back() != '@') addr += '.';
    // Each pass adds at most 63 letters, after a dot from the second pass on. For n = 200 the
    // length goes from 65 to 128, then 129 with the dot, 192, 193, and the last 7 letters make
    // 200.
    addr += std::string(std::min<size_t>(63, n - addr.size()), 'd');
  }
  if (addr.back() == '.') addr.back() = 'd';
  return addr;
}

std::vector<ReceivedMail> SmtpServer::Messages() const {
  std::vector<ReceivedMail> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path() / "mail")) {
    // Skips commands.log, which lies in the same directory.
    if (entry.path().extension() != ".json") continue;
    auto v = nlohmann::json::parse(ReadFile(entry.path()));
    ReceivedMail m;
    // A missing key gives the default, but a value of the wrong type throws.
    m.login = v.value("login", "");
    m.ehlo = v.value("ehlo", "");
    m.mail_from = v.value("mail_from", "");
    m.mail_options = v.value("mail_options", std::vector<std::string>{});
    m.rcpt_tos = v.value("rcpt_tos", std::vector<std::string>{});
    m.data = v.value("data", "");
    m.received_ns = v.value("received_ns", int64_t{0});
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<std::string> SmtpServer::Commands() const {
  std::vector<std::string> out;
  const auto log = dir_.path() / "mail" / "commands.log";
  if (!std::filesystem::exists(log)) return out;
  const std::string text = ReadFile(log);
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    // A last line without a newline is still returned, and a final newline adds no empty entry: in
    // "EHLO plain\nMAIL tls\n" start goes 0, 11, 20 and stops at the size, 20.
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::vector<ReceivedMail> SmtpServer::WaitForMessages(size_t n, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto got = Messages();
    // The directory is read before the clock is checked, so even a zero timeout looks once. On
    // timeout the shorter list is returned without an error, so callers must check its size. `n`
    // counts everything since construction, including mail from before a restart.
    if (got.size() >= n || std::chrono::steady_clock::now() >= deadline) return got;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace testsupport
