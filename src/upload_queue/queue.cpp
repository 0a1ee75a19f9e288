#include "upload_queue/queue.hpp"

#include "database/queries.hpp"

namespace korvel::upload_queue {

ojson to_json(const UploadStatus& s) {
    ojson o = ojson::object();
    o["pending"] = s.pending;
    o["processing"] = s.processing;
    o["failed"] = s.failed;
    o["recent_uploads"] = ojson::array();
    return o;
}

Status UploadQueue::start_processing() {
    std::lock_guard lk(running_mu_);
    if (is_running_) return {};
    is_running_ = true;
    return {};
}

void UploadQueue::set_config(KorvelConfig config) {
    std::lock_guard lk(config_mu_);
    config_ = std::move(config);
}

std::optional<KorvelConfig> UploadQueue::config() const {
    std::lock_guard lk(config_mu_);
    return config_;
}

void UploadQueue::set_app_handle(AppHandle handle) {
    std::lock_guard lk(app_mu_);
    app_ = std::move(handle);
}

AppHandle UploadQueue::app_handle() const {
    std::lock_guard lk(app_mu_);
    return app_;
}

bool UploadQueue::is_running() const {
    std::lock_guard lk(running_mu_);
    return is_running_;
}

std::uint64_t UploadQueue::processing_count() const {
    std::lock_guard lk(processing_mu_);
    return processing_;
}

void UploadQueue::clear_uploaded_hashes() {
    std::lock_guard lk(hashes_mu_);
    uploaded_hashes_.clear();
}

std::size_t UploadQueue::uploaded_hash_count() const {
    std::lock_guard lk(hashes_mu_);
    return uploaded_hashes_.size();
}

namespace queue_manager {
UploadStatus get_status(const UploadQueue& queue) {
    UploadStatus s;
    s.processing = queue.processing_count();
    if (!queue.store()) return s;
    auto& store = *queue.store();
    auto unsynced = database::get_unsynced_sessions(store);
    auto counts = database::get_session_counts(store);
    if (unsynced && counts) s.pending = unsynced->size();
    if (auto failed = database::get_failed_sessions(store)) s.failed = failed->size();
    return s;
}
}  // namespace queue_manager

}  // namespace korvel::upload_queue
