#include "bridge/Frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using quenlar::bridge::encodeFrame;
using quenlar::bridge::FrameDecoder;
using quenlar::bridge::kMaxFramePayload;

namespace {

std::string header(std::uint32_t n) {
    return {char(n >> 24), char((n >> 16) & 0xFF), char((n >> 8) & 0xFF), char(n & 0xFF)};
}

bool feed(FrameDecoder& d, const std::string& bytes) {
    return d.feed(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

} // namespace

TEST(Frame, EncodeWritesBigEndianLengthThenPayload) {
    const std::string payload(0x010203, 'x');
    const std::string frame = encodeFrame(payload);
    ASSERT_EQ(frame.size(), payload.size() + 4);
    EXPECT_EQ(frame.substr(0, 4), header(0x010203));
    EXPECT_EQ(frame.substr(4), payload);
    EXPECT_EQ(encodeFrame(""), header(0));
}

TEST(Frame, SeveralFramesInOneFeedComeOutInOrder) {
    FrameDecoder d;
    EXPECT_FALSE(feed(d, encodeFrame("a") + encodeFrame("") + encodeFrame("ccc")));
    EXPECT_EQ(d.next(), "a");
    EXPECT_EQ(d.next(), "");
    EXPECT_EQ(d.next(), "ccc");
    EXPECT_EQ(d.next(), std::nullopt);
}

TEST(Frame, OneFrameSplitByteByByte) {
    FrameDecoder d;
    const std::string frame = encodeFrame("{\"v\":1}");
    for (std::size_t i = 0; i + 1 < frame.size(); ++i) {
        EXPECT_FALSE(feed(d, frame.substr(i, 1)));
        EXPECT_EQ(d.next(), std::nullopt) << "after byte " << i;
    }
    feed(d, frame.substr(frame.size() - 1));
    EXPECT_EQ(d.next(), "{\"v\":1}");
}

TEST(Frame, LimitIsInclusive) {
    FrameDecoder atLimit;
    EXPECT_FALSE(feed(atLimit, header(kMaxFramePayload)));
    EXPECT_EQ(atLimit.next(), std::nullopt); // waits for the payload

    // The oversized length is caught when its fourth byte arrives, before any payload.
    FrameDecoder over;
    const std::string h = header(kMaxFramePayload + 1);
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(feed(over, h.substr(i, 1)));
    EXPECT_TRUE(feed(over, h.substr(3, 1)));
}

TEST(Frame, FailureIsFinalAndDropsBufferedFrames) {
    FrameDecoder d;
    // A complete frame not yet taken, then an oversized one behind it: the first is
    // still delivered, and taking it fails the stream without waiting for more bytes.
    EXPECT_FALSE(feed(d, encodeFrame("first") + header(0xFFFFFFFF)));
    EXPECT_EQ(d.next(), "first");
    EXPECT_TRUE(d.failed());
    EXPECT_EQ(d.next(), std::nullopt);
    EXPECT_TRUE(feed(d, "x"));
    EXPECT_TRUE(feed(d, encodeFrame("later")));
    EXPECT_EQ(d.next(), std::nullopt);
}
