#pragma once
// Starting a helper program (the desktop's opener) that outlives the call.

#include <string>
#include <vector>

#include "error.hpp"

namespace korvel::process {

// Starts argv[0] (looked up in PATH when it has no "/") with exactly these
// arguments, no shell, and returns once it runs; it is never waited for and
// leaves no zombie behind. Standard input is /dev/null and standard output
// goes to standard error, which in the headless host carries no protocol.
// Fails with the system's text when the program cannot be started.
Status spawn_detached(const std::vector<std::string>& argv);

}  // namespace korvel::process
