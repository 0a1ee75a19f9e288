// korvel-desktop: the desktop window around the shared application core.

#include <nlohmann/json.hpp>

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <optional>

#include "build_settings.hpp"
#include "database/store.hpp"
#include "net/curl_http_client.hpp"
#include "database/migrations.hpp"
#include "database/store_file.hpp"
#include "logging.hpp"
#include "shell/shell.hpp"
#include "runtime.hpp"
#include "settings.hpp"
#include "util/instance_lock.hpp"

namespace {

struct ContextJob {
    std::optional<korvel::shell::AppContext> context;
    std::string failure;
};

void* build_context(void* arg) {
    auto* job = static_cast<ContextJob*>(arg);
    try {
        auto ctx = korvel::shell::generate_context(korvel::shell::embedded_assets());
        if (ctx)
            job->context = std::move(ctx).value();
        else
            job->failure = ctx.error();
    } catch (const std::exception& e) {
        job->failure = e.what();
    } catch (...) {
        job->failure = "unknown error";
    }
    return nullptr;
}

std::string env_text(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// The updater and the page's HTTP fetch from the configuration. Under
// automation (the end-to-end tests) the feed, its key, the CA bundle, the install command and the
// program started afterwards may be replaced, so a test feed can be used
// without touching the system; the fetch then trusts the same CA.
void make_updater(korvel::shell::ShellOptions& options) {
    using namespace korvel;
    const auto& c = options.context.config;
    updater::UpdaterSettings s;
    s.endpoints = c.updater_endpoints;
    s.pubkey = c.updater_pubkey;
    s.current_version = c.version;
    net::CurlOptions http;
    std::shared_ptr<updater::Installer> installer = updater::dpkg_installer(kInstalledProgram);
    if (env_text("KORVEL_AUTOMATION") == "1") {
        if (auto e = env_text("KORVEL_TEST_UPDATER_ENDPOINT"); !e.empty()) {
            s.endpoints = {e};
            // The test feed's host is the update host, so the page's fetch
            // may reach it.
            auto& ctx = options.context;
            ctx.config.update_host = shell::updater_host(e);
            auto table = shell::resolve(shell::main_capability(ctx.config.update_host), shell::manifests());
            if (table) ctx.permissions = std::move(table).value();
        }
        if (auto k = env_text("KORVEL_TEST_UPDATER_PUBKEY"); !k.empty()) s.pubkey = k;
        http.ca_file = env_text("KORVEL_TEST_UPDATER_CA_FILE");
        if (auto cmd = env_text("KORVEL_TEST_UPDATER_INSTALLER"); !cmd.empty()) {
            auto program = env_text("KORVEL_TEST_UPDATER_PROGRAM");
            installer = std::make_shared<updater::CommandInstaller>(std::vector<std::string>{cmd},
                                                                    program.empty() ? kInstalledProgram : program);
        }
    }
    auto client = std::make_shared<net::CurlHttpClient>(http);
    options.http = std::make_shared<shell::FetchService>(client);
    auto u = updater::Updater::create(std::move(s), client, installer);
    if (u)
        options.updater = std::shared_ptr<updater::Updater>(std::move(u).value());
    else
        options.updater_error = u.error();
}

}  // namespace

int main(int argc, char** argv) {
    using namespace korvel;
    tune_allocator();
    guard_standard_streams();

    // One copy per home. A second launch brings the first window forward
    // and ends; the lock goes with the process, however it ends.
    std::optional<instance::InstanceLock> lock;
    std::optional<instance::RaiseFifo> raise;
    if (auto dir = config::get_config_dir(); dir && config::ensure_config_dir()) {
        auto taken = instance::InstanceLock::acquire(*dir);
        if (!taken && taken.code() == ErrorCode::Busy) {
            if (auto r = instance::request_raise(*dir); r) {
                std::cerr << "Korvel Desktop is already running for this home; its window was brought to the front\n";
                return 0;
            }
            std::cerr << taken.error() << "\n";
            return 1;
        }
        if (taken) {
            lock.emplace(std::move(taken).value());
            if (auto r = instance::open_raise_fifo(*lock))
                raise.emplace(std::move(r).value());
            else
                std::cerr << "A later launch cannot bring this window forward: " << r.error() << "\n";
        } else {
            std::cerr << "Failed to take the instance lock: " << taken.error() << "\n";
        }
    }

    // Made again, and locked again, should ~/.korvel go while we run.
    std::optional<instance::HomeKeeper> keeper;
    if (lock)
        keeper.emplace(std::move(*lock), [](bool failed, const std::string& line) {
            logging::app_log(failed ? logging::Level::Error : logging::Level::Warn, "korvel_desktop::instance", line);
        });

    // A known remedy for blank windows with some GPU drivers.
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);

    shell::ShellOptions options;
    options.argv.assign(argv, argv + argc);
    if (raise) options.raise_fd = raise->read.get();

    // The services, in registration order. Only the SQL service has work to
    // do before the window exists.
    auto db_dir = database::database_path();
    options.sql = std::make_shared<shell::SqlService>(
        db_dir ? db_dir->parent_path() : std::filesystem::path(),
        std::map<std::string, shell::SqlService::Migrate>{{"sqlite:korvel.db", database::apply_migrations}});
    auto sql = options.sql;
    // Found by the SQL service's start, before any connection to the file
    // exists: a damaged file is moved aside then, so the page's connection
    // and the store's both open the new one. Read by the setup hook.
    auto store_check = std::make_shared<std::optional<database::StoreFileCheck>>();
    options.services = {
        {"updater", {}},
        {"process", {}},
        {"http", {}},
        {"dialog", {}},
        {"sql",
         [sql, db_dir, store_check]() -> Status {
             if (!db_dir) return err(db_dir.error());
             const auto& check = store_check->emplace(database::check_store_file(*db_dir));
             using State = database::StoreFileState;
             if (check.state == State::Newer) sql->hold("sqlite:korvel.db", shell::SqlService::Hold::ReadOnly);
             if (check.state == State::Stuck) {
                 // The window still opens, to say so. The store is set aside
                 // once its folder can be written; the page's statements
                 // then open the new one.
                 sql->defer("sqlite:korvel.db");
                 return {};
             }
             // Held by another program, or read-only for now: the window still
             // opens (the store's notice says why nothing is recorded) and the
             // page's statements open the file once they can.
             if (auto s = sql->preload({"sqlite:korvel.db"}); !s) {
                 std::cerr << "korvel-desktop: the session database is not open yet: " << s.error() << "\n";
                 sql->defer("sqlite:korvel.db");
             }
             return {};
         }},
        {"shell", {}},
    };
    options.setup = [store_check](AppHandle window) -> Result<std::unique_ptr<Application>> {
        SetupOptions setup_options;
        setup_options.store_check = *store_check;
        return korvel::setup(std::move(window), std::move(setup_options));
    };

    // The context is built on a thread with an 8 MiB stack, joined at once.
    ContextJob job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
    pthread_t thread;
    if (int rc = pthread_create(&thread, &attr, build_context, &job); rc != 0) {
        std::cerr << "unable to create thread with 8MiB stack: " << std::strerror(rc) << "\n";
        std::abort();
    }
    pthread_attr_destroy(&attr);
    pthread_join(thread, nullptr);
    if (!job.context) {
        std::cerr << "the generated application context failed during creation: " << job.failure << "\n";
        return 101;
    }
    options.context = std::move(*job.context);
    make_updater(options);
    int status = shell::run_shell(std::move(options));
    std::fflush(stdout);
    std::fflush(stderr);
    return status;
}
