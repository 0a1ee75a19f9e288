#pragma once
// Routes a command name to its body, reads the arguments and runs the body
// as a task of its own on the task runtime.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "commands/app_state.hpp"
#include "commands/args.hpp"
#include "emitter.hpp"

namespace korvel::commands {

struct CommandContext {
    std::shared_ptr<AppState> state;
    AppHandle app;
};

using CommandBody = std::function<Result<ojson>(const Args&, CommandContext&)>;

struct CommandEntry {
    std::string name;
    std::vector<ArgSpec> args;
    CommandBody body;  // empty: not built yet
};

const std::vector<CommandEntry>& command_table();

using Reply = std::function<void(Result<ojson>)>;

class Dispatcher {
public:
    Dispatcher(std::shared_ptr<AppState> state, AppHandle app);

    // Starts the command's task and returns at once; false when the name is
    // none of the commands (the reply is not called then).
    bool dispatch(const std::string& name, ojson args, Reply reply) const;

    // Runs one command to completion on the calling thread.
    Result<ojson> run(const CommandEntry& entry, const ojson& args) const;

    static const CommandEntry* find(const std::string& name);

private:
    std::shared_ptr<AppState> state_;
    AppHandle app_;
};

std::string not_found_text(const std::string& name);

}  // namespace korvel::commands
