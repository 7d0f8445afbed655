/*
 * Command handlers for automation lanes. Each handler finds its lane (by id) or its owner (a track
 * or bus) and checks its params, refusing through ctx.fail before anything changes. Only then does
 * it call recordUndo and edit `session.automationLanes`, so a refused command leaves no undo
 * entry. Points enter a lane through setPoint, which gives an existing point at the same time the
 * new value. Appended points are re-sorted by time. writeFaderAutomation is the one path here that
 * is driven by mixer edits; it records no undo and reports no failure.
 */
#include "engine/edit/AutomationEdits.h"

#include "bridge/ErrorCodes.h"
#include "engine/edit/EditMessages.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace quenlar::engine {
namespace {

namespace msg = edit_msg;

// Linear search by id; returns the first match, or null when there is none.
LaneRecord* findLane(Session& session, const std::string& laneId) {
    for (LaneRecord& lane : session.automationLanes)
        if (lane.id == laneId)
            return &lane;
    return nullptr;
}

// The handlers here create a lane only when this returns null, so each owner/param pair gets at
// most one lane from them.
LaneRecord* findLaneFor(Session& session, const std::string& ownerId, const std::string& param) {
    for (LaneRecord& lane : session.automationLanes)
        if (lane.ownerId == ownerId && lane.param == param)
            return &lane;
    return nullptr;
}

// The lane a command addresses by `laneId`, or null after the refusal.
LaneRecord* lookupLane(CommandContext& ctx) {
    // A missing or non-string laneId fails as bad params, and the message starts with the
    // command's name.
    const json* laneId = ctx.params.string("laneId");
    if (laneId == nullptr) {
        ctx.fail(errors::kBadParams, std::string(ctx.row.name) + msg::kRequiresLaneId);
        return nullptr;
    }
    const std::string& id = laneId->get_ref<const std::string&>();
    LaneRecord* lane = findLane(ctx.session, id);
    // The lane is null here too, so the caller returns without a second refusal.
    if (lane == nullptr)
        ctx.fail(errors::kUnknownId, msg::kUnknownLanePrefix + id);
    return lane;
}

// A point's time and value from an object's `timeSample` (a JSON integer) and
// `value` (a number single precision can hold: a larger one would play as
// infinity); empty when either is missing or unusable.
std::optional<AutomationPoint> readPoint(const bridge::Params& object) {
    const auto time = object.checkedPosition("timeSample");
    const json* value = object.number("value");
    if (!time || value == nullptr)
        return std::nullopt;
    // Narrowing to float turns a number beyond float range, such as 1e39, into infinity, which the
    // next check refuses.
    const float stored = static_cast<float>(value->get<double>());
    if (!std::isfinite(stored))
        return std::nullopt;
    return AutomationPoint{*time, stored};
}

// Gives the first point at the time the value, or appends the point; true when appended.
bool setPoint(LaneRecord& lane, const AutomationPoint& point) {
    // Linear scan that matches only the first point at that time; updating a value leaves the
    // order unchanged, so the caller need not re-sort.
    for (AutomationPoint& existing : lane.points)
        if (existing.time == point.time) {
            existing.value = point.value;
            return false;
        }
    // The appended point may be out of time order until the caller sorts.
    lane.points.push_back(point);
    return true;
}

void sortPoints(LaneRecord& lane) {
    // A stable sort, so points with equal times keep their relative order.
    std::stable_sort(lane.points.begin(), lane.points.end(),
                     [](const AutomationPoint& a, const AutomationPoint& b) { return a.time < b.time; });
}

} // namespace

bool addAutomationLane(CommandContext& ctx) {
    const json* ownerId = ctx.params.string("ownerId");
    const json* param = ctx.params.string("param");
    if (ownerId == nullptr || param == nullptr)
        return ctx.fail(errors::kBadParams, msg::kAddLaneRequires);
    const std::string& owner = ownerId->get_ref<const std::string&>();
    // Lanes can belong only to an existing track or bus.
    if (findTrack(ctx.session, owner) == nullptr && findBus(ctx.session, owner) == nullptr)
        return ctx.fail(errors::kUnknownId, msg::kUnknownOwnerPrefix + owner);
    const std::string& target = param->get_ref<const std::string&>();
    // A second lane for the same owner and param is refused as forbidden, not as bad params.
    if (findLaneFor(ctx.session, owner, target) != nullptr)
        return ctx.fail(errors::kForbidden, msg::kLaneExists);

    ctx.recordUndo();
    LaneRecord lane;
    lane.id = ctx.newId("lane");
    lane.ownerId = owner;
    lane.param = target;
    // The id goes into the reply before the move, because the move empties `lane`.
    ctx.reply["laneId"] = lane.id;
    ctx.session.automationLanes.push_back(std::move(lane));
    return true;
}

