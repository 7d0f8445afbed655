// Request envelopes from arbitrary payloads: parseRequest never throws, a
// request it accepts has an id and object params, and every answer the engine
// would send (success or error, with the id it read) is JSON that carries that id.

#include "bridge/Envelope.h"
#include "tests/fuzz/FuzzTarget.h"

using namespace quenlar::bridge;

std::vector<std::string> fuzzSeeds() {
    return {
        R"({"v":1,"id":"a","kind":"req","method":"engine.ping","params":{"nonce":"n"}})",
        R"({"v":1,"id":"big","kind":"req","method":"m","params":{"x":1e400}})",
        R"({"v":1,"id":"s","kind":"req","method":"m","params":{"t":"\ud800"}})",
        R"({"v":2,"id":"b","kind":"req","method":"m"})",
        R"({"params":[1,{"k":[null,true,false,-0.5e-3]}],"id":"c","v":1.0})",
        R"({"id":"\u00e9\ud83c\udfb5","kind":"req","method":"","v":1})",
        "[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]",
    };
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string payload(reinterpret_cast<const char*>(data), size);
    std::string code, message, id;
    const auto request = parseRequest(payload, code, message, id);
    if (request) {
        FUZZ_CHECK(!request->id.empty() && request->id == id);
        FUZZ_CHECK(request->params.is_object());
        FUZZ_CHECK(code.empty());
    } else {
        FUZZ_CHECK(!code.empty() && !message.empty());
    }
    const std::string answer = request ? makeOkResponse(id, request->params) : makeErrorResponse(id, code, message, true);
    const json parsed = json::parse(answer, nullptr, false);
    FUZZ_CHECK(parsed.is_object());
    FUZZ_CHECK(parsed.value("id", std::string("\x01")) == id);
    return 0;
}
