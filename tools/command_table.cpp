// Build tool: writes the dispatcher's command table (each command's name and
// its argument keys with their kinds, in reading order) and the provider
// catalog's ids and names as JSON, for the interface's check that its typed
// command list and its provider list match.
//   command_table <output .json>

#include <nlohmann/json.hpp>

#include <fstream>
#include <iostream>

#include "commands/dispatcher.hpp"
#include "json/json_util.hpp"
#include "providers/catalog.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: command_table <output .json>\n";
        return 2;
    }
    korvel::ojson commands = korvel::ojson::array();
    for (const auto& entry : korvel::commands::command_table()) {
        korvel::ojson args = korvel::ojson::array();
        for (const auto& spec : entry.args)
            args.push_back({{"key", spec.key}, {"kind", korvel::commands::arg_type_name(spec.type)}});
        commands.push_back({{"name", entry.name}, {"args", std::move(args)}});
    }
    korvel::ojson providers = korvel::ojson::array();
    for (const auto& p : korvel::providers::provider_catalog())
        providers.push_back({{"id", p.id_text}, {"name", p.display_name}});
    korvel::ojson out = {{"commands", std::move(commands)}, {"providers", std::move(providers)}};

    std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
    file << korvel::dump_indented(out) << '\n';
    if (!file.flush()) {
        std::cerr << "command_table: cannot write " << argv[1] << "\n";
        return 1;
    }
    return 0;
}
