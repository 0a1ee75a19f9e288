#pragma once
// The history scan's own rows: what it took from each file it read, so that
// a rescan need not open the files that kept their stamp.

#include <string>
#include <utility>
#include <vector>

#include "database/session_facts.hpp"
#include "database/store.hpp"
#include "error.hpp"

namespace korvel::providers::db_helpers {

// The provider's rows, by path, in one read.
Result<ScannedFiles> scanned_files(database::Store& store, const std::string& provider);

// In one transaction: the rows of the files read anew are written (replacing
// their old ones) and those of files the scan no longer found are removed.
Status keep_scanned_files(database::Store& store, const std::string& provider,
                          const std::vector<std::pair<std::string, ScannedFile>>& read,
                          const std::vector<std::string>& gone);

}  // namespace korvel::providers::db_helpers
