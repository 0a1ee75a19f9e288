/*
 * Serves the interface's upload queue commands by passing each one to the queue manager, along
 * with the queue held in the application state. The two reads answer with the manager's result as
 * JSON; the retries and removals answer null on success and otherwise hand the manager's error on.
 * No queue state is kept here.
 */
#include "commands/upload_commands.hpp"

#include <nlohmann/json.hpp>

#include "upload_queue/queue_manager.hpp"

namespace korvel::commands {
namespace {

Result<ojson> null_or_error(Status s) {
    if (!s) return std::move(s).take_error();
    return ojson(nullptr);
}

}  // namespace

Result<ojson> get_upload_queue_status(const Args&, CommandContext& ctx) {
    return upload_queue::to_json(upload_queue::queue_manager::get_status(*ctx.state->upload_queue));
}

Result<ojson> get_upload_queue_items(const Args& a, CommandContext& ctx) {
    namespace qm = upload_queue::queue_manager;
    // An absent offset counts as 0. The two lists page independently: a call with only
    // pendingOffset 50 moves on in the pending items and starts the failed ones at 0.
    const qm::PageStart from{a.opt_unsigned("pendingOffset").value_or(0), a.opt_unsigned("failedOffset").value_or(0)};
    auto items = qm::get_all_items(*ctx.state->upload_queue, qm::kItemsPageLimit, from);
    if (!items) return std::move(items).take_error();
    return upload_queue::to_json(*items);
}

Result<ojson> retry_failed_uploads(const Args&, CommandContext& ctx) {
    return null_or_error(upload_queue::queue_manager::retry_failed(*ctx.state->upload_queue));
}

Result<ojson> clear_failed_uploads(const Args&, CommandContext& ctx) {
    return null_or_error(upload_queue::queue_manager::clear_failed(*ctx.state->upload_queue));
}

Result<ojson> retry_single_upload(const Args& a, CommandContext& ctx) {
    return null_or_error(upload_queue::queue_manager::retry_item(*ctx.state->upload_queue, a.string("itemId")));
}

Result<ojson> remove_queue_item(const Args& a, CommandContext& ctx) {
    return null_or_error(upload_queue::queue_manager::remove_item(*ctx.state->upload_queue, a.string("itemId")));
}

}  // namespace korvel::commands
