#pragma once
// The desktop window: one GTK window "main" with the web view, the app's
// URI scheme, the bridge and the built-in services. Main thread only.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app.hpp"
#include "shell/context.hpp"
#include "shell/http_service.hpp"
#include "shell/sql_service.hpp"
#include "updater/updater.hpp"

namespace korvel::shell {

// A built-in service as registered by the entry point, in order.
struct ServiceRegistration {
    std::string id;                 // "updater", "process", "http", "dialog", "sql", "shell"
    std::function<Status()> start;  // runs before the window exists; may be empty
};

struct ShellOptions {
    AppContext context;
    std::vector<ServiceRegistration> services;
    std::shared_ptr<SqlService> sql;
    std::shared_ptr<FetchService> http;
    // The self-updater; when it could not be set up, its commands answer
    // updater_error.
    std::shared_ptr<updater::Updater> updater;
    std::string updater_error;
    // The setup hook: runs once the window exists, on the main thread.
    std::function<Result<std::unique_ptr<Application>>(AppHandle)> setup;
    std::vector<std::string> argv;
    // A later launch's "come to the front": a readable byte brings the
    // window forward. -1: none.
    int raise_fd = -1;
};

// Starts the services, creates the window, runs the setup hook and the event
// loop; returns the exit status.
int run_shell(ShellOptions options);

}  // namespace korvel::shell
