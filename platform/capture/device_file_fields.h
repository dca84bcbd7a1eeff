// Optional fields of the virtual-device file: each reader leaves `out` as it is when the
// key is absent, and returns false when the key holds a value of the wrong type.
#pragma once

#include <cmath>
#include <string>

#include "common/json.h"

namespace platform::capture {

inline bool readString(const common::json::Value& object, const char* key, std::string& out) {
    const common::json::Value* v = object.find(key);
    if (v == nullptr) {
        return true;
    }
    if (!v->isString()) {
        return false;
    }
    out = *v->asString();
    return true;
}

inline bool readBool(const common::json::Value& object, const char* key, bool& out) {
    const common::json::Value* v = object.find(key);
    if (v == nullptr) {
        return true;
    }
    if (!v->isBool()) {
        return false;
    }
    out = *v->asBool();
    return true;
}

// Any finite JSON number.
inline bool readNumber(const common::json::Value& object, const char* key, double& out) {
    const common::json::Value* v = object.find(key);
    if (v == nullptr) {
        return true;
    }
    auto number = v->numberAsDouble();
    if (!number || !std::isfinite(*number)) {
        return false;
    }
    out = *number;
    return true;
}

}  // namespace platform::capture
