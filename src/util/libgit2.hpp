#pragma once
// libgit2 must be initialised once per process before any repository call;
// every reader of repositories goes through this.

namespace korvel {

void ensure_libgit2();

}  // namespace korvel
