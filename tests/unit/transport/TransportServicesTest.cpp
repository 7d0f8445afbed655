// The transport and MIDI capture services on their own, without an engine
// core: the beat grid the transport derives from a session, and a MIDI take's
// capture stamped with the transport's playhead.

#include "engine/midi_io/MidiCapture.h"
#include "engine/model/Session.h"
#include "engine/render/Transport.h"

#include <gtest/gtest.h>

#include <vector>

namespace quenlar::engine {
namespace {

TEST(TransportService, TheBeatGridFollowsTheTempoMapSignatureAndRate) {
    struct Case {
        double rate;
        int numerator, denominator;
        std::vector<TempoPoint> tempoMap;
    };
    const Case cases[] = {
        {48000.0, 4, 4, {{0, 120.0}}},
        {44100.0, 3, 8, {{0, 90.0}, {44100, 180.0}}},
        {48000.0, 7, 4, {{0, 60.0}, {96000, 120.0}, {120000, 240.0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        Session session;
        session.sampleRate = c.rate;
        session.sigNumerator = c.numerator;
        session.sigDenominator = c.denominator;
        session.tempoMap = c.tempoMap;
        Transport transport;
        transport.updateClickTiming(session);
        const TempoGrid grid = transport.tempo.read();
        ASSERT_EQ(grid.count, static_cast<int>(c.tempoMap.size()));
        EXPECT_EQ(grid.numerator, c.numerator);
        EXPECT_EQ(grid.sampleRate, c.rate);
        // A beat is a 1/denominator note: 60 / bpm seconds for a quarter. Each
        // segment starts after the beats of the segments before it.
        double beats = 0.0;
        double previousSpb = 0.0;
        for (std::size_t k = 0; k < c.tempoMap.size(); ++k) {
            const double spb = c.rate * 60.0 / c.tempoMap[k].bpm * 4.0 / c.denominator;
            if (k > 0)
                beats += static_cast<double>(c.tempoMap[k].sample - c.tempoMap[k - 1].sample) / previousSpb;
            previousSpb = spb;
            EXPECT_EQ(grid.start[k], c.tempoMap[k].sample);
            EXPECT_DOUBLE_EQ(grid.samplesPerBeat[k], spb);
            EXPECT_DOUBLE_EQ(grid.beatsAtStart[k], beats);
        }
    }
}

TEST(MidiCaptureService, ATakeKeepsEventsPastTheCountInAtThePlayhead) {
    Transport transport;
    MidiCapture capture(transport, makeTestMidiBackend(""));
    std::uint32_t played = 0;
    const auto play = [&](bool on, int number, int value, bool isCc) {
        capture.midiInEvent(on, number, value, isCc);
        ++played;
    };

    // No take: events reach the ring only.
    play(true, 60, 100, false);
    EXPECT_FALSE(capture.recording());
    EXPECT_TRUE(capture.eventsSoFar().empty());

    capture.startTake(1000, 5000);
    EXPECT_TRUE(capture.recording());
    EXPECT_EQ(capture.take.punchIn, 1000);
    EXPECT_EQ(capture.take.punchOut, 5000);

    // During a count-in nothing is captured.
    transport.run.startCountIn(480);
    transport.position.store(900);
    play(true, 61, 90, false);
    EXPECT_TRUE(capture.eventsSoFar().empty());

    // Playing: each event at the playhead as it arrives, values as received.
    transport.run.play();
    transport.position.store(1200);
    play(true, 62, 80, false);
    transport.position.store(1300);
    play(true, 7, 0, true);
    play(false, 62, 0, false);
    const std::vector<CapturedMidiEvent> soFar = capture.eventsSoFar();
    ASSERT_EQ(soFar.size(), 3u);
    EXPECT_EQ(soFar[0].sample, 1200);
    EXPECT_EQ(soFar[0].number, 62);
    EXPECT_EQ(soFar[0].value, 80);
    EXPECT_TRUE(soFar[1].controller);
    EXPECT_EQ(soFar[1].sample, 1300);
    EXPECT_FALSE(soFar[2].on);

    // The finished take hands its events over and stops capturing.
    const std::vector<CapturedMidiEvent> finished = capture.finishTake();
    EXPECT_EQ(finished.size(), 3u);
    EXPECT_FALSE(capture.recording());
    play(true, 64, 100, false);
    EXPECT_TRUE(capture.eventsSoFar().empty());

    // A new take starts from nothing.
    capture.startTake(0, 10);
    EXPECT_TRUE(capture.eventsSoFar().empty());

    // Every event went into the ring, take or not.
    EXPECT_EQ(capture.inputRing().writeIndex.load(), played);
}

} // namespace
} // namespace quenlar::engine
