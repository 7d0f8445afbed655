#include "engine/edit/MarkerEdits.h"

#include "bridge/ErrorCodes.h"
#include "engine/edit/EditMessages.h"
#include "engine/model/SaturatingArithmetic.h"

#include <algorithm>

namespace quenlar::engine {
namespace {

namespace msg = edit_msg;

// A marker position: negative ones are taken as 0, and like every position
// read from a project file it is held to the engine's range.
std::int64_t markerPosition(std::int64_t requested) {
    return std::clamp<std::int64_t>(requested, 0, kMaxSamplePosition);
}

void sortMarkers(std::vector<MarkerRecord>& markers) {
    std::stable_sort(markers.begin(), markers.end(), [](const MarkerRecord& a, const MarkerRecord& b) {
        return a.positionSamples < b.positionSamples;
    });
}

// The marker named by the request's markerId; null after the refusal.
MarkerRecord* lookupMarker(CommandContext& ctx) {
    const json* markerId = ctx.params.string("markerId");
    if (markerId == nullptr) {
        ctx.fail(errors::kBadParams, ctx.row.name + std::string(msg::kRequiresMarkerId));
        return nullptr;
    }
    const std::string& id = markerId->get_ref<const std::string&>();
    auto& markers = ctx.session.markers;
    const auto it = std::find_if(markers.begin(), markers.end(), [&](const MarkerRecord& m) { return m.id == id; });
    if (it == markers.end()) {
        ctx.fail(errors::kUnknownId, msg::kUnknownMarkerPrefix + id);
        return nullptr;
    }
    return &*it;
}

} // namespace

bool addMarker(CommandContext& ctx) {
    const auto position = ctx.params.position("positionSamples");
    if (!position)
        return ctx.fail(errors::kBadParams, msg::kAddMarkerRequires);
    // Read with defaults: a present value of another type is refused.
    MarkerRecord marker;
    marker.name = "Marker";
    if (const json* name = ctx.params.find("name")) {
        if (!name->is_string())
            return ctx.fail(errors::kBadParams, msg::kAddMarkerName);
        if (!ctx.namesWithinLimit({"name"}))
            return false;
        marker.name = name->get<std::string>();
    }
    if (const json* color = ctx.params.find("color")) {
        if (!color->is_string())
            return ctx.fail(errors::kBadParams, msg::kAddMarkerColor);
        marker.color = color->get<std::string>();
    }
    if (const json* viewZoom = ctx.params.find("viewZoom")) {
        if (!viewZoom->is_number())
            return ctx.fail(errors::kBadParams, msg::kAddMarkerViewZoom);
        marker.viewZoom = viewZoom->get<double>();
    }
    marker.positionSamples = markerPosition(*position);
    marker.id = ctx.newId("marker");
    ctx.session.markers.reserve(ctx.session.markers.size() + 1); // so the append below cannot fail

    ctx.recordUndo();
    ctx.reply["markerId"] = marker.id;
    ctx.session.markers.push_back(std::move(marker));
    sortMarkers(ctx.session.markers);
    return true;
}

// Takes what it finds of the right type and ignores the rest; the colour is
// set only when the marker is added.
bool updateMarker(CommandContext& ctx) {
    MarkerRecord* marker = lookupMarker(ctx);
    if (marker == nullptr)
        return false;
    if (!ctx.namesWithinLimit({"name"}))
        return false;
    MarkerRecord updated = *marker;
    if (const json* name = ctx.params.string("name"))
        updated.name = name->get<std::string>();
    if (const auto position = ctx.params.position("positionSamples"))
        updated.positionSamples = markerPosition(*position);
    if (const json* viewZoom = ctx.params.number("viewZoom"))
        updated.viewZoom = viewZoom->get<double>();
    ctx.recordUndo();
    *marker = std::move(updated);
    sortMarkers(ctx.session.markers);
    return true;
}

bool removeMarker(CommandContext& ctx) {
    const MarkerRecord* marker = lookupMarker(ctx);
    if (marker == nullptr)
        return false;
    auto& markers = ctx.session.markers;
    const auto index = marker - markers.data();
    ctx.recordUndo();
    markers.erase(markers.begin() + index);
    return true;
}

} // namespace quenlar::engine
