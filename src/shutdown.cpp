#include "shutdown.hpp"
