#pragma once
// The one reader of a request's params. A params value that is no object reads
// as an empty one. Typed lookups give the member only when it has the asked JSON
// type; integer reads refuse (a JSON integer beyond int64) or saturate (held to
// the target range), as the command documents. `refusal` builds the uniform
// refusal text: the command's name, " requires ", the keys with their types and
// a period.

#include "bridge/JsonNumbers.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <cstddef>
#include <optional>
#include <string>

namespace quenlar::bridge {

// The member of an object; null when the key is absent or the value is no object.
inline const nlohmann::json* findMember(const nlohmann::json& object, const char* key) {
    if (!object.is_object())
        return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

class Params {
public:
    using json = nlohmann::json;

    explicit Params(const json& params) : params_(params.is_object() ? params : empty()) {}

    const json& raw() const { return params_; }

    // The member, of any type; null when absent.
    const json* find(const char* key) const { return findMember(params_, key); }
    bool has(const char* key) const { return find(key) != nullptr; }

    // The member when present with that JSON type; null otherwise.
    const json* string(const char* key) const { return typed(key, &json::is_string); }
    const json* boolean(const char* key) const { return typed(key, &json::is_boolean); }
    const json* number(const char* key) const { return typed(key, &json::is_number); }
    const json* integer(const char* key) const { return typed(key, &json::is_number_integer); }
    const json* object(const char* key) const { return typed(key, &json::is_object); }
    const json* array(const char* key) const { return typed(key, &json::is_array); }

    // A JSON integer within int64; empty for anything else (floats included).
    std::optional<std::int64_t> int64(const char* key) const {
        std::int64_t out = 0;
        const json* value = find(key);
        if (value == nullptr || !readInt64(*value, out))
            return std::nullopt;
        return out;
    }
    // Any JSON number with its fraction cut off, when within int64.
    std::optional<std::int64_t> truncatedInt64(const char* key) const {
        std::int64_t out = 0;
        const json* value = find(key);
        if (value == nullptr || !readTruncatedInt64(*value, out))
            return std::nullopt;
        return out;
    }
    // A JSON integer held to int64 (larger unsigned values read as its maximum).
    std::optional<std::int64_t> saturatedInt64(const char* key) const {
        const json* value = integer(key);
        if (value == nullptr)
            return std::nullopt;
        return saturatingInt64(*value);
    }
    // A JSON integer held to the position range (every sample position, length
    // and offset a command stores is read this way).
    std::optional<std::int64_t> position(const char* key) const {
        const auto value = saturatedInt64(key);
        if (!value)
            return std::nullopt;
        return clampPosition(*value);
    }
    // A JSON integer within int64 (refused beyond it, as int64), then held to the position range.
    std::optional<std::int64_t> checkedPosition(const char* key) const {
        const auto value = int64(key);
        if (!value)
            return std::nullopt;
        return clampPosition(*value);
    }
    // A JSON integer held to int.
    std::optional<int> saturatedInt(const char* key) const {
        const json* value = integer(key);
        if (value == nullptr)
            return std::nullopt;
        return bridge::saturatingInt(*value);
    }

    // False only for a present number that single precision cannot hold (1e39
    // would become infinity); absent and non-number values are left to the caller.
    bool fitsFloat(const char* key) const {
        const json* value = number(key);
        return value == nullptr || std::isfinite(static_cast<float>(value->get<double>()));
    }

    // Only a JSON boolean true counts; a missing key or any other type is false.
    bool isTransient() const {
        const json* value = boolean("transient");
        return value != nullptr && value->get<bool>();
    }

    // False only for a present string longer than `maxBytes` bytes (UTF-8 bytes,
    // not characters); another type is left to the caller's own check.
    bool stringWithin(const char* key, std::size_t maxBytes) const {
        const json* value = string(key);
        return value == nullptr || value->get_ref<const std::string&>().size() <= maxBytes;
    }

    // "<command> requires <key>: string of at most <n> bytes." — the refusal of
    // a text over its length limit, in the uniform wording.
    static std::string tooLong(const std::string& command, const char* key, std::size_t maxBytes) {
        return refusal(command, std::string(key) + ": string of at most " + std::to_string(maxBytes) + " bytes");
    }

    // "<command> requires <keys>." — the uniform refusal text.
    static std::string refusal(const std::string& command, const std::string& keys) {
        return command + " requires " + keys + ".";
    }

private:
    static const json& empty() {
        static const json object = json::object();
        return object;
    }
    const json* typed(const char* key, bool (json::*test)() const noexcept) const {
        const json* value = find(key);
        return value != nullptr && (value->*test)() ? value : nullptr;
    }

    const json& params_;
};

} // namespace quenlar::bridge
