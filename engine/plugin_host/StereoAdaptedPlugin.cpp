// processBlock runs on the processing thread: no lock, no allocation while
// blocks fit the prepared scratch and the events fit the reserved buffer.
#include "engine/plugin_host/StereoAdaptedPlugin.h"

#include "engine/plugin_host/PluginDsp.h"

#include <algorithm>

namespace quenlar::engine {
namespace {

// Scratch is prepared for at least this many samples even when the announced block is smaller: a
// maxBlock of 512 still gets room for 8192, so a larger block than announced still fits without
// allocating.
constexpr int kMinScratchBlock = 8192;
// Reserved once in the constructor for secondMidi, so copying a block's events on the processing
// thread allocates only when they pass this size.
constexpr int kReservedMidiBytes = 16 * 1024;

// A parameter of the adapted plugin: reads the first instance's, and sets
// both instances' (the second one's is absent unless the plugin runs dual mono).
class PairedParameter final : public juce::AudioPluginInstance::HostedParameter {
public:
    // Holds the two parameters by reference and pointer without owning them; they belong to the
    // instances the adapter keeps.
    PairedParameter(juce::AudioProcessorParameter& first, juce::AudioProcessorParameter* second)
        : first_(first), second_(second) {}

    float getValue() const override { return first_.getValue(); }
    // A host change goes to both instances alike, while every getter reads only the first, so the
    // second's own value is never reported.
    void setValue(float value) override {
        first_.setValue(value);
        if (second_ != nullptr)
            second_->setValue(value);
    }
    float getDefaultValue() const override { return first_.getDefaultValue(); }
    juce::String getName(int maximumLength) const override { return first_.getName(maximumLength); }
    juce::String getLabel() const override { return first_.getLabel(); }
    int getNumSteps() const override { return first_.getNumSteps(); }
    bool isDiscrete() const override { return first_.isDiscrete(); }
    bool isBoolean() const override { return first_.isBoolean(); }
    juce::String getText(float value, int maximumLength) const override { return first_.getText(value, maximumLength); }
    float getValueForText(const juce::String& text) const override { return first_.getValueForText(text); }
    bool isOrientationInverted() const override { return first_.isOrientationInverted(); }
    bool isAutomatable() const override { return first_.isAutomatable(); }
    bool isMetaParameter() const override { return first_.isMetaParameter(); }
    Category getCategory() const override { return first_.getCategory(); }
    juce::StringArray getAllValueStrings() const override { return first_.getAllValueStrings(); }
    // Uses the hosted ID when the first's parameter has one, else its index as text, for example
    // "3".
    juce::String getParameterID() const override {
        if (auto* hosted = dynamic_cast<const juce::HostedAudioProcessorParameter*>(&first_))
            return hosted->getParameterID();
        return juce::String(first_.getParameterIndex());
    }

private:
    juce::AudioProcessorParameter& first_;
    juce::AudioProcessorParameter* second_;
};

// A missing or disabled main bus counts as 0 channels, so a plugin without inputs reads as 0
// inputs.
int mainChannels(const juce::AudioProcessor& plugin, bool isInput) {
    const auto* bus = plugin.getBus(isInput, 0);
    return bus == nullptr || !bus->isEnabled() ? 0 : bus->getNumberOfChannels();
}

// Puts `in` and `out` on bus 0 of each direction and disables every other bus, keeping the
// plugin's bus counts so the layout matches them.
juce::AudioProcessor::BusesLayout mainOnly(const juce::AudioProcessor& plugin, const juce::AudioChannelSet& in,
                                           const juce::AudioChannelSet& out) {
    juce::AudioProcessor::BusesLayout layout;
    for (int i = 0; i < plugin.getBusCount(true); ++i)
        layout.inputBuses.add(i == 0 ? in : juce::AudioChannelSet::disabled());
    for (int i = 0; i < plugin.getBusCount(false); ++i)
        layout.outputBuses.add(i == 0 ? out : juce::AudioChannelSet::disabled());
    return layout;
}

} // namespace

// The output is always stereo; a stereo input is added only when the wrapped plugin has input
// buses at all.
juce::AudioProcessor::BusesProperties StereoAdaptedPlugin::stereoBuses(bool withInput) {
    auto buses = BusesProperties().withOutput("Output", juce::AudioChannelSet::stereo(), true);
    return withInput ? buses.withInput("Input", juce::AudioChannelSet::stereo(), true) : buses;
}

// Makes one PairedParameter per parameter of the first instance, paired by index with the
// second's; when the second has fewer, the rest get no partner. The edit counters start at zero,
// one per parameter, and the latency is copied from the first.
StereoAdaptedPlugin::StereoAdaptedPlugin(Fit fit, std::unique_ptr<juce::AudioPluginInstance> first,
                                         std::unique_ptr<juce::AudioPluginInstance> second,
                                         const KnownParameterRoles* known)
    : AudioPluginInstance(stereoBuses(first->getBusCount(true) > 0)), fit_(fit), first_(std::move(first)),
      second_(std::move(second)), roles_(parameterRolesOf(*first_, known)) {
    const auto& firstParameters = first_->getParameters();
    const juce::Array<juce::AudioProcessorParameter*> none;
    const auto& secondParameters = second_ != nullptr ? second_->getParameters() : none;
    for (int i = 0; i < firstParameters.size(); ++i)
        addHostedParameter(std::make_unique<PairedParameter>(
            *firstParameters[i], i < secondParameters.size() ? secondParameters[i] : nullptr));
    secondMidi.ensureSize(kReservedMidiBytes);
    // editable_ bounds every index the listener callbacks accept.
    editable_ = firstParameters.size();
    editing_ = std::make_unique<std::atomic<int>[]>(static_cast<std::size_t>(editable_));
    for (int i = 0; i < editable_; ++i)
        editing_[static_cast<std::size_t>(i)].store(0, std::memory_order_relaxed);
    // Only the first instance is listened to: its edits reach the second through
    // audioProcessorParameterChanged.
    first_->addListener(this);
    takeLatency();
}

StereoAdaptedPlugin::~StereoAdaptedPlugin() { first_->removeListener(this); }

void StereoAdaptedPlugin::fillInPluginDescription(juce::PluginDescription& description) const {
    first_->fillInPluginDescription(description);
}

const juce::String StereoAdaptedPlugin::getName() const { return first_->getName(); }

// Both instances get the rate and block size before preparing; latency is read again because
// preparing may change it.
void StereoAdaptedPlugin::prepareToPlay(double sampleRate, int maxBlock) {
    for (auto* plugin : {first_.get(), second_.get()}) {
        if (plugin == nullptr)
            continue;
        plugin->setRateAndBufferSizeDetails(sampleRate, maxBlock);
        plugin->prepareToPlay(sampleRate, maxBlock);
    }
    firstScratch.prepare(*first_, std::max(maxBlock, kMinScratchBlock));
    if (second_ != nullptr)
        secondScratch.prepare(*second_, std::max(maxBlock, kMinScratchBlock));
    takeLatency();
}

void StereoAdaptedPlugin::releaseResources() {
    first_->releaseResources();
    if (second_ != nullptr)
        second_->releaseResources();
}

void StereoAdaptedPlugin::reset() {
    first_->reset();
    if (second_ != nullptr)
        second_->reset();
}

void StereoAdaptedPlugin::setNonRealtime(bool isNonRealtime) noexcept {
    AudioPluginInstance::setNonRealtime(isNonRealtime);
    first_->setNonRealtime(isNonRealtime);
    if (second_ != nullptr)
        second_->setNonRealtime(isNonRealtime);
}

void StereoAdaptedPlugin::setPlayHead(juce::AudioPlayHead* playHead) {
    AudioPluginInstance::setPlayHead(playHead);
    first_->setPlayHead(playHead);
    if (second_ != nullptr)
        second_->setPlayHead(playHead);
}

void StereoAdaptedPlugin::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) {
    const int n = buffer.getNumSamples();
    const int channels = buffer.getNumChannels();
    float* const* pair = buffer.getArrayOfWritePointers();
    // With no channels the buffer is left as it is and no instance runs.
    if (channels < 1)
        return;
    switch (fit_) {
    case Fit::dualMono: {
        // With one channel, or without a second instance, only the first runs, on channel 0.
        const bool twoSides = channels >= 2 && second_ != nullptr;
        if (twoSides) {
            // The events are copied before the first instance runs, since it gets `midi` by
            // non-const reference; both sides then see the same incoming events.
            secondMidi.clear();
            secondMidi.addEvents(midi, 0, -1, 0);
        }
        // Each side wraps one channel of the same buffer: channel 0 for the first, pair + 1
        // (channel 1) for the second, so they process in place.
        juce::AudioBuffer<float> left = firstScratch.wrap(pair, 1, n);
        first_->processBlock(left, midi);
        if (twoSides) {
            juce::AudioBuffer<float> right = secondScratch.wrap(pair + 1, 1, n);
            second_->processBlock(right, secondMidi);
        }
        return;
    }
    case Fit::midIn:
        // The mono input gets the mid of both sides in channel 0: samples 0.4 and 0.2 become 0.3.
        // With one channel it is passed as it is.
        if (channels >= 2)
            for (int i = 0; i < n; ++i)
                pair[0][i] = 0.5f * (pair[0][i] + pair[1][i]);
        break;
    case Fit::monoOut:
        break;
    }
    // At most two channels reach the plugin, however many the host's buffer has.
    juce::AudioBuffer<float> wide = firstScratch.wrap(pair, std::min(channels, 2), n);
    first_->processBlock(wide, midi);
    // A mono-out plugin fills channel 0 only; copying it to channel 1 gives both sides the same
    // signal.
    if (fit_ == Fit::monoOut && channels >= 2)
        std::copy(pair[0], pair[0] + n, pair[1]);
}

