/*
 * Gets parameter roles for a VST3 instance hosted by JUCE by reaching its IComponent through
 * JUCE's extensions visitor. If that component also answers IEditController, the roles are read
 * from it directly. Otherwise the module JUCE already loaded is opened again without loading. Its
 * factory builds a component and controller of the matching class, connects them as a host does,
 * and the controller is read. Second-instance readings are kept in a process-wide map under a
 * mutex, keyed by module, plugin name and controller class. A null result is kept too, so a failed
 * reading is never repeated.
 */
#include "engine/plugin_host/JuceVst3Roles.h"

#include "engine/plugin_host/Vst3ControllerRoles.h"
#include "engine/plugin_host/Vst3HostContext.h"

#include "pluginterfaces/base/ipluginbase.h"
#include "pluginterfaces/base/smartpointer.h"
#include "pluginterfaces/vst/ivstaudioprocessor.h"
#include "pluginterfaces/vst/ivstcomponent.h"
#include "pluginterfaces/vst/ivstmessage.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quenlar::engine {
namespace {

using namespace Steinberg;
using namespace Steinberg::Vst;

using Roles = std::map<std::uint32_t, ParamRole>;

// The processor object of a plugin JUCE's VST3 format hosts, or null.
IComponent* hostedComponent(const juce::AudioPluginInstance& instance) {
    struct Visitor final : juce::ExtensionsVisitor {
        IComponent* component = nullptr;
        // Only a VST3 client is visited; for any other format, component stays null.
        void visitVST3Client(const VST3Client& client) override { component = client.getIComponentPtr(); }
    } visitor;
    instance.getExtensions(visitor);
    return visitor.component;
}

Roles rolesOf(IEditController& controller) {
    Roles out;
    // A later entry with the same ID replaces an earlier one.
    for (const auto& [id, role] : vst3ControllerRoles(controller))
        out[id] = role;
    return out;
}

// A module JUCE has loaded, held open while it is read (never loaded here).
class LoadedModule {
public:
    explicit LoadedModule(const juce::File& file)
        : handle(dlopen(file.getFullPathName().toRawUTF8(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD)) {}
    ~LoadedModule() {
        if (handle != nullptr)
            dlclose(handle);
    }
    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;

    IPtr<IPluginFactory> factory() const {
        auto get = handle != nullptr ? reinterpret_cast<IPluginFactory* (*)()>(dlsym(handle, "GetPluginFactory")) : nullptr;
        // owned adopts the reference the factory function returns, without adding another.
        return get != nullptr ? owned(get()) : IPtr<IPluginFactory>();
    }

private:
    void* handle;
};

// A processor and its controller of one class, connected as a host connects
// them, made only to read the controller; ended when it goes.
class ReadingInstance {
public:
    ~ReadingInstance() {
        // The two points are disconnected in both directions before either object is terminated.
        // The controller is terminated before the component.
        if (componentPoint && controllerPoint) {
            componentPoint->disconnect(controllerPoint);
            controllerPoint->disconnect(componentPoint);
        }
        componentPoint = nullptr;
        controllerPoint = nullptr;
        if (controller)
            controller->terminate();
        controller = nullptr;
        if (component)
            component->terminate();
        component = nullptr;
    }

    // The class among `classes` whose processor names `controllerId` as its controller.
    bool make(IPluginFactory& factory, const std::vector<TUID*>& classes, const TUID controllerId) {
        for (TUID* cid : classes) {
            IComponent* made = nullptr;
            if (factory.createInstance(*cid, IComponent::iid, reinterpret_cast<void**>(&made)) != kResultOk ||
                made == nullptr)
                continue;
            IPtr<IComponent> candidate = owned(made);
            // A class whose initialize fails is skipped. The candidate is released without
            // terminate.
            if (candidate->initialize(&vst3HostContext()) != kResultOk)
                continue;
            TUID named{};
            // The two TUIDs are compared byte for byte over all 16 bytes.
            if (candidate->getControllerClassId(named) == kResultOk && std::memcmp(named, controllerId, sizeof(TUID)) == 0) {
                component = candidate;
                break;
            }
            // A class with a different controller is terminated here and released when candidate
            // goes out of scope.
            candidate->terminate();
        }
        if (!component)
            return false;
        IEditController* madeController = nullptr;
        if (factory.createInstance(controllerId, IEditController::iid, reinterpret_cast<void**>(&madeController)) !=
                kResultOk ||
            madeController == nullptr)
            return false;
        IPtr<IEditController> candidate = owned(madeController);
        // On this failure the matched component stays held, and the destructor terminates it.
        if (candidate->initialize(&vst3HostContext()) != kResultOk)
            return false;
        controller = candidate;
        IConnectionPoint* point = nullptr;
        if (component->queryInterface(IConnectionPoint::iid, reinterpret_cast<void**>(&point)) == kResultOk)
            componentPoint = owned(point);
        point = nullptr;
        if (controller->queryInterface(IConnectionPoint::iid, reinterpret_cast<void**>(&point)) == kResultOk)
            controllerPoint = owned(point);
        // Connecting happens only when both objects give a connection point; otherwise the
        // controller is read unconnected.
        if (componentPoint && controllerPoint) {
            componentPoint->connect(controllerPoint);
            controllerPoint->connect(componentPoint);
        }
        return true;
    }

