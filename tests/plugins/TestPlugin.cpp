// The project's VST3 test plugins: a gain effect with a state and an editor, a
// sine instrument, delaying effects of a second maker that report their
// latency (256 samples and 46 s), variants with mono main buses (effects with one input and one or
// two outputs, an instrument with one output), a gain with a read-only meter
// and three programs (QuenlarTestRoles), and variants that fail while
// they are probed or loaded. Each
// variant is a copy of a built bundle under the variant's name; the binary
// reads its own file name when it is loaded and takes that entry of the table.
//
// Runtime faults for the sandbox tests: when QUENLAR_TEST_PLUGIN_CONTROL names
// a directory, a file "<stage>.<action>" or "<Variant>.<stage>.<action>" in it
// (stage "load", "prepare" or "block"; action "crash" or "stall") makes every
// test plugin (or that variant) abort, or wait while the file exists, at that
// stage. "block" is checked at the start of every processed block. The file
// may hold "after=<n>" (the fault waits for the instance's n-th block before
// it, "block" only) and, for a stall, "ms=<n>" (stall that long, then remove
// the file, so that one block stalls). Before a fault acts, the plugin writes
// an empty file "fired-<its process id>" into the directory. A file
// "made.count" or "<Variant>.made.count" there counts the plugin's instances:
// each one made (by a host's load, or to read its controller) appends a line
// with its process id to it. A file "load.forkexit" or "<Variant>.load.forkexit"
// makes the plugin, when loaded, fork a child that calls exit(7) with its
// standard error going to "forkexit.stderr" there, and write the child's
// status as "exited=<0|1> code=<n>" into "forkexit.status"; "load.quickexit"
// or "<Variant>.load.quickexit" makes it call quick_exit(0) when loaded.

#include <juce_audio_processors/juce_audio_processors.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

enum class LoadFault { None, Crash, Hang, ExitQuietly, ExitCalled, Junk };

struct Variant {
    const char* name;
    const char* maker;
    const char* category;
    bool instrument;
    int latencySamples;
    int mainChannels; // the only channel count the main output accepts (and the input, unless set below)
    bool editor;
    LoadFault loadFault;
    int inputChannels = 0; // the only channel count the main input accepts when not 0
    bool roles = false;    // the gain with a meter and programs (TestProcessor's roles)
};

constexpr const char* kMaker = "Quenlar Test";

// The first entry is also what an unknown bundle name gets.
constexpr std::array<Variant, 16> kVariants{{
    {"QuenlarTestGain", kMaker, "Fx", false, 0, 2, true, LoadFault::None},
    {"QuenlarTestSynth", kMaker, "Instrument|Synth", true, 0, 2, true, LoadFault::None},
    {"QuenlarTestDelay", "Second Maker Audio", "Fx|Delay", false, 256, 2, true, LoadFault::None},
    {"QuenlarTestCrashOnProbe", kMaker, "Fx", false, 0, 2, true, LoadFault::Crash},
    {"QuenlarTestHangOnProbe", kMaker, "Fx", false, 0, 2, true, LoadFault::Hang},
    {"QuenlarTestSilentExit", kMaker, "Fx", false, 0, 2, true, LoadFault::ExitQuietly},
    // Calls exit(0) (the C library's, with its exit hooks) when loaded.
    {"QuenlarTestExitOnProbe", kMaker, "Fx", false, 0, 2, true, LoadFault::ExitCalled},
    {"QuenlarTestNoisy", kMaker, "Fx", false, 0, 2, true, LoadFault::Junk},
    {"QuenlarTestSurround", kMaker, "Fx", false, 0, 6, true, LoadFault::None},
    {"QuenlarTestNoEditor", kMaker, "Fx", false, 0, 2, false, LoadFault::None},
    // A mono-only gain: one input, one output.
    {"QuenlarTestMonoGain", kMaker, "Fx", false, 0, 1, true, LoadFault::None},
    // A mono-only delay reporting its 64 samples of latency.
    {"QuenlarTestMonoDelay", kMaker, "Fx|Delay", false, 64, 1, true, LoadFault::None},
    // One input, two outputs: the left is the gained input, the right half of it.
    {"QuenlarTestMonoToStereo", kMaker, "Fx", false, 0, 2, true, LoadFault::None, 1},
    // The sine instrument with one output channel.
    {"QuenlarTestMonoSynth", kMaker, "Instrument|Synth", true, 0, 1, true, LoadFault::None},
    // The gain with a read-only meter (a parameter of JUCE's meter category,
    // which its VST3 wrapper flags read-only) and three programs (which the
    // wrapper gives a program-change parameter).
    {"QuenlarTestRoles", kMaker, "Fx", false, 0, 2, true, LoadFault::None, 0, true},
    // The delay with a latency of 46 s at 44.1 kHz (2,028,600 samples).
    {"QuenlarTestLongDelay", "Second Maker Audio", "Fx|Delay", false, 2028600, 2, true, LoadFault::None},
}};

