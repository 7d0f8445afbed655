#include "engine/model/ProjectRecordCost.h"

#include "engine/model/LenientJson.h"
#include "engine/model/ProjectText.h"
#include "engine/model/Session.h"

namespace quenlar::engine {
namespace {

using json = nlohmann::json;
using lenient::forEachElement;
using bridge::findMember;

constexpr std::size_t kInlineString = 15; // characters a std::string holds without a heap block
constexpr std::size_t kHeapBlock = 16;    // the allocator's header of each block

// The heap block a std::string of `length` characters holds.
std::size_t textBytes(std::size_t length) { return length > kInlineString ? length + 1 + kHeapBlock : 0; }

// The heap blocks of an object's string members, as the record's string fields
// would hold them (members the record has no field for are counted too: the
// count stays a safe estimate).
std::size_t stringBytes(const json& object) {
    std::size_t bytes = 0;
    for (const auto& member : object.items())
        if (member.value().is_string())
            bytes += textBytes(member.value().get_ref<const std::string&>().size());
    return bytes;
}

// Each element of a list that is an object (with `key` when given) costs its
// record and strings, plus what `inner` adds for its own lists.
template <typename Inner>
std::size_t listBytes(const json& owner, const char* list, std::size_t recordBytes, const char* key, Inner&& inner) {
    std::size_t bytes = 0;
    forEachElement(findMember(owner, list), [&](const json& element) {
        if (!element.is_object() || (key != nullptr && findMember(element, key) == nullptr))
            return;
        bytes += recordBytes + stringBytes(element) + inner(element);
    });
    return bytes;
}

std::size_t none(const json&) { return 0; }

// A record's parameter values are a copy of their part of the document: they
// take what that part of the tree takes (counted whole, also where the reader
// drops values nested too deep).
std::size_t paramsBytes(const json& owner, const char* key) {
    const json* params = findMember(owner, key);
    return params == nullptr ? 0 : measureProjectTree(*params).treeBytes;
}

std::size_t insertParamsBytes(const json& insert) { return paramsBytes(insert, "params"); }

// The session's tags: each string element of the array a copy of its text.
std::size_t tagsBytes(const json& doc) {
    const json* tags = findMember(doc, "tags");
    std::size_t bytes = 0;
    if (tags != nullptr && tags->is_array())
        for (const json& tag : *tags)
            if (tag.is_string())
                bytes += sizeof(std::string) + textBytes(tag.get_ref<const std::string&>().size());
    return bytes;
}

std::size_t clipsBytes(const json& owner) {
    return listBytes(owner, "clips", sizeof(ClipRecord), nullptr, [](const json& clip) {
        return listBytes(clip, "notes", sizeof(NoteRecord), nullptr, none) +
               listBytes(clip, "ccs", sizeof(CcRecord), nullptr, none);
    });
}

std::size_t chainBytes(const json& owner) {
    return listBytes(owner, "inserts", sizeof(InsertRecord), "type", insertParamsBytes) +
           listBytes(owner, "sends", sizeof(SendRecord), "busId", none);
}

} // namespace

std::size_t projectRecordBytes(const json& doc) {
    if (!doc.is_object())
        return 0;
    // The session's own text fields and tags copy the document's strings.
    std::size_t bytes = sizeof(Session) + stringBytes(doc) + tagsBytes(doc);
    bytes += listBytes(doc, "tracks", sizeof(TrackRecord), "id", [](const json& track) {
        return paramsBytes(track, "instrumentParams") + chainBytes(track) + clipsBytes(track) +
               listBytes(track, "takeLanes", sizeof(TrackRecord::TakeLaneRecord), "id", clipsBytes);
    });
    bytes += listBytes(doc, "buses", sizeof(BusRecord), "id", chainBytes);
    bytes += listBytes(doc, "masterInserts", sizeof(InsertRecord), "type", insertParamsBytes);
    bytes += listBytes(doc, "automationLanes", sizeof(LaneRecord), "ownerId", [](const json& lane) {
        return listBytes(lane, "points", sizeof(AutomationPoint), nullptr, none);
    });
    bytes += listBytes(doc, "markers", sizeof(MarkerRecord), nullptr, none);
    bytes += listBytes(doc, "tempoMap", sizeof(TempoPoint), nullptr, none);
    bytes += listBytes(doc, "outputPaths", sizeof(OutputPathRecord), nullptr, none);
    bytes += listBytes(doc, "inputPaths", sizeof(InputPathRecord), nullptr, none);
    return bytes;
}

} // namespace quenlar::engine
