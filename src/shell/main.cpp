// korvel-desktop: the desktop window around the shared application core.

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <optional>

#include "database/store.hpp"
#include "database/migrations.hpp"
#include "shell/shell.hpp"
#include "runtime.hpp"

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

}  // namespace

int main(int argc, char** argv) {
    using namespace korvel;
    tune_allocator();
    // A known remedy for blank windows with some GPU drivers.
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);

    shell::ShellOptions options;
    options.argv.assign(argv, argv + argc);

    // The services, in registration order. Only the SQL service has work to
    // do before the window exists.
    auto db_dir = database::database_path();
    options.sql = std::make_shared<shell::SqlService>(
        db_dir ? db_dir->parent_path() : std::filesystem::path(),
        std::map<std::string, shell::SqlService::Migrate>{{"sqlite:korvel.db", database::apply_migrations}});
    auto sql = options.sql;
    options.services = {
        {"updater", {}},
        {"process", {}},
        {"http", {}},
        {"dialog", {}},
        {"sql",
         [sql, db_dir]() -> Status {
             if (!db_dir) return err(db_dir.error());
             return sql->preload({"sqlite:korvel.db"});
         }},
        {"shell", {}},
    };
    options.setup = [](AppHandle window) -> Result<std::unique_ptr<Application>> {
        return korvel::setup(std::move(window));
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
    int status = shell::run_shell(std::move(options));
    std::fflush(stdout);
    std::fflush(stderr);
    return status;
}