int inputChannelsOf(const Variant& v) { return v.inputChannels != 0 ? v.inputChannels : v.mainChannels; }

// The binary's file name without ".so": the bundle's name.
std::string ownName() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&ownName), &info) == 0 || info.dli_fname == nullptr)
        return {};
    std::string path = info.dli_fname;
    path = path.substr(path.find_last_of('/') + 1);
    if (path.size() > 3 && path.compare(path.size() - 3, 3, ".so") == 0)
        path.resize(path.size() - 3);
    return path;
}

const Variant& variant() {
    static const Variant& chosen = [] () -> const Variant& {
        const std::string name = ownName();
        for (const Variant& v : kVariants)
            if (name == v.name)
                return v;
        return kVariants[0];
    }();
    return chosen;
}

// Whether the control directory holds "<stage>.<action>" or "<Variant>.<stage>.<action>".
// Fixed buffers: it is called from processBlock.
bool controlFile(const char* stage, const char* action, char* found, std::size_t size) {
    const char* dir = std::getenv("QUENLAR_TEST_PLUGIN_CONTROL");
    if (dir == nullptr || *dir == '\0')
        return false;
    std::snprintf(found, size, "%s/%s.%s", dir, stage, action);
    if (::access(found, F_OK) == 0)
        return true;
    std::snprintf(found, size, "%s/%s.%s.%s", dir, variant().name, stage, action);
    return ::access(found, F_OK) == 0;
}

// The "after=" and "ms=" numbers of a control file (0 when absent). Fixed buffers.
struct ControlOptions {
    long after = 0;
    long ms = 0;
};

ControlOptions readOptions(const char* path) {
    ControlOptions options;
    char text[128] = {};
    if (FILE* f = std::fopen(path, "r")) {
        const std::size_t n = std::fread(text, 1, sizeof text - 1, f);
        text[n] = '\0';
        std::fclose(f);
    }
    if (const char* at = std::strstr(text, "after="))
        options.after = std::strtol(at + 6, nullptr, 10);
    if (const char* at = std::strstr(text, "ms="))
        options.ms = std::strtol(at + 3, nullptr, 10);
    return options;
}

void markFired() {
    const char* dir = std::getenv("QUENLAR_TEST_PLUGIN_CONTROL");
    char path[1024];
    std::snprintf(path, sizeof path, "%s/fired-%ld", dir, static_cast<long>(::getpid()));
    if (FILE* f = std::fopen(path, "w"))
        std::fclose(f);
}

// `blocks`: the blocks this instance processed before this one (block stage).
void applyControls(const char* stage, long blocks = 0) {
    char path[1024];
    if (controlFile(stage, "crash", path, sizeof path) && blocks >= readOptions(path).after) {
        markFired();
        std::abort();
    }
    if (controlFile(stage, "stall", path, sizeof path)) {
        const ControlOptions options = readOptions(path);
        if (blocks < options.after)
            return;
        markFired();
        if (options.ms > 0) {
            ::unlink(path);
            ::usleep(static_cast<useconds_t>(options.ms) * 1000);
            return;
        }
        while (::access(path, F_OK) == 0)
            ::usleep(10000);
    }
}

