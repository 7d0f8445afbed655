// The check made before any parser reads a plugin state: states nested up to
// the bound pass, deeper ones are refused without being parsed, and the walk
// counts nesting the way JUCE's parser goes, where markup hides in comments,
// sections, quotes and entities. The nesting JUCE itself reads (its own
// tree) is the reference wherever its parse succeeds.

#include "engine/plugin_host/HostedPluginDsp.h"
#include "engine/plugin_host/PluginStateCheck.h"

#include <gtest/gtest.h>
#include <juce_audio_processors/juce_audio_processors.h>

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
        {"name outside ASCII", "<r><gr\xC3\xB6\xC3\x9F" "e/></r>", PluginStateShape::refused},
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

// A VST3 state holds the plugin's own chunks; a JUCE-made plugin's chunk is
// binary XML that its own recursive reader parses, so it is checked too.
TEST(PluginStateCheckTest, TheChunksInsideAVst3StateAreCheckedToo) {
    for (int levels : {10, kMaxPluginStateDepth + 1}) {
        SCOPED_TRACE(levels);
        const juce::MemoryBlock inner =
            binaryXml(nested(levels, [](int) { return std::string("<s>"); }, [](int) { return std::string("</s>"); }));
        juce::XmlElement state("VST3PluginState");
        state.createNewChildElement("IComponent")->addTextElement(inner.toBase64Encoding());
        juce::MemoryBlock outer;
        juce::AudioProcessor::copyXmlToBinary(state, outer);
        EXPECT_EQ(checkPluginState(outer.getData(), outer.getSize()),
                  levels <= kMaxPluginStateDepth ? PluginStateShape::xml : PluginStateShape::refused);
        const std::string text = outer.toBase64Encoding().toStdString();
        EXPECT_EQ(checkPluginStateText(text),
                  levels <= kMaxPluginStateDepth ? PluginStateText::state : PluginStateText::unchecked);
    }
}

} // namespace
} // namespace quenlar::engine
