// The check made before any parser reads a plugin state: states nested up to
// the bound pass, deeper ones are refused without being parsed, and the walk
// counts nesting the way JUCE's parser goes, where markup hides in comments,
// sections, quotes and entities. The nesting JUCE itself reads (its own
// tree) is the reference wherever its parse succeeds.

#include "engine/plugin_host/HostedPluginDsp.h"
#include "engine/plugin_host/PluginStateCheck.h"

#include <gtest/gtest.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <cstdint>
#include <initializer_list>
#include <string>

namespace quenlar::engine {
namespace {

// JUCE's binary XML form of a text (magic, length with the NUL, text, NUL).
juce::MemoryBlock binaryXml(const std::string& text) {
    juce::MemoryBlock out;
    juce::MemoryOutputStream stream(out, false);
    stream.writeInt(0x21324356);
    stream.writeInt(static_cast<int>(text.size() + 1));
    stream.write(text.data(), text.size());
    stream.writeByte(0);
    stream.flush();
    return out;
}

PluginStateShape check(const std::string& text) {
    const juce::MemoryBlock bytes = binaryXml(text);
    return checkPluginState(bytes.getData(), bytes.getSize());
}

// How deep JUCE's own parse of the text nests (0 when it refuses the text);
// only for texts shallow enough for its recursion.
int juceDepth(const std::string& text) {
    const std::unique_ptr<juce::XmlElement> root = juce::parseXML(juce::String::fromUTF8(text.c_str()));
    int deepest = 0;
    std::vector<std::pair<const juce::XmlElement*, int>> open;
    if (root != nullptr)
        open.emplace_back(root.get(), 1);
    while (!open.empty()) {
        auto [element, depth] = open.back();
        open.pop_back();
        deepest = std::max(deepest, depth);
        for (const juce::XmlElement* child : element->getChildIterator())
            if (!child->isTextElement())
                open.emplace_back(child, depth + 1);
    }
    return deepest;
}

// `levels` elements, each opened by `open(k)` and closed by `close(k)`.
template <typename Open, typename Close>
std::string nested(int levels, Open open, Close close) {
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    for (int k = 0; k < levels; ++k)
        text += open(k);
    for (int k = levels - 1; k >= 0; --k)
        text += close(k);
    return text;
}

// Well-formed documents whose every level hides markup where JUCE's parser
// reads none (or, for the hex entity, swallows a '<' that looks like markup):
// JUCE's own tree says how deep they nest, and the check agrees at the bound.
TEST(PluginStateCheckTest, TheBoundFollowsTheNestingJuceReads) {
    struct Form {
        const char* label;
        std::string (*open)(int);
        std::string (*close)(int);
    };
    const Form forms[] = {
        {"plain", [](int) { return std::string("<a>"); }, [](int) { return std::string("</a>"); }},
        {"comment", [](int) { return std::string("<a><!-- <b><c> --> "); }, [](int) { return std::string("</a>"); }},
        {"cdata", [](int) { return std::string("<a><![CDATA[<b><c>]]>"); }, [](int) { return std::string("</a>"); }},
        {"quoted", [](int) { return std::string("<a x='<b>' y=\"c>d\" z = \"&lt;e&gt;\">"); },
         [](int) { return std::string("</a>"); }},
        {"instruction", [](int) { return std::string("<?p <b> ?><a >text &#60;f&#x3e;"); },
         [](int) { return std::string("</a>"); }},
        {"self-closed", [](int) { return std::string("<a><b/><c d='1'/>"); }, [](int) { return std::string("</a>"); }},
        {"hex entity", [](int) { return std::string("<a>&#x<g>"); }, [](int) { return std::string("</a>"); }},
    };
    for (const Form& form : forms)
        for (int levels : {kMaxPluginStateDepth - 1, kMaxPluginStateDepth, kMaxPluginStateDepth + 1}) {
            SCOPED_TRACE(std::string(form.label) + " " + std::to_string(levels));
            const std::string text = nested(levels, form.open, form.close);
            const int reads = juceDepth(text);
            ASSERT_GE(reads, levels) << "the reference parse";
            EXPECT_EQ(check(text), reads <= kMaxPluginStateDepth ? PluginStateShape::xml : PluginStateShape::refused);
        }
}

// What a hostile or odd text gives, without any parser reading it.
TEST(PluginStateCheckTest, DeepOrUncheckableTextsAreRefused) {
    const auto repeated = [](int times, const char* piece) {
        std::string text;
        for (int k = 0; k < times; ++k)
            text += piece;
        return text;
    };
    const auto deep = [](int levels, const char* open, const char* close) {
        return nested(levels, [&](int) { return std::string(open); }, [&](int) { return std::string(close); });
    };
    struct Case {
        const char* label;
        std::string text;
        PluginStateShape shape;
    } cases[] = {
        {"50,000 levels", deep(50'000, "<a>", "</a>"), PluginStateShape::refused},
        {"unclosed", deep(300, "<a x=\"1\">", ""), PluginStateShape::refused},
        // A tag the parser gives up on ('=' where a name belongs) leaves its
        // quote unread: what follows nests under the element around it.
        {"broken tag", "<r><a ='" + repeated(300, "<c>") + "'>", PluginStateShape::refused},
        // A hex entity without its ';' swallows the quote that looks like closing the value.
        {"swallowed quote", "<r><a b=\"&#x\"" + repeated(300, "<c>") + "\"/></r>", PluginStateShape::xml},
        {"document type", "<!DOCTYPE r [<!ENTITY e \"<a>\">]><r>&e;</r>", PluginStateShape::refused},
        {"entity named as markup", "<r>&<a><a>;</r>", PluginStateShape::refused},
        {"overlong '<'", "<r>\xC0\xBC" "a></r>", PluginStateShape::refused},
        {"no UTF-8", "<r>\xFF</r>", PluginStateShape::refused},
        // A name outside ASCII the parser takes or gives up on (as the C
        // library classes the letter): either way the element is one level.
        {"names outside ASCII", deep(3, "<a><Vorw\xC3\xA4rts/><b Lautst\xC3\xA4rke='1'/>", "</a>"),
         PluginStateShape::xml},
        {"names outside ASCII, deep", deep(300, "<a><Vorw\xC3\xA4rts/>", "</a>"), PluginStateShape::refused},
        {"text outside ASCII", "<r name=\"Gr\xC3\xB6\xC3\x9F" "e\">\xC3\xBC" "ber</r>", PluginStateShape::xml},
        {"empty", "", PluginStateShape::xml},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(check(c.text), c.shape);
    }
    const char bytes[] = "not binary xml at all";
    EXPECT_EQ(checkPluginState(bytes, sizeof bytes), PluginStateShape::notXml);
}

// A state holding `chunk` as the child `child` of the root `root`.
juce::MemoryBlock vst3State(const char* root, const char* child, const juce::MemoryBlock& chunk) {
    juce::XmlElement state(root);
    state.createNewChildElement(child)->addTextElement(chunk.toBase64Encoding());
    juce::MemoryBlock outer;
    juce::AudioProcessor::copyXmlToBinary(state, outer);
    return outer;
}

PluginStateShape checkBlock(const juce::MemoryBlock& block) { return checkPluginState(block.getData(), block.getSize()); }

// A VST3 instance takes its chunks out of the state by name, without regard
// to case and whatever the root is called; a JUCE-made plugin's chunk is
// binary XML that its own recursive reader parses, so it is checked too.
TEST(PluginStateCheckTest, TheChunksInsideAVst3StateAreCheckedToo) {
    for (int levels : {10, kMaxPluginStateDepth + 1})
        for (const char* root : {"VST3PluginState", "State", "q:VST3PluginState"})
            for (const char* child : {"IComponent", "icomponent", "IEditController"}) {
                SCOPED_TRACE(std::to_string(levels) + " " + root + " " + child);
                const juce::MemoryBlock outer = vst3State(
                    root, child,
                    binaryXml(nested(levels, [](int) { return std::string("<s>"); },
                                     [](int) { return std::string("</s>"); })));
                EXPECT_EQ(checkBlock(outer),
                          levels <= kMaxPluginStateDepth ? PluginStateShape::xml : PluginStateShape::refused);
                const std::string text = outer.toBase64Encoding().toStdString();
                EXPECT_EQ(checkPluginStateText(text),
                          levels <= kMaxPluginStateDepth ? PluginStateText::state : PluginStateText::unchecked);
            }
}

// A JUCE-made plugin's component chunk: its own state, eight zero bytes, the
// VST3 wrapper's private data (`tree`), the data's size and the wrapper's name
// for it. `claimed` stands for the size when it is not the data's.
juce::MemoryBlock juceChunk(const juce::MemoryBlock& tree, std::int64_t claimed = -1) {
    juce::MemoryBlock chunk = binaryXml("<QuenlarTestState gain=\"1.0\"/>");
    juce::MemoryOutputStream out(chunk, true);
    out.writeInt64(0);
    out.write(tree.getData(), tree.getSize());
    out.writeInt64(claimed < 0 ? static_cast<std::int64_t>(tree.getSize()) : claimed);
    out << "JUCEPrivateData";
    out.flush();
    return chunk;
}

// JUCE's binary form of a tree `levels` deep, each level with a property.
juce::MemoryBlock treeBytes(int levels) {
    juce::ValueTree root("JUCEPrivateData");
    juce::ValueTree at = root;
    for (int k = 1; k < levels; ++k) {
        juce::ValueTree child("a");
        child.setProperty("Bypass", false, nullptr);
        at.appendChild(child, nullptr);
        at = child;
    }
    juce::MemoryBlock bytes;
    juce::MemoryOutputStream out(bytes, false);
    root.writeToStream(out);
    out.flush();
    return bytes;
}

// A tree whose property holds arrays `levels` - 1 deep: JUCE's reader recurses
// into each, `levels` levels in all.
juce::MemoryBlock nestedArrays(int levels) {
    juce::MemoryBlock bytes;
    juce::MemoryOutputStream out(bytes, false);
    out.writeString("JUCEPrivateData");
    out.writeCompressedInt(1);
    out.writeString("Bypass");
    for (int k = 1; k < levels; ++k) {
        out.writeCompressedInt(3); // the value's size: only its first byte matters for an array
        out.writeByte(7);          // an array
        out.writeCompressedInt(1); // of one value
    }
    out.writeCompressedInt(0); // the innermost: nothing
    out.writeCompressedInt(0); // no children
    out.flush();
    return bytes;
}

// The private data JUCE's VST3 wrapper reads with ValueTree::readFromData
// before the plugin sees its state: nested past the bound, counting more than
// it holds, or claiming more bytes than the chunk has, it is refused; within
// the bound JUCE reads it back as written.
TEST(PluginStateCheckTest, TheVst3WrappersPrivateDataIsCheckedToo) {
    for (int levels : {1, kMaxPluginStateDepth, kMaxPluginStateDepth + 1}) {
        SCOPED_TRACE(levels);
        const juce::MemoryBlock tree = treeBytes(levels);
        const bool within = levels <= kMaxPluginStateDepth;
        if (within) {
            int depth = 0;
            for (juce::ValueTree at = juce::ValueTree::readFromData(tree.getData(), tree.getSize()); at.isValid();
                 at = at.getChild(0))
                ++depth;
            ASSERT_EQ(depth, levels) << "the reference read";
        }
        EXPECT_EQ(checkBlock(vst3State("VST3PluginState", "IComponent", juceChunk(tree))),
                  within ? PluginStateShape::xml : PluginStateShape::refused);
        EXPECT_EQ(checkBlock(vst3State("VST3PluginState", "IComponent", juceChunk(nestedArrays(levels)))),
                  within ? PluginStateShape::xml : PluginStateShape::refused);
    }
    const juce::MemoryBlock shallow = treeBytes(2);
    struct Case {
        const char* label;
        juce::MemoryBlock chunk;
    };
    const auto bytesOf = [](std::initializer_list<unsigned char> list) {
        return juce::MemoryBlock(std::data(list), list.size());
    };
    const Case refused[] = {
        {"a size past the chunk", juceChunk(shallow, 1'000'000)},
        {"a size that leaves no room for the zero bytes", juceChunk(shallow, static_cast<std::int64_t>(shallow.getSize()) + 40)},
        // "a", no properties, 2^31 - 1 children: the reader would reserve room for them all.
        {"more children than bytes", juceChunk(bytesOf({'a', 0, 0, 4, 0xFF, 0xFF, 0xFF, 0x7F}))},
        {"more properties than bytes", juceChunk(bytesOf({'a', 0, 4, 0xFF, 0xFF, 0xFF, 0x7F}))},
        {"a binary value larger than the bytes", juceChunk(bytesOf({'a', 0, 1, 1, 'b', 0, 4, 0xFF, 0xFF, 0xFF, 0x7F, 8}))},
        {"a name that is no UTF-8", juceChunk(bytesOf({'a', 0xFF, 0, 0, 0}))},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(checkBlock(vst3State("VST3PluginState", "IComponent", c.chunk)), PluginStateShape::refused);
    }
}

} // namespace
} // namespace quenlar::engine
