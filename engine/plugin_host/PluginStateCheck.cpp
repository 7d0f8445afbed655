#include "engine/plugin_host/PluginStateCheck.h"

#include "engine/plugin_host/ValueTreeDepthCheck.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace quenlar::engine {
namespace {

// JUCE's binary XML form: this number (little-endian), the text's byte count, the text.
constexpr std::uint32_t kBinaryXmlMagic = 0x21324356;

std::uint32_t littleEndian32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Walks a text as JUCE's XmlDocument consumes it (parseDocumentElement,
// readNextElement, readChildElements, readQuotedString, readEntity,
// skipNextWhiteSpace), with a counter in place of its recursion. The parser
// opens no element once it has run out of input (an unterminated comment, an
// entity without its semicolon, the end of the text), so the walk stops there.
// A character outside ASCII (white space, a letter of a name) is classed by
// the same C library calls the parser makes, in this process. Where the
// parser would re-parse an entity's name as markup, or step past the end of
// its text, the walk gives up: the state is refused.
class XmlDepthWalk {
public:
    explicit XmlDepthWalk(std::string_view text) : s(text) {}

    PluginStateShape run() {
        if (s.empty() || !isStrictUtf8(s) || s.find("<!DOCTYPE") != std::string_view::npos)
            return s.empty() ? PluginStateShape::xml : PluginStateShape::refused;
        // parseHeader: white space (comments and processing instructions too), then "<?xml ... ?>".
        if (!skipSpace())
            return verdict();
        if (startsWith("<?xml")) {
            const std::size_t end = s.find("?>", i);
            if (end == std::string_view::npos)
                return verdict();
            i = end + 2;
            if (!skipSpace())
                return verdict();
        }
        switch (element()) {
        case Element::none:
            break;
        case Element::closed:
            deepest = 1;
            break;
        case Element::open:
            children();
            break;
        }
        return verdict();
    }

private:
    enum class Element { none, closed, open };

    std::string_view s;
    std::size_t i = 0;
    int depth = 0;   // elements whose children are being read
    int deepest = 0; // the most elements one inside another, as the parser builds them
    bool ended = false;   // the parser ran out of input: it opens nothing more
    bool unclear = false; // the walk cannot follow the parser for certain

    PluginStateShape verdict() const {
        return unclear || deepest > kMaxPluginStateDepth ? PluginStateShape::refused : PluginStateShape::xml;
    }

    bool atEnd() const { return i >= s.size(); }
    char at(std::size_t k = 0) const { return i + k < s.size() ? s[i + k] : '\0'; }
    bool startsWith(std::string_view w) const { return s.substr(i, w.size()) == w; }
    static bool ascii(char c) { return static_cast<unsigned char>(c) < 0x80; }
    static bool space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
    static bool identifierChar(char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
               c == ':' || c == '.';
    }
    // One character, however many bytes it takes.
    void advance() {
        const auto c = static_cast<unsigned char>(at());
        i += c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
    }
    // The character here, decoded (the text is strict UTF-8).
    char32_t codePoint() const {
        const auto c = static_cast<unsigned char>(at());
        const int n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
        char32_t value = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
        for (int k = 1; k < n; ++k)
            value = value << 6 | (static_cast<unsigned char>(at(k)) & 0x3F);
        return value;
    }
    // The parser classes a character outside ASCII with the C library's
    // wide-character functions, under this process's locale: asked the same way.
    bool whiteSpaceHere() const {
        return ascii(at()) ? space(at()) : juce::CharacterFunctions::isWhitespace(static_cast<juce::juce_wchar>(codePoint()));
    }
    bool identifierHere() const {
        if (ascii(at()))
            return identifierChar(at());
        const char32_t c = codePoint();
        return c >= 160 && juce::CharacterFunctions::isLetterOrDigit(static_cast<juce::juce_wchar>(c));
    }
    bool stop() {
        ended = true;
        return false;
    }
    bool giveUp() {
        unclear = true;
        ended = true;
        return false;
    }
    // Moves past `w` found from here on; false (the input ran out) when it is not there.
    bool skipPast(std::string_view w) {
        const std::size_t found = s.find(w, i);
        if (found == std::string_view::npos)
            return stop();
        i = found + w.size();
        return true;
    }

    // skipNextWhiteSpace: white space as the parser classes it, comments and
    // processing instructions.
    bool skipSpace() {
        for (;;) {
            while (!atEnd() && whiteSpaceHere())
                advance();
            if (atEnd())
                return stop();
            if (at() == '<' && at(1) == '!' && at(2) == '-' && at(3) == '-') {
                i += 4;
                if (!skipPast("-->"))
                    return false;
                continue;
            }
            if (at() == '<' && at(1) == '?') {
                i += 2;
                if (!skipPast("?>"))
                    return false;
                continue;
            }
            return true;
        }
    }

