#pragma once
// How the operations over records that need audio (re-rendering a stretched
// clip, reloading a frozen track's file) reach the asset cache without knowing
// its owner. Main thread, core mutex held by the caller.

#include <functional>
#include <memory>
#include <string>

namespace quenlar::engine {

struct AudioAsset;

// The source asset of a file, empty when it cannot be loaded.
using SourceLoader = std::function<std::shared_ptr<const AudioAsset>(const std::string& path)>;

} // namespace quenlar::engine