double StereoAdaptedPlugin::getTailLengthSeconds() const { return first_->getTailLengthSeconds(); }
bool StereoAdaptedPlugin::acceptsMidi() const { return first_->acceptsMidi(); }
bool StereoAdaptedPlugin::producesMidi() const { return first_->producesMidi(); }
bool StereoAdaptedPlugin::hasEditor() const { return first_->hasEditor(); }

// The first instance's editor: what it changes reaches the second through the listener.
juce::AudioProcessorEditor* StereoAdaptedPlugin::createEditor() { return first_->createEditorIfNeeded(); }

int StereoAdaptedPlugin::getNumPrograms() { return first_->getNumPrograms(); }
int StereoAdaptedPlugin::getCurrentProgram() { return first_->getCurrentProgram(); }

// Both instances switch program; latency is read again from the first.
void StereoAdaptedPlugin::setCurrentProgram(int index) {
    first_->setCurrentProgram(index);
    if (second_ != nullptr)
        second_->setCurrentProgram(index);
    takeLatency();
}

const juce::String StereoAdaptedPlugin::getProgramName(int index) { return first_->getProgramName(index); }

void StereoAdaptedPlugin::changeProgramName(int index, const juce::String& name) {
    first_->changeProgramName(index, name);
    if (second_ != nullptr)
        second_->changeProgramName(index, name);
}