    // An identifier from here; false when there is none.
    bool identifier() {
        const std::size_t start = i;
        while (!atEnd() && identifierHere())
            advance();
        return i > start;
    }

    // readEntity, from the ampersand. `inText`: an entity among an element's
    // children, whose name the parser reads again as markup when it begins
    // with '<'.
    bool entity(bool inText) {
        ++i;
        if (at() != '#') {
            const std::size_t semicolon = s.find(';', i);
            if (semicolon == std::string_view::npos)
                return stop();
            if (inText && at() == '<' && semicolon > i + 1)
                return giveUp();
            i = semicolon + 1;
            return true;
        }
        ++i;
        if (at() == 'x' || at() == 'X') {
            ++i;
            for (int digits = 0; at() != ';'; ++i)
                if (!std::isxdigit(static_cast<unsigned char>(at())) || ++digits > 8)
                    break;
            if (atEnd())
                return giveUp(); // the parser steps past the end of its text
            advance();
            return true;
        }
        if (at() >= '0' && at() <= '9') {
            for (int digits = 0; at() != ';'; advance()) {
                if (atEnd())
                    return stop();
                if (++digits > 12)
                    break;
            }
            advance();
            return true;
        }
        return true;
    }

    // readQuotedString, at its opening quote.
    bool quoted() {
        const char quote = at();
        ++i;
        for (;;) {
            if (atEnd())
                return stop();
            if (at() == quote) {
                ++i;
                return true;
            }
            if (at() == '&') {
                if (!entity(false))
                    return false;
                continue;
            }
            while (!atEnd() && at() != quote && at() != '&')
                advance();
        }
    }

    // readNextElement up to its children: none (no element), closed (no
    // children follow: "/>", or markup the parser gives up on) or open ('>').
    Element element() {
        if (!skipSpace() || at() != '<')
            return Element::none;
        ++i;
        if (!identifier()) {
            if (unclear || !skipSpace() || !identifier())
                return Element::none;
        }
        for (;;) {
            if (!skipSpace())
                return Element::closed;
            const char c = at();
            if (c == '/' && at(1) == '>') {
                i += 2;
                return Element::closed;
            }
            if (c == '>') {
                ++i;
                return Element::open;
            }
            if (!identifierHere())
                return Element::closed;
            if (!identifier() || !skipSpace())
                return Element::closed;
            if (at() != '=') {
                advance();
                return Element::closed;
            }
            ++i;
            if (!skipSpace() || (at() != '"' && at() != '\''))
                return Element::closed;
            if (!quoted())
                return Element::closed;
        }
    }

    // readChildElements of the open element and of every element opened
    // inside it; one pass of the parser's loop per turn, `depth` frames deep.
    void children() {
        depth = deepest = 1;
        while (depth > 0 && !ended) {
            if (deepest > kMaxPluginStateDepth)
                return;
            const std::size_t before = i;
            if (!skipSpace()) {
                return;
            }
            if (at() != '<') {
                i = before;
                text();
                continue;
            }
            if (at(1) == '/') {
                if (const std::size_t close = s.find('>', i); close != std::string_view::npos)
                    i = close + 1;
                --depth;
                continue;
            }
            if (at(1) == '!' && s.substr(i + 2, 7) == "[CDATA[") {
                i += 9;
                if (!skipPast("]]>"))
                    return;
                continue;
            }
            switch (element()) {
            case Element::none:
                --depth; // the parser leaves this element's children
                break;
            case Element::closed: // an element without children, one level below these
                deepest = std::max(deepest, depth + 1);
                break;
            case Element::open:
                deepest = std::max(deepest, ++depth);
                break;
            }
        }
    }

    // A character block among children, up to the next markup that is no comment.
    void text() {
        for (;;) {
            if (atEnd()) {
                stop();
                return;
            }
            if (at() == '<') {
                if (at(1) == '!' && at(2) == '-' && at(3) == '-') {
                    i += 4;
                    if (!skipPast("-->"))
                        return;
                    continue;
                }
                return;
            }
            if (at() == '&') {
                if (!entity(true))
                    return;
                continue;
            }
            while (!atEnd() && at() != '<' && at() != '&')
                advance();
        }
    }
};

// The text JUCE's reader parses out of binary XML, or nothing for other bytes.
bool binaryXmlText(const unsigned char* bytes, std::size_t size, std::string_view& text) {
    if (size <= 8 || littleEndian32(bytes) != kBinaryXmlMagic)
        return false;
    const auto length = static_cast<std::int32_t>(littleEndian32(bytes + 4));
    if (length <= 0)
        return false;
    const std::size_t taken = std::min<std::size_t>(size - 8, static_cast<std::size_t>(length));
    text = std::string_view(reinterpret_cast<const char*>(bytes + 8), taken);
    // The parser's text ends at its first NUL.
    text = text.substr(0, text.find('\0'));
    return true;
}

PluginStateShape checkBinaryXml(const void* data, std::size_t size) {
    std::string_view text;
    if (!binaryXmlText(static_cast<const unsigned char*>(data), size, text))
        return PluginStateShape::notXml;
    return XmlDepthWalk(text).run();
}

} // namespace

