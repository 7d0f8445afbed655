/*
 * Tests the bridge's request envelope parsing, its response and event builders, and the JSON
 * helpers from JsonText. parseRequest fills code, message and id out-parameters and returns a
 * request only when it sets no code; the table pins the code, message and echoed id for each
 * malformed payload. The builders must write compact text with sorted keys, and makeOkResponse
 * must equal the compact dump of the same envelope built as a value. releaseTree must leave any
 * tree null, and invalid UTF-8 is replaced with U+FFFD rather than thrown.
 */
#include "bridge/Envelope.h"
#include "bridge/JsonText.h"

#include <gtest/gtest.h>

#include <vector>

using namespace quenlar::bridge;

namespace {

// One table row: an empty code means parsing must succeed and return a request whose id equals the
// expected id.
struct EnvelopeCase {
    const char* payload;
    const char* code;    // "" when the envelope is valid
    const char* message;
    const char* id;      // the id echoed (or the request's id)
};

// Each message goes with one code in the table: 0001 for a non-object or bad envelope fields, 0003
// for the version, 0004 for params.
const char* const kNotObject = "Frame payload is not a JSON object.";
const char* const kBadEnvelope = "Request requires string id, kind=\"req\" and string method.";
const char* const kBadVersion = "Message version missing or unsupported; expected v=1.";
const char* const kBadParams = "params must be a JSON object when present.";

} // namespace

TEST(Envelope, ParseTable) {
    // Text that is not exactly one JSON object gets 0001 with no id: trailing text, comments,
    // leading zeros and trailing commas all count. Grammatical JSON that fails only on a huge
    // number or a lone surrogate still echoes its top-level string id. That id may be the last of
    // duplicates or spelled with escapes, but it cannot be nested or itself hold a lone surrogate.
    // An empty method and extra keys are accepted.
    const EnvelopeCase cases[] = {
        {"", "QNL-BRIDGE-0001", kNotObject, ""},
        {"[1,2]", "QNL-BRIDGE-0001", kNotObject, ""},
        {"\"text\"", "QNL-BRIDGE-0001", kNotObject, ""},
        {"{\"v\":1,\"id\":\"a\"} trailing", "QNL-BRIDGE-0001", kNotObject, ""},
        {"{\"v\":1,/*c*/\"id\":\"a\"}", "QNL-BRIDGE-0001", kNotObject, ""},
        // Grammatical JSON the library cannot hold is still answered with its id.
        {R"({"v":1,"id":"big","kind":"req","method":"m","params":{"x":1e400}})", "QNL-BRIDGE-0001", kNotObject, "big"},
        {R"({"params":[-1E+400],"id":"after","v":1})", "QNL-BRIDGE-0001", kNotObject, "after"},
        {R"({"v":1,"id":"sur","kind":"req","method":"m","params":{"s":"\ud800"}})", "QNL-BRIDGE-0001", kNotObject,
         "sur"},
        {R"({"\u0069d":"esc","x":"\udc00"})", "QNL-BRIDGE-0001", kNotObject, "esc"},
        {R"({"id":"first","id":"last","x":1e999})", "QNL-BRIDGE-0001", kNotObject, "last"},
        {R"({"x":{"id":"nested"},"y":1e400})", "QNL-BRIDGE-0001", kNotObject, ""},
        {R"({"id":"\ud800","x":1e400})", "QNL-BRIDGE-0001", kNotObject, ""},
        {R"({"id":"g","x":1e400,})", "QNL-BRIDGE-0001", kNotObject, ""},
        {R"({"id":"g","x":01})", "QNL-BRIDGE-0001", kNotObject, ""},
        {R"({"id":"g","x":1e400} [)", "QNL-BRIDGE-0001", kNotObject, ""},
        {R"({"v":1,"id":"","kind":"req","method":"m"})", "QNL-BRIDGE-0001", kBadEnvelope, ""},
        {R"({"v":1,"id":7,"kind":"req","method":"m"})", "QNL-BRIDGE-0001", kBadEnvelope, ""},
        {R"({"v":1,"id":"a","kind":"res","method":"m"})", "QNL-BRIDGE-0001", kBadEnvelope, "a"},
        {R"({"v":1,"id":"a","kind":"req","method":5})", "QNL-BRIDGE-0001", kBadEnvelope, "a"},
        {R"({"v":1,"id":"a","kind":"req"})", "QNL-BRIDGE-0001", kBadEnvelope, "a"},
        {R"({"v":2,"id":"a","kind":"req","method":"m"})", "QNL-BRIDGE-0003", kBadVersion, "a"},
        {R"({"v":1.0,"id":"a","kind":"req","method":"m"})", "QNL-BRIDGE-0003", kBadVersion, "a"},
        {R"({"v":"1","id":"a","kind":"req","method":"m"})", "QNL-BRIDGE-0003", kBadVersion, "a"},
        {R"({"id":"a","kind":"req","method":"m"})", "QNL-BRIDGE-0003", kBadVersion, "a"},
        {R"({"v":1,"id":"a","kind":"req","method":"m","params":null})", "QNL-BRIDGE-0004", kBadParams, "a"},
        {R"({"v":1,"id":"a","kind":"req","method":"m","params":[]})", "QNL-BRIDGE-0004", kBadParams, "a"},
        {R"({"v":1,"id":"a","kind":"req","method":"","extra":true})", "", "", "a"},
        {R"({"params":{"k":1},"method":"x.y","kind":"req","id":"b","v":1})", "", "", "b"},
    };
    for (const auto& c : cases) {
        // id starts as "stale", so rows expecting "" show that parseRequest clears the id whenever
        // it cannot echo one.
        std::string code, message, id = "stale";
        auto request = parseRequest(c.payload, code, message, id);
        SCOPED_TRACE(c.payload);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(id, c.id);
        // A request comes back exactly when no error code was set.
        EXPECT_EQ(request.has_value(), std::string(c.code).empty());
        if (request) {
            EXPECT_EQ(request->id, c.id);
            // params is an object even when the payload omits it; the next test checks that it is
            // the empty object.
            EXPECT_TRUE(request->params.is_object());
        }
    }
}