// Only the first's state is saved; setStateInformation loads that same data into both, so the two
// sides end with equal state.
void StereoAdaptedPlugin::getStateInformation(juce::MemoryBlock& destination) {
    first_->getStateInformation(destination);
}

void StereoAdaptedPlugin::setStateInformation(const void* data, int size) {
    first_->setStateInformation(data, size);
    if (second_ != nullptr)
        second_->setStateInformation(data, size);
    takeLatency();
}

// Accepts only a stereo main output, with a stereo main input or no inputs at all.
bool StereoAdaptedPlugin::isBusesLayoutSupported(const BusesLayout& layout) const {
    return layout.getMainOutputChannelSet() == juce::AudioChannelSet::stereo() &&
           (layout.inputBuses.isEmpty() || layout.getMainInputChannelSet() == juce::AudioChannelSet::stereo());
}

void StereoAdaptedPlugin::audioProcessorParameterChanged(juce::AudioProcessor*, int index, float value) {
    // A value the host read back from the first one's controller (no edit in
    // progress) is the first one's own view: the second has been given the
    // same calls and keeps its own.
    if (second_ == nullptr || index < 0 || index >= editable_ ||
        editing_[static_cast<std::size_t>(index)].load(std::memory_order_acquire) <= 0)
        return;
    // The index is checked against the second's own parameter count too, since the two lists may
    // differ in size.
    const auto& parameters = second_->getParameters();
    if (index < parameters.size())
        parameters[index]->setValue(value);
}

// Counts open gestures per parameter; while a count is above zero, changes are passed on to the
// second.
void StereoAdaptedPlugin::audioProcessorParameterChangeGestureBegin(juce::AudioProcessor*, int index) {
    if (index >= 0 && index < editable_)
        editing_[static_cast<std::size_t>(index)].fetch_add(1, std::memory_order_acq_rel);
}