// Whether the bytes are strict UTF-8 (no overlong form, nothing past
// U+10FFFF): then every character below 0x80 is the one byte it stands for,
// as the parser decodes it, and no byte sequence decodes to markup.
bool isStrictUtf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t n = 0;
        unsigned char low = 0x80, high = 0xBF; // the range of the second byte
        if (c >= 0xC2 && c <= 0xDF)
            n = 2;
        else if (c >= 0xE0 && c <= 0xEF)
            n = 3, low = c == 0xE0 ? 0xA0 : 0x80, high = c == 0xED ? 0x9F : 0xBF;
        else if (c >= 0xF0 && c <= 0xF4)
            n = 4, low = c == 0xF0 ? 0x90 : 0x80, high = c == 0xF4 ? 0x8F : 0xBF;
        if (n == 0 || i + n > s.size())
            return false;
        const auto second = static_cast<unsigned char>(s[i + 1]);
        if (second < low || second > high)
            return false;
        for (std::size_t k = 2; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
                return false;
        i += n;
    }
    return true;
}

namespace {

// The tail JUCE's VST3 wrapper puts after a JUCE-made plugin's own state in
// its component chunk: eight zero bytes, the wrapper's private data (a binary
// ValueTree), that data's size (64 bits, little-endian) and this name. The
// wrapper reads the tree before the plugin sees the state before it.
constexpr std::string_view kJucePrivateData = "JUCEPrivateData";

std::uint64_t littleEndian64(const unsigned char* p) {
    return static_cast<std::uint64_t>(littleEndian32(p)) | static_cast<std::uint64_t>(littleEndian32(p + 4)) << 32;
}

// A chunk a plugin's VST3 component or controller reads: JUCE's wrapper
// parses a private-data tail, and a JUCE-made plugin its own binary XML.
bool chunkWithinBound(const unsigned char* bytes, std::size_t size) {
    const std::size_t tail = kJucePrivateData.size() + 8;
    if (size >= tail &&
        std::string_view(reinterpret_cast<const char*>(bytes + size - kJucePrivateData.size()),
                         kJucePrivateData.size()) == kJucePrivateData) {
        const std::uint64_t privateSize = littleEndian64(bytes + size - tail);
        // The wrapper subtracts these sizes unchecked: a tail that claims more
        // than the chunk holds would have it read outside the chunk.
        if (privateSize > size - tail || size - tail - privateSize < 8)
            return false;
        const std::size_t privateStart = size - tail - static_cast<std::size_t>(privateSize);
        if (privateSize > 0 && !valueTreeWithinBound(bytes + privateStart, static_cast<std::size_t>(privateSize)))
            return false;
        size = privateStart - 8;
    }
    return checkBinaryXml(bytes, size) != PluginStateShape::refused;
}

} // namespace

PluginStateShape checkPluginState(const void* data, std::size_t size) {
    const PluginStateShape outer = checkBinaryXml(data, size);
    if (outer != PluginStateShape::xml)
        return outer;
    // Within the bound now: parsing it recurses no deeper than that.
    std::string_view text;
    binaryXmlText(static_cast<const unsigned char*>(data), size, text);
    const std::unique_ptr<juce::XmlElement> state =
        juce::parseXML(juce::String::fromUTF8(text.data(), static_cast<int>(text.size())));
    if (state == nullptr)
        return outer;
    // A VST3 instance takes its chunks from the root's children by name,
    // whatever the root is called and whatever case the names are in: every
    // child that decodes as a chunk is checked as one.
    for (const juce::XmlElement* child : state->getChildIterator()) {
        juce::MemoryBlock chunk;
        if (!child->isTextElement() && chunk.fromBase64Encoding(child->getAllSubText()) &&
            !chunkWithinBound(static_cast<const unsigned char*>(chunk.getData()), chunk.getSize()))
            return PluginStateShape::refused;
    }
    return outer;
}

} // namespace quenlar::engine
