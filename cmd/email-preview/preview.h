// The offline preview of one email job: what the worker would do with a
// task's configuration and a process's variables, short of sending.
//
// `Preview` runs the job's own steps: the frame's (variables, project id,
// rendering; flow::RunJob) and the email handler's (bll::DecodeConfig,
// LoadAccount, UserFilter, FindAddresses, ComposeMessage), with the same
// per-job bounds (the 10 s job context, the rendering and script limits).
// It never connects to an SMTP server. Without a service configuration it
// connects to nothing at all: platform lookups in templates fail as they
// would without a client, the recipients are shown as the user query the
// job would send, and the sender is a marked placeholder. With one, it
// opens MongoDB and Redis as the worker does and asks the platform through
// the same API client, so recipients and sender are the real ones.
//
// `Output::shown` holds what the page of `--html` shows (see page.h).
//
// Nothing secret is printed: the SMTP password and access tokens never
// leave the clients, and members of the rendered configuration named like
// a secret are masked as in the job's log lines.
#pragma once

#include <optional>
#include <string>

#include "cmd/email-preview/page.h"

namespace preview {

struct Input {
  std::string config_text;     // the task's "config" header text
  std::string variables_text;  // the process variables, a JSON object
  // The worker's configuration file; none: offline.
  std::optional<std::string> service_config;
};

struct Output {
  std::string report;                  // for standard output
  std::optional<std::string> failure;  // the text the job would be failed with
  std::optional<Shown> shown;          // set when the preview succeeds
};

// The sender shown when the project's settings are not read.
inline constexpr const char* kPlaceholderSender = "sender.from.project.settings@preview.invalid";

Output Preview(const Input& input);

}  // namespace preview