// Forks a child that calls exit(7), or calls quick_exit(0), when the control directory asks for it.
void exitIfAsked() {
    char path[1024];
    if (controlFile("load", "quickexit", path, sizeof path))
        std::quick_exit(0);
    if (!controlFile("load", "forkexit", path, sizeof path))
        return;
    const char* dir = std::getenv("QUENLAR_TEST_PLUGIN_CONTROL");
    std::snprintf(path, sizeof path, "%s/forkexit.stderr", dir);
    const int err = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(err, STDERR_FILENO);
        std::exit(7);
    }
    ::close(err);
    int status = 0;
    while (child > 0 && ::waitpid(child, &status, 0) < 0) {
    }
    std::snprintf(path, sizeof path, "%s/forkexit.status", dir);
    if (FILE* f = std::fopen(path, "w")) {
        std::fprintf(f, "exited=%d code=%d", WIFEXITED(status) ? 1 : 0, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        std::fclose(f);
    }
}

// Counts an instance made, when the control directory asks for it.
void countMade() {
    char path[1024];
    if (!controlFile("made", "count", path, sizeof path))
        return;
    if (FILE* f = std::fopen(path, "a")) {
        std::fprintf(f, "%ld\n", static_cast<long>(::getpid()));
        std::fclose(f);
    }
}

// Runs when the binary is loaded, before the host sees the factory.
struct AtLoad {
    AtLoad() {
        switch (variant().loadFault) {
        case LoadFault::Crash:
            std::abort();
        case LoadFault::Hang:
            for (;;)
                ::pause();
        case LoadFault::ExitQuietly:
            ::_exit(0);
        case LoadFault::ExitCalled:
            std::exit(0);
        case LoadFault::Junk:
            std::fputs("test plugin chatter on standard output\n"
                       "QUENLAR-SCAN-RESULT [{\"name\":\"Fake Result\",\"format\":\"VST3\"}]\n"
                       "QUENLAR-SCAN-RESULT not json at all\n\x01\x02\xff\n",
                       stdout);
            std::fflush(stdout);
            break;
        case LoadFault::None:
            break;
        }
        applyControls("load");
        exitIfAsked();
    }
} atLoad;

// The roles variant's meter: the plugin never writes it; every write (the
// host's, through the wrapper) is counted.
class CountedMeter final : public juce::AudioParameterFloat {
public:
    CountedMeter()
        : AudioParameterFloat(juce::ParameterID{"meter", 1}, "Meter", juce::NormalisableRange<float>(0.0f, 1.0f), 0.0f,
                              juce::AudioParameterFloatAttributes().withCategory(
                                  juce::AudioProcessorParameter::outputMeter)) {}
    std::atomic<int> writes{0};

protected:
    void valueChanged(float) override { ++writes; }
};

// The roles variant's programs: each sets the gain (normalised) to its value.
constexpr std::array<float, 3> kProgramGains{0.25f, 0.5f, 0.75f};

// Gain effect (every effect variant), delaying effect, or sine instrument.
// The state also logs what the instance was sent since it was made (program
// loads, writes of the meter, MIDI controller events), which a restored
// state leaves alone.
class TestProcessor : public juce::AudioProcessor {
public:
    TestProcessor() : AudioProcessor(busesFor(variant())), v(variant()) {
        if (v.instrument) {
            addParameter(level = new juce::AudioParameterFloat(juce::ParameterID{"level", 1}, "Level",
                                                               juce::NormalisableRange<float>(0.0f, 1.0f), 1.0f));
        } else {
            // Linear gain 0..2: the normalised value is half the gain.
            addParameter(level = new juce::AudioParameterFloat(juce::ParameterID{"gain", 1}, "Gain",
                                                               juce::NormalisableRange<float>(0.0f, 2.0f), 1.0f));
        }
        if (v.roles)
            addParameter(meter = new CountedMeter());
        setLatencySamples(v.latencySamples);
        countMade();
    }