TEST(Envelope, MissingParamsGiveEmptyObject) {
    std::string code, message, id;
    auto r = parseRequest(R"({"v":1,"id":"a","kind":"req","method":"engine.echo"})", code, message, id);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->method, "engine.echo");
    EXPECT_EQ(r->params, json::object());
}

TEST(Envelope, DeepNestingIsRefusedWithTheId) {
    std::string payload = R"({"v":1,"id":"deep","kind":"req","method":"engine.echo","params":{"x":)";
    const int depth = 200000;
    payload += std::string(depth, '[') + std::string(depth, ']') + "}}";
    std::string code, message, id;
    // 200000 nested arrays are refused with 0004, the params code, and the id is still echoed.
    EXPECT_FALSE(parseRequest(payload, code, message, id));
    EXPECT_EQ(code, "QNL-BRIDGE-0004");
    EXPECT_EQ(id, "deep");

    // Exactly at the limit is fine: the envelope is one level, params one more.
    std::string ok = R"({"v":1,"id":"ok","kind":"req","method":"m","params":{"x":)";
    // The arrays number the limit minus the envelope and params levels, so the deepest one sits
    // exactly at kMaxJsonDepth.
    ok += std::string(kMaxJsonDepth - 2, '[') + std::string(kMaxJsonDepth - 2, ']') + "}}";
    code.clear();
    EXPECT_TRUE(parseRequest(ok, code, message, id)) << code << " " << message;
}

