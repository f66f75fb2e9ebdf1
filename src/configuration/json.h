#pragma once

// The JSON value type of the settings and of the gateway's answers, for
// headers that need the type and nothing else of the configuration store.
#include <nlohmann/json.hpp>

namespace dorvane::configuration {
// JSON tree that keeps the order of object keys.
using Json = nlohmann::ordered_json;
}  // namespace dorvane::configuration
