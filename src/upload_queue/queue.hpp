#pragma once
// The upload queue's shared state. Uploading itself arrives with the sync
// work; until then the queue holds its configuration and handle and reports
// empty counts.

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "database/store.hpp"
#include "emitter.hpp"
#include "settings.hpp"
#include "json_util.hpp"

namespace korvel::upload_queue {

struct UploadStatus {
    std::uint64_t pending = 0, processing = 0, failed = 0;
};
ojson to_json(const UploadStatus& s);

class UploadQueue {
public:
    // Status counts are read from `store`; without one they stay zero.
    explicit UploadQueue(std::shared_ptr<database::Store> store = nullptr) : store_(std::move(store)) {}

    Status start_processing();
    void set_config(KorvelConfig config);
    std::optional<KorvelConfig> config() const;
    void set_app_handle(AppHandle handle);
    AppHandle app_handle() const;
    bool is_running() const;
    std::uint64_t processing_count() const;
    // Forgets which session contents were uploaded, so they may go again.
    void clear_uploaded_hashes();
    std::size_t uploaded_hash_count() const;
    const std::shared_ptr<database::Store>& store() const { return store_; }

private:
    std::shared_ptr<database::Store> store_;
    mutable std::mutex running_mu_;
    bool is_running_ = false;
    mutable std::mutex config_mu_;
    std::optional<KorvelConfig> config_;
    mutable std::mutex app_mu_;
    AppHandle app_;
    mutable std::mutex processing_mu_;
    std::uint64_t processing_ = 0;
    mutable std::mutex hashes_mu_;
    std::set<std::string> uploaded_hashes_;
};

namespace queue_manager {
UploadStatus get_status(const UploadQueue& queue);
}

}  // namespace korvel::upload_queue
