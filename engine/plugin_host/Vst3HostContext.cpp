#include "engine/plugin_host/Vst3HostContext.h"

#include <cstring>

namespace quenlar::engine {
namespace {

using namespace Steinberg;
using namespace Steinberg::Vst;

class HostContext final : public IHostApplication {
public:
    tresult PLUGIN_API getName(String128 name) override {
        const char16 text[] = u"Quenlar";
        std::memcpy(name, text, sizeof(text));
        return kResultOk;
    }
    tresult PLUGIN_API createInstance(TUID, TUID, void** obj) override {
        *obj = nullptr;
        return kNotImplemented;
    }
    tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override {
        QUERY_INTERFACE(iid, obj, FUnknown::iid, IHostApplication)
        QUERY_INTERFACE(iid, obj, IHostApplication::iid, IHostApplication)
        *obj = nullptr;
        return kNoInterface;
    }
    // Lives as long as the program.
    uint32 PLUGIN_API addRef() override { return 1; }
    uint32 PLUGIN_API release() override { return 1; }
};

} // namespace

juce::File vst3ModuleFile(const juce::String& fileOrIdentifier) {
    const juce::File file(fileOrIdentifier);
    if (!file.isDirectory())
        return file;
    return file.getChildFile("Contents").getChildFile("x86_64-linux").getChildFile(
        file.getFileNameWithoutExtension() + ".so");
}

IHostApplication& vst3HostContext() {
    static HostContext context;
    return context;
}

} // namespace quenlar::engine
