/*
 * Declares the command bodies that read and write stored settings, plus the clearing step that
 * sign-out shares.
 */
#pragma once
#include "commands/dispatcher.hpp"

namespace korvel::commands {

Result<ojson> load_config_command(const Args&, CommandContext&);
Result<ojson> save_config_command(const Args&, CommandContext&);
// Command form of clear_config_command below: it takes the usual body arguments and answers null
// once the empty configuration is saved.
Result<ojson> clear_config_command_body(const Args&, CommandContext&);
Result<ojson> load_provider_config_command(const Args&, CommandContext&);
Result<ojson> save_provider_config_command(const Args&, CommandContext&);
Result<ojson> delete_provider_config_command(const Args&, CommandContext&);
Result<ojson> load_ai_keys_command(const Args&, CommandContext&);
Result<ojson> save_ai_keys_command(const Args&, CommandContext&);

// Saves an all-absent account configuration; also used by sign-out.
Status clear_config_command();

}  // namespace korvel::commands
