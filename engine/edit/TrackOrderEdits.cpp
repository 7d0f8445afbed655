/*
 * Removes a track from the session's ordered track list or moves one to another place, locating it
 * with trackIndex by id. Both commands fail with unknown-id before recordUndo. removeTrack always
 * records undo once the track is found, while moveTrack records it only when the target index
 * differs from the current one.
 */
#include "engine/edit/TrackOrderEdits.h"

#include "bridge/ErrorCodes.h"
#include "engine/edit/EditMessages.h"

#include <algorithm>

namespace quenlar::engine {
namespace {

namespace msg = edit_msg;

// Index of the first track with that id; the track count when there is none.
std::size_t trackIndex(const Session& session, const std::string& id) {
    const auto& tracks = session.tracks;
    // Subtracting begin from find_if's result gives the index, which equals the size when find_if
    // reaches end.
    return static_cast<std::size_t>(
        std::find_if(tracks.begin(), tracks.end(), [&](const TrackRecord& t) { return t.id == id; }) -
        tracks.begin());
}

} // namespace

bool removeTrack(CommandContext& ctx) {
    const json* trackId = ctx.params.string("trackId");
    if (trackId == nullptr)
        return ctx.fail(errors::kBadParams, msg::kRemoveTrackRequires);
    const std::string& id = trackId->get_ref<const std::string&>();
    auto& tracks = ctx.session.tracks;
    const std::size_t index = trackIndex(ctx.session, id);
    if (index == tracks.size())
        return ctx.fail(errors::kUnknownId, msg::kUnknownTrackPrefix + id);
    ctx.recordUndo();
    tracks.erase(tracks.begin() + static_cast<std::ptrdiff_t>(index));
    return true;
}

bool moveTrack(CommandContext& ctx) {
    const json* trackId = ctx.params.string("trackId");
    const auto toIndex = ctx.params.saturatedInt64("toIndex");
    if (trackId == nullptr || !toIndex)
        return ctx.fail(errors::kBadParams, msg::kMoveTrackRequires);
    const std::string& id = trackId->get_ref<const std::string&>();
    auto& tracks = ctx.session.tracks;
    const std::size_t from = trackIndex(ctx.session, id);
    if (from == tracks.size())
        return ctx.fail(errors::kUnknownId, msg::kUnknownTrackPrefix + id);
    // from was found, so the list is not empty and last is at least 0.
    const auto last = static_cast<std::int64_t>(tracks.size()) - 1;
    // With three tracks, a toIndex of 10 becomes 2 and -4 becomes 0.
    const auto to = static_cast<std::size_t>(std::clamp<std::int64_t>(*toIndex, 0, last));
    if (to == from)
        return true; // in place already: nothing to record, yet an edit like any other
    ctx.recordUndo();
    // One rotation of the span between the two places keeps the others in order.
    if (to < from)
        std::rotate(tracks.begin() + static_cast<std::ptrdiff_t>(to), tracks.begin() + static_cast<std::ptrdiff_t>(from),
                    tracks.begin() + static_cast<std::ptrdiff_t>(from) + 1);
    else
        std::rotate(tracks.begin() + static_cast<std::ptrdiff_t>(from),
                    tracks.begin() + static_cast<std::ptrdiff_t>(from) + 1,
                    tracks.begin() + static_cast<std::ptrdiff_t>(to) + 1);
    return true;
}

} // namespace quenlar::engine
