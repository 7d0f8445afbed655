#include "engine/plugin_host/ValueTreeDepthCheck.h"

#include "engine/plugin_host/PluginStateCheck.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

namespace quenlar::engine {
namespace {

// The var markers of JUCE's binary form.
enum Marker : unsigned char { intValue = 1, doubleValue = 4, stringValue = 5, int64Value = 6, arrayValue = 7, binaryValue = 8 };

// Reads as JUCE's MemoryInputStream does: past the end, bytes read as 0.
class ValueTreeWalk {
public:
    ValueTreeWalk(const unsigned char* data, std::size_t size) : p(data), size(size) {}

    bool run() {
        openTree();
        while (!stack.empty() && !refused) {
            Frame& f = stack.back();
            if (f.array) {
                if (f.left-- > 0)
                    readVar();
                else
                    stack.pop_back();
            } else if (f.props > 0) {
                --f.props;
                if (!readString().empty())
                    readVar();
            } else if (!f.childrenCounted) {
                f.childrenCounted = true;
                f.left = readCount();
            } else if (f.left-- > 0) {
                if (!openTree() && !refused)
                    stack.pop_back(); // an invalid child ends its parent's read
            } else {
                stack.pop_back();
            }
        }
        return !refused;
    }

private:
    struct Frame {
        bool array = false;
        bool childrenCounted = false;
        std::int64_t props = 0;
        std::int64_t left = 0; // array values or children still to read
    };

    const unsigned char* p;
    std::size_t size;
    std::size_t pos = 0;
    bool refused = false;
    std::vector<Frame> stack;

    std::size_t remaining() const { return pos < size ? size - pos : 0; }
    int readByte() { return pos < size ? p[pos++] : 0; }
    void skip(std::int64_t n) { pos += static_cast<std::size_t>(std::min<std::int64_t>(n, remaining())); }

    // InputStream::readCompressedInt.
    std::int64_t readCompressedInt() {
        const int sizeByte = readByte();
        const int n = sizeByte & 0x7f;
        if (sizeByte == 0 || n > 4)
            return 0;
        if (remaining() < static_cast<std::size_t>(n)) {
            pos = size;
            return 0;
        }
        std::uint32_t value = 0;
        for (int k = 0; k < n; ++k)
            value |= static_cast<std::uint32_t>(readByte()) << (8 * k);
        const auto num = static_cast<std::int32_t>(value);
        return (sizeByte >> 7) ? -static_cast<std::int64_t>(num) : num;
    }
    // A count the reader loops over (or reserves storage for): no more than
    // the bytes left could hold.
    std::int64_t readCount() {
        const std::int64_t n = readCompressedInt();
        if (n > static_cast<std::int64_t>(remaining()))
            refused = true;
        return n;
    }
    // InputStream::readString: up to a NUL or the end.
    std::string_view readString() {
        const std::size_t start = pos;
        while (pos < size && p[pos] != 0)
            ++pos;
        const std::string_view s(reinterpret_cast<const char*>(p + start), pos - start);
        if (pos < size)
            ++pos;
        if (!isStrictUtf8(s))
            refused = true;
        return s;
    }
    bool push(Frame f) {
        if (static_cast<int>(stack.size()) >= kMaxPluginStateDepth) {
            refused = true;
            return false;
        }
        stack.push_back(f);
        return true;
    }
    // ValueTree::readFromStream up to its properties; false for an invalid tree.
    bool openTree() {
        if (readString().empty() || refused)
            return false;
        Frame f;
        f.props = readCount();
        if (f.props < 0) { // the reader returns the tree as it is
            f.props = 0;
            f.childrenCounted = true;
        }
        return push(f);
    }
    // var::readFromStream; an array's values are read by its frame.
    void readVar() {
        const std::int64_t bytes = readCompressedInt();
        if (bytes <= 0)
            return;
        switch (readByte()) {
        case intValue:
            skip(4);
            break;
        case doubleValue:
        case int64Value:
            skip(8);
            break;
        case arrayValue: {
            Frame f;
            f.array = true;
            f.left = readCount();
            push(f);
            break;
        }
        case binaryValue:
            if (bytes - 1 > static_cast<std::int64_t>(remaining()))
                refused = true; // the reader allocates the size it is told
            skip(bytes - 1);
            break;
        case 2:
        case 3:
            break;
        default: // strings and unknown markers: the bytes are skipped
            skip(bytes - 1);
            break;
        }
    }
};

} // namespace

bool valueTreeWithinBound(const void* data, std::size_t size) {
    return ValueTreeWalk(static_cast<const unsigned char*>(data), size).run();
}

} // namespace quenlar::engine
