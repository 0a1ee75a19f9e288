/*
 * Declares the handlers that read, retry and clear the upload queue, all with the one signature
 * the dispatcher's command bodies have.
 */
#pragma once
#include "commands/dispatcher.hpp"

namespace korvel::commands {

Result<ojson> get_upload_queue_status(const Args&, CommandContext&);
Result<ojson> get_upload_queue_items(const Args&, CommandContext&);
Result<ojson> retry_failed_uploads(const Args&, CommandContext&);
Result<ojson> clear_failed_uploads(const Args&, CommandContext&);
Result<ojson> retry_single_upload(const Args&, CommandContext&);
Result<ojson> remove_queue_item(const Args&, CommandContext&);

}  // namespace korvel::commands