    const juce::String getName() const override { return v.name; }
    bool acceptsMidi() const override { return v.instrument; }
    bool producesMidi() const override { return false; }
    double getTailLengthSeconds() const override { return 0.0; }
    int getNumPrograms() override { return v.roles ? static_cast<int>(kProgramGains.size()) : 1; }
    int getCurrentProgram() override { return program; }
    void setCurrentProgram(int index) override {
        if (!v.roles || index < 0 || index >= getNumPrograms())
            return;
        program = index;
        ++programLoads;
        level->setValueNotifyingHost(kProgramGains[static_cast<std::size_t>(index)]);
    }
    const juce::String getProgramName(int index) override { return v.roles ? "Program " + juce::String(index) : ""; }
    void changeProgramName(int, const juce::String&) override {}

    bool isBusesLayoutSupported(const BusesLayout& layouts) const override {
        if (layouts.getMainOutputChannelSet() != juce::AudioChannelSet::canonicalChannelSet(v.mainChannels))
            return false;
        return v.instrument ||
               layouts.getMainInputChannelSet() == juce::AudioChannelSet::canonicalChannelSet(inputChannelsOf(v));
    }

    void prepareToPlay(double sampleRate, int) override {
        applyControls("prepare");
        rate = sampleRate;
        delay.setSize(getTotalNumOutputChannels(), std::max(1, v.latencySamples));
        delay.clear();
        delayPos = 0;
        for (auto& voice : voices)
            voice = {};
    }
    void releaseResources() override {}

    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override {
        applyControls("block", blocksProcessed++);
        // Output channels without an input hold whatever the host left there.
        for (int ch = getTotalNumInputChannels(); ch < buffer.getNumChannels(); ++ch)
            buffer.clear(ch, 0, buffer.getNumSamples());
        if (v.instrument)
            renderNotes(buffer, midi);
        else
            applyEffect(buffer);
    }

    bool hasEditor() const override { return v.editor; }
    juce::AudioProcessorEditor* createEditor() override {
        return v.editor ? new juce::GenericAudioProcessorEditor(*this) : nullptr;
    }

    // The state is the parameters' plain values.
    void getStateInformation(juce::MemoryBlock& dest) override {
        juce::XmlElement state("QuenlarTestState");
        for (auto* p : getParameters())
            if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*>(p); ranged != nullptr && p != meter)
                state.setAttribute(ranged->getParameterID(), ranged->convertFrom0to1(ranged->getValue()));
        state.setAttribute("program", program);
        state.setAttribute("programLoads", programLoads.load());
        state.setAttribute("meterWrites", meter != nullptr ? meter->writes.load() : 0);
        state.setAttribute("ccEvents", ccEvents.load());
        copyXmlToBinary(state, dest);
    }
    void setStateInformation(const void* data, int size) override {
        const auto state = getXmlFromBinary(data, size);
        if (state == nullptr || !state->hasTagName("QuenlarTestState"))
            return;
        program = std::clamp(state->getIntAttribute("program", program), 0, getNumPrograms() - 1);
        for (auto* p : getParameters())
            if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*>(p); ranged != nullptr && p != meter)
                if (state->hasAttribute(ranged->getParameterID()))
                    ranged->setValueNotifyingHost(ranged->convertTo0to1(
                        static_cast<float>(state->getDoubleAttribute(ranged->getParameterID()))));
    }