TEST(Envelope, BuildersWriteSortedCompactText) {
    // Keys come out alphabetically (id, kind, ok, result, v); "é" and "/" are written raw, and the
    // tab is escaped.
    EXPECT_EQ(makeOkResponse("r1", json{{"z", 1}, {"a", "é/\t"}}),
              "{\"id\":\"r1\",\"kind\":\"res\",\"ok\":true,\"result\":{\"a\":\"é/\\t\",\"z\":1},\"v\":1}");
    // An empty id is still written as "id":"", and the error object carries code, message and the
    // recoverable flag.
    EXPECT_EQ(makeErrorResponse("", "QNL-BRIDGE-0005", "m", false),
              "{\"error\":{\"code\":\"QNL-BRIDGE-0005\",\"message\":\"m\",\"recoverable\":false},"
              "\"id\":\"\",\"kind\":\"res\",\"ok\":false,\"v\":1}");
    EXPECT_EQ(makeEvent("engine.started", json{{"protocolVersion", 1}}),
              "{\"data\":{\"protocolVersion\":1},\"event\":\"engine.started\",\"kind\":\"evt\",\"v\":1}");
    EXPECT_EQ(makeOkResponse("x", json{{"c", std::string("\x01\x1f\b\f\r\n\"\\")}}),
              "{\"id\":\"x\",\"kind\":\"res\",\"ok\":true,\"result\":{\"c\":\"\\u0001\\u001f\\b\\f\\r\\n\\\"\\\\\"},\"v\":1}");
}

// The response is written without building the envelope as a value; its text
// must be the envelope value's compact text all the same.
TEST(Envelope, OkResponseIsTheEnvelopeValueWritten) {
    // The results include null, empty containers, a float and a string with an invalid byte. The
    // ids include an empty one, quotes and an invalid byte, so the direct writer must match
    // dumpCompact's escaping and replacement in every pairing.
    const std::vector<json> results = {json(), json::object(), json::array({1, "two", nullptr}), json(3.5),
                                       json{{"tracks", json::array({json{{"id", "t"}, {"gain", 0.5}}})}},
                                       json{{"bad", std::string("x\xff")}}};
    for (const std::string id : {"", "r1", "\xc3\xa9\"quoted\"", "\xff"})
        for (const json& result : results) {
            SCOPED_TRACE(id + " " + dumpCompact(result));
            const json envelope = {{"v", 1}, {"id", id}, {"kind", "res"}, {"ok", true}, {"result", result}};
            EXPECT_EQ(makeOkResponse(id, result), dumpCompact(envelope));
        }
}

// Released trees of every shape end as null, a deep one without recursing.
TEST(JsonText, ReleaseTreeLeavesNull) {
    // Each step descends one level, and an object step descends two (the object, then its "k"
    // array), so the chain is well over 100000 levels deep.
    json deep = json::array();
    json* inner = &deep;
    for (int i = 0; i < 100000; ++i) {
        inner->push_back(i % 2 == 0 ? json::array() : json::object());
        inner = &inner->back();
        if (inner->is_object()) {
            (*inner)["k"] = json::array();
            inner = &(*inner)["k"];
        }
    }
    json wide = json::object();
    for (int i = 0; i < 1000; ++i)
        wide["k" + std::to_string(i)] = json{{"a", json::array({1, "x", json::object(), json::array({2})})}};
    std::vector<json> values = {json(), json(3), json("text"), json::array(), json::object(),
                                json::array({1, json::array({2, json::object({{"a", json::array()}})}), 3})};
    values.push_back(std::move(deep)); // moved, never copied: a copy of it would recurse
    values.push_back(std::move(wide));
    for (json& value : values) {
        // Scalars, empty containers and the deep and wide trees must all end as null.
        releaseTree(value);
        EXPECT_TRUE(value.is_null());
    }
}

TEST(Envelope, InvalidUtf8IsReplacedNotThrown) {
    // The bad input holds a stray 0xFF byte and a two-byte sequence cut off at the end; each
    // becomes one U+FFFD (EF BF BD).
    const std::string bad = std::string("a\xff") + "b\xc3";
    std::string text;
    ASSERT_NO_THROW(text = makeEvent("e", json{{"path", bad}}));
    bool tooDeep = false;
    // The event text is read back through the same bounded parser used for requests, which must
    // accept it.
    json back = parseBounded(text, tooDeep);
    ASSERT_FALSE(back.is_discarded());
    EXPECT_EQ(back["data"]["path"], "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
    // sanitizeUtf8 gives the same replacement, so makeEvent's output agrees with it.
    EXPECT_EQ(sanitizeUtf8(bad), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}
