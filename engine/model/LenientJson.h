#pragma once
// The field reads of the project-document reader, which never refuses: an
// absent key, or a value of the wrong JSON type, gives the caller's fallback.
// Every integer of a document is a position, a length or a frame count and is
// held to the range whose sums cannot overflow; a 32-bit field out of its range
// counts as absent; a float field must stay finite in single precision.

#include "bridge/JsonNumbers.h"
#include "bridge/Params.h"
#include "engine/model/SaturatingArithmetic.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace quenlar::engine::lenient {

using json = nlohmann::json;
using bridge::findMember;

inline bool hasString(const json& object, const char* key) {
    const json* value = findMember(object, key);
    return value != nullptr && value->is_string();
}

inline std::string readString(const json& object, const char* key, const std::string& fallback) {
    const json* value = findMember(object, key);
    return value != nullptr && value->is_string() ? value->get<std::string>() : fallback;
}

inline bool readBool(const json& object, const char* key, bool fallback) {
    const json* value = findMember(object, key);
    return value != nullptr && value->is_boolean() ? value->get<bool>() : fallback;
}

// Any JSON number that is finite as a double.
inline bool finiteNumber(const json& value, double& out) {
    if (!value.is_number())
        return false;
    out = value.get<double>();
    return std::isfinite(out);
}

inline double readDouble(const json& object, const char* key, double fallback) {
    const json* value = findMember(object, key);
    double d = 0.0;
    return value != nullptr && finiteNumber(*value, d) ? d : fallback;
}

// A number that stays finite in single precision (1e39 does not).
inline float readFloat(const json& object, const char* key, float fallback) {
    const json* value = findMember(object, key);
    double d = 0.0;
    if (value == nullptr || !finiteNumber(*value, d))
        return fallback;
    const auto f = static_cast<float>(d);
    return std::isfinite(f) ? f : fallback;
}

// Any number within int64, its fraction cut off, then clamped to the position range.
inline std::int64_t readInt64(const json& object, const char* key, std::int64_t fallback) {
    const json* value = findMember(object, key);
    std::int64_t v = 0;
    return value != nullptr && bridge::readTruncatedInt64(*value, v) ? clampPosition(v) : fallback;
}

// Values outside the int range count as absent rather than wrapping.
inline int readInt32(const json& object, const char* key, int fallback) {
    const json* value = findMember(object, key);
    std::int64_t v = 0;
    if (value == nullptr || !bridge::readTruncatedInt64(*value, v) || v < std::numeric_limits<int>::min() ||
        v > std::numeric_limits<int>::max())
        return fallback;
    return static_cast<int>(v);
}

// The list rule: an array gives its elements, an object its member values in
// key order, null (or an absent list) nothing, and any other value itself once.
template <typename Visit>
void forEachElement(const json* list, Visit&& visit) {
    if (list == nullptr || list->is_null())
        return;
    if (list->is_array() || list->is_object()) {
        for (const json& element : *list)
            visit(element);
        return;
    }
    visit(*list);
}

// Reads each element of a list with read(element, record) into a fresh
// record, keeping the records it accepts (returns true for).
template <typename Record, typename Read>
void readEach(const json* list, std::vector<Record>& out, Read&& read) {
    forEachElement(list, [&](const json& element) {
        Record record;
        if (read(element, record))
            out.push_back(std::move(record));
    });
}

} // namespace quenlar::engine::lenient
