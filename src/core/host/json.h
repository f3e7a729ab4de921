// The JSON type of the whole application: members keep the order in which they were written,
// so records go out with their members in their documented order.
#pragma once

#include <nlohmann/json.hpp>

namespace kelvora {
using Json = nlohmann::ordered_json;
}  // namespace kelvora
