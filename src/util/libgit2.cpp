/*
 * Concurrent first callers block until the one initialisation has finished.
 */
#include "util/libgit2.hpp"

#include <git2.h>

#include <mutex>

namespace korvel {

void ensure_libgit2() {
    static std::once_flag once;
    std::call_once(once, [] { git_libgit2_init(); });
}

}  // namespace korvel
