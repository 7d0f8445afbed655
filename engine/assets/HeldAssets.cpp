/*
 * Keeps a strong pointer for each file while the engine holds it and a weak pointer always, so
 * find returns the asset while anyone shares it. holdOnly and forgetIf walk the map. Letting go of
 * an asset with channel vectors puts it in parting. An entry is erased once it holds nothing and
 * its weak pointer has expired. returnFreed drops the parting assets that are now freed and then
 * calls returnFreedMemory once.
 */
#include "engine/assets/HeldAssets.h"

#include "engine/platform/FreedMemory.h"

#include <algorithm>
#include <iterator>

namespace quenlar::engine {

std::shared_ptr<const AudioAsset> HeldAssets::find(const FileIdentity& file) const {
    const auto it = entries.find(file);
    if (it == entries.end())
        return nullptr;
    // A held pointer is returned without locking; otherwise lock gives null once the last sharer
    // has gone.
    return it->second.held ? it->second.held : it->second.seen.lock();
}

void HeldAssets::hold(const FileIdentity& file, std::shared_ptr<const AudioAsset> asset) {
    // operator[] creates the entry, or overwrites both pointers of an existing one.
    Entry& entry = entries[file];
    entry.seen = asset;
    entry.held = std::move(asset);
}

void HeldAssets::letGo(Entry& entry) {
    // Samples in vectors come from the heap: the freed pages stay with the
    // allocator until they are handed back (returnFreed).
    if (!entry.held->channels.empty())
        parting.push_back(entry.held);
    entry.held.reset();
}

void HeldAssets::holdOnly(const std::function<bool(const FileIdentity& file)>& reached) {
    for (auto it = entries.begin(); it != entries.end();) {
        Entry& entry = it->second;
        if (reached(it->first)) {
            // The lock is null when nobody shares the asset any more; such an entry is erased just
            // below.
            if (!entry.held)
                entry.held = entry.seen.lock();
        } else if (entry.held) {
            letGo(entry);
        }
        // Right after a let-go, an asset nobody else shares has expired, so its entry goes in the
        // same pass.
        it = !entry.held && entry.seen.expired() ? entries.erase(it) : std::next(it);
    }
}

void HeldAssets::forgetIf(const std::function<bool(const AudioAsset&)>& drop) {
    for (auto it = entries.begin(); it != entries.end();) {
        Entry& entry = it->second;
        const std::shared_ptr<const AudioAsset> asset = entry.held ? entry.held : entry.seen.lock();
        // An entry whose asset is no longer shared is forgotten without asking drop.
        const bool forget = !asset || drop(*asset);
        if (forget && entry.held)
            letGo(entry);
        it = forget ? entries.erase(it) : std::next(it);
    }
}

void HeldAssets::clear() {
    entries.clear();
    parting.clear();
}

std::size_t HeldAssets::size() const {
    return static_cast<std::size_t>(
        std::count_if(entries.begin(), entries.end(), [](const auto& item) { return !item.second.seen.expired(); }));
}

std::size_t HeldAssets::heldCount() const {
    return static_cast<std::size_t>(
        std::count_if(entries.begin(), entries.end(), [](const auto& item) { return item.second.held != nullptr; }));
}

bool HeldAssets::returnFreed() {
    // Only assets that have expired are removed; those still shared stay for a later call.
    const auto freed = std::erase_if(parting, [](const auto& asset) { return asset.expired(); });
    if (freed == 0)
        return false;
    returnFreedMemory();
    return true;
}

} // namespace quenlar::engine
