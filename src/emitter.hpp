#pragma once
// How native code reaches the interface: a named event with a JSON payload.
// The desktop window and the headless host each provide one.

#include <memory>
#include <string>

#include "error.hpp"
#include "json/json_util.hpp"

namespace korvel {

class EventEmitter {
public:
    virtual ~EventEmitter() = default;
    virtual Status emit(const std::string& event, const ojson& payload) = 0;
};

using AppHandle = std::shared_ptr<EventEmitter>;

}  // namespace korvel