bool removeAutomationLane(CommandContext& ctx) {
    const LaneRecord* lane = lookupLane(ctx);
    if (lane == nullptr)
        return false;
    ctx.recordUndo();
    auto& lanes = ctx.session.automationLanes;
    // `lane` points into the vector, so the index is its distance from data(); the erase
    // invalidates the pointer.
    lanes.erase(lanes.begin() + (lane - lanes.data()));
    return true;
}

bool setAutomationLaneEnabled(CommandContext& ctx) {
    LaneRecord* lane = lookupLane(ctx);
    if (lane == nullptr)
        return false;
    // Only a JSON boolean counts; a missing or other value is refused before the undo entry.
    const json* enabled = ctx.params.boolean("enabled");
    if (enabled == nullptr)
        return ctx.fail(errors::kBadParams, msg::kEnabledRequired);
    ctx.recordUndo();
    lane->enabled = enabled->get<bool>();
    return true;
}

bool setAutomationPoint(CommandContext& ctx) {
    LaneRecord* lane = lookupLane(ctx);
    if (lane == nullptr)
        return false;
    const auto point = readPoint(ctx.params);
    if (!point)
        return ctx.fail(errors::kBadParams, msg::kSetPointRequires);
    ctx.recordUndo();
    // A sort is needed only when setPoint appended; a value update keeps the order.
    if (setPoint(*lane, *point))
        sortPoints(*lane);
    return true;
}

bool setAutomationPoints(CommandContext& ctx) {
    LaneRecord* lane = lookupLane(ctx);
    if (lane == nullptr)
        return false;
    const json* points = ctx.params.array("points");
    // An empty array is refused like a missing one.
    if (points == nullptr || points->empty())
        return ctx.fail(errors::kBadParams, msg::kSetPointsRequires);
    std::vector<AutomationPoint> given;
    given.reserve(points->size());
    for (const json& element : *points) {
        const auto point = readPoint(bridge::Params(element));
        if (!point)
            return ctx.fail(errors::kBadParams, msg::kSetPointsElementPrefix + std::to_string(given.size()) +
                                                    msg::kSetPointsElementSuffix);
        given.push_back(*point);
    }
    // Room for every point first, so nothing below can fail half-way.
    lane->points.reserve(lane->points.size() + given.size());

    ctx.recordUndo();
    // The range is cleared only when both ends are given, and both ends are inclusive: from 100 to
    // 200 removes points at 100, 150 and 200. With from greater than to, nothing is removed.
    const auto from = ctx.params.checkedPosition("replaceFromSample");
    const auto to = ctx.params.checkedPosition("replaceToSample");
    if (from && to)
        std::erase_if(lane->points, [&](const AutomationPoint& p) { return *from <= p.time && p.time <= *to; });
    // Two given points at the same time leave one point holding the later value.
    for (const AutomationPoint& point : given)
        setPoint(*lane, point);
    sortPoints(*lane);
    // pointsWritten counts the given elements, including ones that only overwrote a value.
    ctx.reply["pointsWritten"] = given.size();
    ctx.reply["pointsInLane"] = lane->points.size();
    return true;
}

bool removeAutomationPoint(CommandContext& ctx) {
    LaneRecord* lane = lookupLane(ctx);
    if (lane == nullptr)
        return false;
    const auto time = ctx.params.checkedPosition("timeSample");
    if (!time)
        return ctx.fail(errors::kBadParams, msg::kTimeSampleRequired);
    ctx.recordUndo();
    // Removes every point at that time; a time that matches nothing still succeeds, with an undo
    // entry.
    std::erase_if(lane->points, [&](const AutomationPoint& p) { return p.time == *time; });
    return true;
}

void writeFaderAutomation(CommandContext& ctx, const std::string& ownerId, const char* param, float value) {
    // An empty time means the owner's mode or the transport does not allow writing, so nothing
    // changes.
    const auto time = ctx.services.automationWriteTime(ownerId);
    if (!time)
        return;
    LaneRecord* lane = findLaneFor(ctx.session, ownerId, param);
    // The lane is made without checking that the owner exists, and without an undo entry of its
    // own.
    if (lane == nullptr) {
        LaneRecord made;
        made.id = ctx.newId("lane");
        made.ownerId = ownerId;
        made.param = param;
        // emplace_back may reallocate the vector, so the pointer is taken from its return value.
        lane = &ctx.session.automationLanes.emplace_back(std::move(made));
    }
    if (setPoint(*lane, AutomationPoint{*time, value}))
        sortPoints(*lane);
}

} // namespace quenlar::engine
