// Start-up, serving and shut-down of the service.
//
// Run subscribes to the termination signals, calls Init (configuration,
// start line, logger, connections, job worker) and then waits for signals on
// the calling thread. Every connecting step pushes its clean-up function on
// one clean-up stack; a step that fails releases what the earlier steps
// opened, in reverse order.
// Shut-down stops the job worker first, then closes the connections in
// reverse order of opening.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/app/bll/email.h"
#include "service/errors/error.h"
#include "service/flow/script.h"
#include "service/init/cleanup.h"
#include "service/logger/logger.h"

namespace app {

struct options {
  std::string ConfigFile;
  std::string Version;
  std::string Dir;  // reserved
};

using Option = std::function<void(options*)>;

Option SetConfigFile(std::string path);
Option SetVersion(std::string version);

struct Injector;  // see injector.h

// What Init started: the composite clean-up, and the objects it built.
struct Serving {
  cleanup::Func stop;
  std::shared_ptr<Injector> injector;
};

// Opens the connections (the stores, then the engine client) and builds the
// business objects over them; jobs evaluate their scripts with `script`.
// Each connection's clean-up is pushed on `stack`, which releases them again
// when start-up fails.
errors::Result<std::shared_ptr<Injector>> BuildInjector(cleanup::Stack& stack, flow::ScriptOptions script,
                                                        bll::EmailOptions email);

// Loads the configuration (exiting with status 1 when it cannot), writes
// the start line, sets up the logger, builds the injector and opens the job
// worker, and the operators' listener when metrics.addr names one. Returns
// the composite clean-up (listener, worker stop, injector, logger) and the
// injector.
errors::Result<Serving> Init(const logger::Context& ctx, const std::vector<Option>& opts);

// Serves until SIGINT, SIGTERM or SIGQUIT, then shuts down and ends the
// process (status 0). Returns only when start-up fails, with the error.
// Under a service manager it reports READY=1 once Init has opened the
// worker, STOPPING=1 when the shut-down begins, and keep-alives in between
// when asked for (service/init/systemd/notify.h).
errors::Error Run(const logger::Context& ctx, const std::vector<Option>& opts);

}  // namespace app