void StereoAdaptedPlugin::audioProcessorParameterChangeGestureEnd(juce::AudioProcessor*, int index) {
    if (index < 0 || index >= editable_)
        return;
    // An end without a begin (a plugin's own slip) leaves the count at zero.
    std::atomic<int>& count = editing_[static_cast<std::size_t>(index)];
    // Decrements only while the count is positive; on a failed exchange `open` is reloaded and the
    // loop retries, so a count raced to zero stops at zero.
    int open = count.load(std::memory_order_acquire);
    while (open > 0 && !count.compare_exchange_weak(open, open - 1, std::memory_order_acq_rel)) {
    }
}

// Only a latency change is acted on; other change details are passed over.
void StereoAdaptedPlugin::audioProcessorChanged(juce::AudioProcessor*, const juce::AudioProcessorListener::ChangeDetails& details) {
    if (details.latencyChanged)
        takeLatency();
}

// The adapter reports the first instance's latency only; the second's is never read.
void StereoAdaptedPlugin::takeLatency() { setLatencySamples(first_->getLatencySamples()); }

// Tries stereo first, then a main-only layout of mono in and stereo out, then mono out. From the
// counts it ends with: more than 2 on a side is notStereo; 2 out with 0 or 2 in, or 0 out, fits
// unchanged; 2 out with 1 in is wrapped as midIn; 1 out with 0 or 2 in as monoOut; 1 in and 1 out
// as dualMono. A wrapper replaces `instance` and owns the original.
StereoFitResult fitToStereoPair(std::unique_ptr<juce::AudioPluginInstance>& instance,
                                const PluginInstanceMaker& makeAnother, juce::String& error,
                                const KnownParameterRoles* known) {
    juce::AudioPluginInstance& plugin = *instance;
    const bool hasInput = plugin.getBusCount(true) > 0;
    const auto mono = juce::AudioChannelSet::mono();
    const auto stereo = juce::AudioChannelSet::stereo();
    // Stereo first (main buses, then every bus), as the plugin's own layout is
    // kept when it takes neither.
    negotiateStereoBuses(plugin);
    auto isStereo = [&] {
        return mainChannels(plugin, false) == 2 && (!hasInput || mainChannels(plugin, true) == 2);
    };
    if (!isStereo()) {
        // The mono in, stereo out layout is tried only when there is an input; otherwise, or when
        // it is refused, mono out with mono in (or no input) is set.
        if (!(hasInput && plugin.setBusesLayout(mainOnly(plugin, mono, stereo))))
            plugin.setBusesLayout(mainOnly(plugin, hasInput ? mono : juce::AudioChannelSet::disabled(), mono));
    }
    const int ins = mainChannels(plugin, true);
    const int outs = mainChannels(plugin, false);
    if (ins > 2 || outs > 2)
        return StereoFitResult::notStereo;
    if (outs == 2 && ins != 1)
        return StereoFitResult::fits;
    if (outs == 0)
        return StereoFitResult::fits;
    if (outs == 2) {
        instance =
            std::make_unique<StereoAdaptedPlugin>(StereoAdaptedPlugin::Fit::midIn, std::move(instance), nullptr, known);
        return StereoFitResult::fits;
    }
    if (ins != 1) {
        instance = std::make_unique<StereoAdaptedPlugin>(StereoAdaptedPlugin::Fit::monoOut, std::move(instance), nullptr,
                                                         known);
        return StereoFitResult::fits;
    }
    // An empty maker gives no second instance, which ends as secondFailed; the second must take
    // exactly the first's layout, and a default message is set only when the maker left `error`
    // empty.
    std::unique_ptr<juce::AudioPluginInstance> second = makeAnother ? makeAnother(error) : nullptr;
    if (second == nullptr || !second->setBusesLayout(plugin.getBusesLayout())) {
        if (error.isEmpty())
            error = "the second instance of a mono plugin did not take the first one's layout";
        return StereoFitResult::secondFailed;
    }
    instance = std::make_unique<StereoAdaptedPlugin>(StereoAdaptedPlugin::Fit::dualMono, std::move(instance),
                                                     std::move(second), known);
    return StereoFitResult::fits;
}

// An index outside the known roles reads as a setting.
ParamRole StereoAdaptedPlugin::parameterRole(int index) const {
    return index >= 0 && index < static_cast<int>(roles_.roles.size()) ? roles_.roles[static_cast<std::size_t>(index)]
                                                                         : ParamRole::setting;
}

} // namespace quenlar::engine