    IEditController* editController() const { return controller; }

private:
    IPtr<IComponent> component;
    IPtr<IEditController> controller;
    IPtr<IConnectionPoint> componentPoint;
    IPtr<IConnectionPoint> controllerPoint;
};

// The roles read from a second instance of the class whose controller class is `controllerId`.
std::shared_ptr<const Roles> readFromSecondInstance(const juce::PluginDescription& description, const TUID controllerId) {
    const LoadedModule module(vst3ModuleFile(description.fileOrIdentifier));
    IPtr<IPluginFactory> factory = module.factory();
    // No factory when the module is not already loaded or exports no GetPluginFactory; the result
    // is null.
    if (!factory)
        return nullptr;
    // The audio effect classes, the one of the plugin's name first.
    std::vector<PClassInfo> infos;
    for (int32 i = 0; i < factory->countClasses(); ++i) {
        PClassInfo info{};
        if (factory->getClassInfo(i, &info) == kResultOk && std::strcmp(info.category, kVstAudioEffectClass) == 0)
            infos.push_back(info);
    }
    // The classes named as the description move to the front, and the order is otherwise kept.
    // When several processor classes name the same controller, the one with the plugin's name is
    // tried first.
    std::stable_partition(infos.begin(), infos.end(), [&](const PClassInfo& info) {
        return juce::String(juce::CharPointer_UTF8(info.name)) == description.name;
    });
    // These pointers into infos stay valid because infos is no longer resized.
    std::vector<TUID*> classes;
    for (PClassInfo& info : infos)
        classes.push_back(&info.cid);
    std::shared_ptr<const Roles> roles;
    {
        // Declared after module, the reading instance is torn down while the module is still open.
        ReadingInstance reading;
        if (reading.make(*factory, classes, controllerId))
            roles = std::make_shared<const Roles>(rolesOf(*reading.editController()));
    }
    return roles;
}

} // namespace

bool juceHostsVst3(const juce::AudioPluginInstance& instance) { return hostedComponent(instance) != nullptr; }

std::shared_ptr<const Roles> juceHostedVst3Roles(const juce::AudioPluginInstance& instance) {
    IComponent* component = hostedComponent(instance);
    if (component == nullptr)
        return nullptr;
    // A processor that is its own controller: JUCE holds that same object.
    IEditController* same = nullptr;
    // queryInterface adds a reference, which owned adopts and releases at return. This path is not
    // cached.
    if (component->queryInterface(IEditController::iid, reinterpret_cast<void**>(&same)) == kResultOk &&
        same != nullptr) {
        IPtr<IEditController> controller = owned(same);
        return std::make_shared<const Roles>(rolesOf(*controller));
    }
    TUID controllerId{};
    if (component->getControllerClassId(controllerId) != kResultOk)
        return nullptr;
    const juce::PluginDescription description = instance.getPluginDescription();
    // The key holds the raw 16 bytes of the controller ID after newline-separated path and name.
    const std::string key = description.fileOrIdentifier.toStdString() + "\n" + description.name.toStdString() +
                            "\n" + std::string(reinterpret_cast<const char*>(controllerId), sizeof(TUID));
    static std::mutex cacheMutex;
    static std::map<std::string, std::shared_ptr<const Roles>> cache;
    {
        const std::lock_guard<std::mutex> lock(cacheMutex);
        if (auto found = cache.find(key); found != cache.end())
            return found->second;
    }
    // The reading runs outside the lock, so two threads may read the same class at once.
    std::shared_ptr<const Roles> roles = readFromSecondInstance(description, controllerId);
    const std::lock_guard<std::mutex> lock(cacheMutex);
    // emplace keeps an entry already stored, so a thread that lost the race drops its own reading
    // and returns the first one.
    return cache.emplace(key, std::move(roles)).first->second;
}

} // namespace quenlar::engine
