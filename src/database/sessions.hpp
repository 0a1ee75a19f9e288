#pragma once
// What the store holds of a provider's session files, for the catch-up.
// Session rows are inserted and merged by the recording (database/recording.hpp) alone.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "database/store.hpp"
#include "error.hpp"

namespace korvel::database {

struct StoredFile {
    std::int64_t size = 0;
    std::int64_t recorded_at = 0;  // uploaded_at: when the row was last written
};
// File path -> what the store holds of it, for one provider.
using StoredFiles = std::map<std::string, StoredFile>;
Result<StoredFiles> stored_files(Store& store, std::string_view provider);

}  // namespace korvel::database
