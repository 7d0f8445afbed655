#pragma once
// The base of the small objects the engine's VST3 code hands a plugin (streams,
// parameter changes, the component handler, the host application): it answers
// for its one interface and for FUnknown, and ignores reference counts, as the
// engine, not the plugin, decides how long each lives.

#include "pluginterfaces/base/funknown.h"

namespace quenlar::engine {

template <class Interface>
class Vst3HostObject : public Interface {
public:
    Steinberg::tresult PLUGIN_API queryInterface(const Steinberg::TUID iid, void** obj) override {
        QUERY_INTERFACE(iid, obj, Steinberg::FUnknown::iid, Interface)
        QUERY_INTERFACE(iid, obj, Interface::iid, Interface)
        *obj = nullptr;
        return Steinberg::kNoInterface;
    }
    Steinberg::uint32 PLUGIN_API addRef() override { return 1; }
    Steinberg::uint32 PLUGIN_API release() override { return 1; }
};

} // namespace quenlar::engine
