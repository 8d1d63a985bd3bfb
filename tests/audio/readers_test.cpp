// Readers of the "args" arguments of stop_capture and reconcile_successor_cleanup.
#include <gtest/gtest.h>

#include "audio/dto.hpp"

namespace tv::audio {
namespace {

// Returns "ok" or the text of the first failure. The two outputs are written on success alone and
// may be left out by callers that just compare error texts.
std::string read_stop(const std::string& text, std::optional<uint64_t>* epoch = nullptr, std::string* id = nullptr) {
    auto v = platform::json_read::parse(text);
    if (!v) return "parse: " + v.error();
    auto r = read_stop_capture_args(*v);
    if (!r) return r.error();
    if (epoch) *epoch = r->epoch;
    if (id) *id = r->capture_request_id;
    return "ok";
}

// Puts the three values into the returned text, so forms and errors can share one table.
std::string read_successor(const std::string& text) {
    auto v = platform::json_read::parse(text);
    if (!v) return "parse: " + v.error();
    auto r = read_successor_cleanup_args(*v);
    if (!r) return r.error();
    return "ok " + r->capture_request_id + " " + r->session_id + " " + std::to_string(r->epoch);
}

// The epoch may be missing or null in an object. Keys are matched with their case, so "Epoch"
// counts as an unknown field and its string value is ignored. 18446744073709551615 is 2^64 - 1,
// which a double could not hold exactly.
TEST(StopCaptureArgsReader, AcceptedForms) {
    struct Case {
        const char* text;
        std::optional<uint64_t> epoch;
    };
    const Case cases[] = {
        {R"({"captureRequestId":"c"})", std::nullopt},
        {R"({"captureRequestId":"c","epoch":null})", std::nullopt},
        {R"({"captureRequestId":"c","epoch":7,"extra":[1,{"x":2}]})", 7},
        {R"({"Epoch":"ignored","captureRequestId":"c","epoch":18446744073709551615})", 18446744073709551615ULL},
        {R"(["c",null])", std::nullopt},
        {R"(["c",7])", 7},
    };
    for (const auto& c : cases) {
        // Starts at 99 so that an expected nullopt proves the reader's value was stored and not
        // just left over.
        std::optional<uint64_t> epoch = 99;
        std::string id;
        EXPECT_EQ(read_stop(c.text, &epoch, &id), "ok") << c.text;
        EXPECT_EQ(epoch, c.epoch) << c.text;
        EXPECT_EQ(id, "c") << c.text;
    }
}

TEST(StopCaptureArgsReader, ErrorTexts) {
    // The array form is stricter than the object: ["c"] fails with length 1, although an object
    // may omit the epoch. Too few elements name the expected struct, while too many ask for fewer
    // elements.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"epoch":1})", "missing field `captureRequestId`"},
        {R"({"captureRequestId":"c","epoch":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"captureRequestId":"c","epoch":1.5})", "invalid type: floating point `1.5`, expected u64"},
        {R"({"captureRequestId":"c","epoch":"7"})", "invalid type: string \"7\", expected u64"},
        {R"({"captureRequestId":5})", "invalid type: integer `5`, expected a string"},
        {R"({"captureRequestId":"c","captureRequestId":"d"})", "duplicate field `captureRequestId`"},
        {R"({"captureRequestId":"c","epoch":1,"epoch":2})", "duplicate field `epoch`"},
        {R"([])", "invalid length 0, expected struct StopCaptureArgs with 2 elements"},
        {R"(["c"])", "invalid length 1, expected struct StopCaptureArgs with 2 elements"},
        {R"(["c",1,2])", "invalid length 3, expected fewer elements in array"},
        {R"([5,1])", "invalid type: integer `5`, expected a string"},
        {R"("c")", "invalid type: string \"c\", expected struct StopCaptureArgs"},
        {R"(null)", "invalid type: null, expected struct StopCaptureArgs"},
        {R"(true)", "invalid type: boolean `true`, expected struct StopCaptureArgs"},
        {R"(3)", "invalid type: integer `3`, expected struct StopCaptureArgs"},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(read_stop(text), want) << text;
}

// Here the epoch is required. A null that stop_capture accepts is a type error for this reader,
// and leaving the field out is an error too.
TEST(SuccessorCleanupArgsReader, FormsAndErrorTexts) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"captureRequestId":"c","sessionId":"s","epoch":3,"x":1})", "ok c s 3"},
        {R"(["c","s",3])", "ok c s 3"},
        {R"({"captureRequestId":"c","sessionId":"s"})", "missing field `epoch`"},
        {R"({"captureRequestId":"c","epoch":3})", "missing field `sessionId`"},
        {R"({"captureRequestId":"c","sessionId":"s","epoch":null})", "invalid type: null, expected u64"},
        {R"({"captureRequestId":"c","sessionId":"s","sessionId":"t","epoch":3})", "duplicate field `sessionId`"},
        {R"(["c","s"])", "invalid length 2, expected struct SuccessorCleanupArgs with 3 elements"},
        {R"(["c","s",3,4])", "invalid length 4, expected fewer elements in array"},
        {R"({"captureRequestId":"c","sessionId":{},"epoch":3})", "invalid type: map, expected a string"},
        {R"(["c",[],3])", "invalid type: sequence, expected a string"},
        {R"(1.0)", "invalid type: floating point `1.0`, expected struct SuccessorCleanupArgs"},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(read_successor(text), want) << text;
}

// Repeated keys have to survive parsing, since the argument readers report them as duplicate
// fields.
TEST(JsonReader, KeepsRepeatedKeysAndDecodesEscapes) {
    auto v = platform::json_read::parse(R"( {"a":"x\u00e9\ud83d\ude00\n","a":[true,false,null]} )");
    ASSERT_TRUE(v);
    ASSERT_EQ(v->members.size(), 2u);
    EXPECT_EQ(v->members[0].second.text, "x\xC3\xA9\xF0\x9F\x98\x80\n");
    EXPECT_EQ(v->members[1].second.items.size(), 3u);
    // In turn: an unclosed object, a trailing comma, a missing colon, a leading zero, half of a
    // surrogate pair, a second value after the first, and a raw line break inside a string.
    for (const char* bad : {"{", "[1,]", "{\"a\" 1}", "01", "\"\\ud800\"", "1 2", "\"a\nb\""})
        EXPECT_FALSE(platform::json_read::parse(bad)) << bad;
}

}  // namespace
}  // namespace tv::audio
