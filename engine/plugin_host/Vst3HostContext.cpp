/*
 * Supplies the module file of a bundle and the one host-application object that plugin classes are
 * initialised with. The object answers only with its name and creates no host objects.
 */
#include "engine/plugin_host/Vst3HostContext.h"
#include "engine/plugin_host/Vst3HostObject.h"

#include <cstring>

namespace quenlar::engine {
namespace {

using namespace Steinberg;
using namespace Steinberg::Vst;

class HostContext final : public Vst3HostObject<IHostApplication> {
public:
    tresult PLUGIN_API getName(String128 name) override {
        const char16 text[] = u"Quenlar";
        // sizeof(text) includes the terminating zero, so the whole name, with its end marker, is
        // copied into the 128-unit buffer.
        std::memcpy(name, text, sizeof(text));
        return kResultOk;
    }
    tresult PLUGIN_API createInstance(TUID, TUID, void** obj) override {
        *obj = nullptr;
        return kNotImplemented;
    }
};

} // namespace

juce::File vst3ModuleFile(const juce::String& fileOrIdentifier) {
    const juce::File file(fileOrIdentifier);
    if (!file.isDirectory())
        return file;
    // A bundle directory resolves to the shared object under Contents named after the bundle,
    // without its extension.
    return file.getChildFile("Contents").getChildFile("x86_64-linux").getChildFile(
        file.getFileNameWithoutExtension() + ".so");
}

IHostApplication& vst3HostContext() {
    static HostContext context;
    return context;
}

} // namespace quenlar::engine
