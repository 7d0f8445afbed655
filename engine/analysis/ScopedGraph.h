#pragma once
// Offline graphs prepared for an analysis render. Main thread.

#include <memory>
#include <string>
#include <vector>

namespace quenlar::engine {

struct GraphSnapshot;

// A copy of `base` whose fader ramps and chain-suspend states are new and
// zeroed, so the render shares no running state with any other graph. With
// trackIds empty it plays the whole mix as the session does. Otherwise only
// the listed tracks play (solo in place through their routes, buses and the
// master chain), unmuted too when `unmute` is set; when no listed id names a
// track, returns null with "QNL-SESSION-0001" set.
std::shared_ptr<GraphSnapshot> scopeSnapshot(const GraphSnapshot& base, const std::vector<std::string>& trackIds,
                                             bool unmute, std::string& code, std::string& message);

// Resets every processor of the graph (track instruments and inserts, bus and
// master inserts, bypassed or not) and clears its keys' delay lines, so a
// render starts without the tails of an earlier one. Its processors must not
// be playing elsewhere.
void resetSnapshotDsp(const GraphSnapshot& graph);

} // namespace quenlar::engine
