// email-preview: shows what the email worker would do with one job, without
// sending anything.
//
// Usage: email-preview --config task.json --variables vars.json [-c app.yaml]
//                      [--html page.html]
//
// Standard output gets the rendered configuration, the recipients, the
// sender and the complete message as the SMTP DATA command would carry it.
// With --html the same preview is also written as a page to open in a
// browser (see page.h), only when the preview succeeds. When the job would
// fail, standard error ends with exactly the text the job would be failed
// with, the status is 1, and no page is written. Everything else the job writes
// (its log lines, the two diagnostic lines of every script evaluation) goes
// to standard error, so standard output holds the preview alone.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cmd/email-preview/page.h"
#include "cmd/email-preview/preview.h"
#include "cmd/email/version.h"
#include "cmd/flags/flags.h"
#include "internal/app/config/config.h"
#include "service/flow/limits.h"
#include "service/logger/logger.h"
#include "service/util/thread/stack.h"

namespace {

constexpr const char* kName = "email-preview";

// A task's configuration and a process's variables reach a job inside one
// message from the engine, which is bounded the same way.
constexpr size_t kMaxInputBytes = flow::kMaxReceiveMessageBytes;

const std::vector<cmdflags::Flag> kFlags = {
    {{"config"}, true}, {{"variables"}, true},  {{"conf", "c"}, true},     {{"html"}, true},
    {{"debug"}, false}, {{"help", "h"}, false}, {{"version", "v"}, false},
};

std::string HelpText() {
  return fmt::format(
      "NAME:\n"
      "   {0} - 邮件任务预览 (renders an email job and shows the message it would send; sends nothing)\n"
      "\n"
      "USAGE:\n"
      "   {0} --config FILE --variables FILE [-c FILE] [--html FILE] [--debug]\n"
      "\n"
      "VERSION:\n"
      "   {1}\n"
      "\n"
      "OPTIONS:\n"
      "   --config value          the task's \"config\" header text (JSON)\n"
      "   --variables value       the process variables (a JSON object holding \"#project\")\n"
      "   --conf value, -c value  the worker's configuration file: read the project's settings and ask\n"
      "                           the platform for the recipients (without it nothing is contacted)\n"
      "   --html value            also write the message as an HTML page to open in a browser (written\n"
      "                           only when the preview succeeds; the body is shown sandboxed, nothing loaded)\n"
      "   --debug                 write the job's debug log lines to standard error\n"
      "   --help, -h              show help (default: false)\n"
      "   --version, -v           print the version (default: false)\n",
      kName, VERSION);
}

int Fail(const std::string& text) {
  logger::WriteAll(STDERR_FILENO, text + "\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  logger::SetVersion(VERSION);
  auto cli = cmdflags::Parse(argc, argv, kFlags);
  if (auto status = cmdflags::Standard(cli, kName, VERSION, HelpText())) return *status;
  preview::Input input;
  for (const char* name : {"config", "variables"}) {
    auto path = cli->Value(name);
    if (!path) {
      std::fputs(HelpText().c_str(), stdout);
      std::fflush(stdout);
      return Fail(fmt::format("Required flag \"{}\" not set", name));
    }
    auto text = config::ReadRegularFile(*path, kMaxInputBytes);
    if (!text) return Fail(text.error().message());
    (name[0] == 'c' ? input.config_text : input.variables_text) = std::move(*text);
  }
  input.service_config = cli->Value("conf");
  if (cli->On("debug")) logger::SetLevel(logger::kDebug);
  // The page's place is checked before the job runs, so a path that
  // cannot be written fails at once.
  const std::optional<std::string> page = cli->Value("html");
  if (page) {
    if (auto s = preview::CheckPagePath(*page); !s) return Fail(s.error().message());
  }

  // The preview owns standard output; whatever the job's code writes there
  // (a script's diagnostic lines) goes to standard error instead.
  std::fflush(stdout);
  const int out_fd = dup(STDOUT_FILENO);
  if (out_fd < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return Fail("cannot set up standard output");

  // On a thread with the stack of a job thread, which the deepest documents
  // that rendering accepts need.
  preview::Output result;
  if (auto s = threadx::RunWithStack(flow::kJobStackBytes, [&] { result = preview::Preview(input); }); !s) {
    return Fail("cannot start the preview thread: " + s.error().message());
  }
  logger::WriteAll(out_fd, result.report);
  if (result.failure) return Fail(*result.failure);
  if (page && result.shown) {
    if (auto s = preview::WritePageFile(*page, *result.shown); !s) return Fail(s.error().message());
  }
  return 0;
}
