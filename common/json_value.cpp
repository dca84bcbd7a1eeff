#include "json.h"

namespace common::json {

std::optional<double> Value::numberAsDouble() const {
    if (const auto* i = asInteger()) {
        return static_cast<double>(*i);
    }
    if (const auto* d = asDouble()) {
        return *d;
    }
    return std::nullopt;
}

const Value* Value::find(std::string_view key) const {
    const auto* object = asObject();
    if (object == nullptr) {
        return nullptr;
    }
    auto it = object->find(std::string(key));
    return it == object->end() ? nullptr : &it->second;
}

}  // namespace common::json
