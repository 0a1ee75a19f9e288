#include "commands/log_commands.hpp"

#include "logging.hpp"

namespace korvel::commands {

Result<ojson> get_provider_logs(const Args& a, CommandContext&) {
    auto entries = logging::read_provider_logs(a.string("provider"), a.opt_unsigned("maxLines"));
    if (!entries) return std::move(entries).take_error();
    ojson out = ojson::array();
    for (const auto& e : *entries) out.push_back(logging::to_json(e));
    return out;
}

Result<ojson> log_updater_event_command(const Args& a, CommandContext&) {
    auto s = logging::log_provider_event("updater", a.string("level"), a.string("message"), a.opt_any("details"));
    if (!s) return std::move(s).take_error();
    return ojson(nullptr);
}

}  // namespace korvel::commands