private:
    static BusesProperties busesFor(const Variant& v) {
        auto buses = BusesProperties().withOutput(
            "Output", juce::AudioChannelSet::canonicalChannelSet(v.mainChannels), true);
        if (!v.instrument)
            buses = buses.withInput("Input", juce::AudioChannelSet::canonicalChannelSet(inputChannelsOf(v)), true);
        return buses;
    }

    struct Voice {
        int note = -1;
        float amplitude = 0.0f;
        double phase = 0.0;
    };

    // Delays by the reported latency (the delay variant), then scales by the
    // gain; an effect with one input and two outputs puts half its input on the right.
    void applyEffect(juce::AudioBuffer<float>& buffer) {
        const float gain = level->get();
        if (getTotalNumInputChannels() == 1 && getTotalNumOutputChannels() == 2 && buffer.getNumChannels() >= 2)
            buffer.copyFromWithRamp(1, 0, buffer.getReadPointer(0), buffer.getNumSamples(), 0.5f, 0.5f);
        const int channels = std::min(buffer.getNumChannels(), delay.getNumChannels());
        if (v.latencySamples > 0) {
            const int n = buffer.getNumSamples();
            int pos = delayPos;
            for (int ch = 0; ch < channels; ++ch) {
                float* data = buffer.getWritePointer(ch);
                float* line = delay.getWritePointer(ch);
                pos = delayPos;
                for (int i = 0; i < n; ++i) {
                    const float in = data[i];
                    data[i] = line[pos];
                    line[pos] = in;
                    pos = (pos + 1) % v.latencySamples;
                }
            }
            delayPos = pos;
        }
        buffer.applyGain(gain);
    }

    // Each held note adds a sine at its equal-tempered pitch (A4 = 440 Hz) with
    // the peak 0.25 * velocity / 127 * level, to every output channel.
    void renderNotes(juce::AudioBuffer<float>& buffer, const juce::MidiBuffer& midi) {
        int done = 0;
        for (const auto meta : midi) {
            renderVoices(buffer, done, meta.samplePosition);
            done = std::max(done, meta.samplePosition);
            const auto m = meta.getMessage();
            if (m.isController() || m.isPitchWheel())
                ++ccEvents;
            if (m.isNoteOn())
                startNote(m.getNoteNumber(), m.getVelocity());
            else if (m.isNoteOff())
                stopNote(m.getNoteNumber());
            else if (m.isAllNotesOff() || m.isAllSoundOff())
                for (auto& voice : voices)
                    voice.note = -1;
        }
        renderVoices(buffer, done, buffer.getNumSamples());
    }

    void startNote(int note, juce::uint8 velocity) {
        for (auto& voice : voices)
            if (voice.note < 0) {
                voice = {note, 0.25f * velocity / 127.0f, 0.0};
                return;
            }
    }
    void stopNote(int note) {
        for (auto& voice : voices)
            if (voice.note == note)
                voice.note = -1;
    }

    void renderVoices(juce::AudioBuffer<float>& buffer, int from, int to) {
        const float gain = level->get();
        for (auto& voice : voices) {
            if (voice.note < 0)
                continue;
            const double step = 2.0 * juce::MathConstants<double>::pi * 440.0 *
                                std::pow(2.0, (voice.note - 69) / 12.0) / rate;
            double phase = voice.phase;
            for (int i = from; i < to; ++i) {
                const float s = voice.amplitude * gain * static_cast<float>(std::sin(phase));
                for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
                    buffer.addSample(ch, i, s);
                phase += step;
            }
            voice.phase = std::fmod(phase, 2.0 * juce::MathConstants<double>::pi);
        }
    }

    const Variant& v;
    juce::AudioParameterFloat* level = nullptr;
    CountedMeter* meter = nullptr; // the roles variant's
    int program = 0;
    std::atomic<int> programLoads{0};
    std::atomic<int> ccEvents{0}; // controller and pitch-bend events heard (instruments)
    double rate = 44100.0;
    juce::AudioBuffer<float> delay;
    int delayPos = 0;
    long blocksProcessed = 0; // blocks since the instance was made, for the control files
    std::array<Voice, 16> voices{};
};

} // namespace

const char* quenlarTestPluginName() { return variant().name; }
const char* quenlarTestPluginMaker() { return variant().maker; }
const char* quenlarTestPluginCategory() { return variant().category; }

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter() { return new TestProcessor(); }
