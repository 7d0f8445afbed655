// A program with faults planted on purpose, for the check that the sanitizer run still reports the
// engine's own faults with its exemptions in force (the vptr ignore list for plugin interfaces, the
// leak and race suppressions, plugin modules kept loaded). Each mode does one thing:
//   leak         drops the only pointer to memory this program allocated
//   vptr         calls a member function on an object of another type
//   overflow     overflows a signed integer
//   race         two threads write one integer without synchronisation
//   plugin-call  calls through a VST3 interface into an object laid out as a C structure (a table of
//                functions behind its first pointer, no C++ type information), as a plugin made with
//                another framework does; this one must not be reported
#include <pluginterfaces/base/funknown.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <thread>

namespace quenlar::engine::canary {

struct Voice {
    virtual ~Voice() = default;
    virtual int note() const { return 60; }
};

struct Track {
    virtual ~Track() = default;
    virtual int index() const { return 1; }
};

int* volatile keptBlock = nullptr;

int leak() {
    keptBlock = new int[257];
    keptBlock[3] = 1;
    const int read = keptBlock[3];
    keptBlock = nullptr;
    return read - 1;
}

int vptr() {
    Track track;
    Voice* wrong = reinterpret_cast<Voice*>(&track);
    return wrong->note() == 60 ? 0 : 1;
}

int overflow(int argc) {
    volatile int value = INT_MAX;
    value = value + argc;
    return value == INT_MIN ? 0 : 1;
}

int shared = 0;

int race() {
    std::thread other([] { ++shared; });
    ++shared;
    other.join();
    return shared > 0 ? 0 : 1;
}

// The C layout of a VST3 object: offset to top and type information slots left empty, as a table made
// without a C++ compiler's help has them, then queryInterface, addRef and release.
Steinberg::tresult PLUGIN_API queryInterface(void*, const Steinberg::TUID, void** object) {
    *object = nullptr;
    return Steinberg::kNoInterface;
}
Steinberg::uint32 PLUGIN_API addRef(void*) { return 2; }
Steinberg::uint32 PLUGIN_API release(void*) { return 1; }

int pluginCall() {
    static const void* const slots[] = {nullptr, nullptr, reinterpret_cast<const void*>(&queryInterface),
                                        reinterpret_cast<const void*>(&addRef),
                                        reinterpret_cast<const void*>(&release)};
    struct CObject {
        const void* const* table;
    } object{slots + 2};
    auto* unknown = reinterpret_cast<Steinberg::FUnknown*>(&object);
    return unknown->addRef() == 2 && unknown->release() == 1 ? 0 : 1;
}

} // namespace quenlar::engine::canary

int main(int argc, char** argv) {
    using namespace quenlar::engine::canary;
    const char* mode = argc > 1 ? argv[1] : "";
    if (std::strcmp(mode, "leak") == 0)
        return leak();
    if (std::strcmp(mode, "vptr") == 0)
        return vptr();
    if (std::strcmp(mode, "overflow") == 0)
        return overflow(argc - 1);
    if (std::strcmp(mode, "race") == 0)
        return race();
    if (std::strcmp(mode, "plugin-call") == 0)
        return pluginCall();
    std::fprintf(stderr, "usage: sanitizer_canary leak|vptr|overflow|race|plugin-call\n");
    return 2;
}
