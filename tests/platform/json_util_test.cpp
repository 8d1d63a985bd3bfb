/*
 * Pins down the exact JSON text the helpers produce: floats, large integers, key order and bad
 * UTF-8 are compared as whole strings, and a parse error is checked for what its description
 * leaves out.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/json_util.hpp"

using namespace tv::platform;

TEST(JsonUtil, FloatsInShortestForm) {
    struct Case {
        float in;
        const char* text;
    };
    for (auto c : std::vector<Case>{{0.1f, "0.1"},
                                    {1.0f, "1.0"},
                                    {0.0f, "0.0"},
                                    {0.70710677f, "0.70710677"},
                                    {1e-7f, "1e-07"},
                                    {-0.25f, "-0.25"}}) {
        ordered_json j;
        // Widened to double, 0.1f is 0.10000000149011612, and those digits would be printed if the
        // float were assigned directly.
        j["v"] = float_as_json_number(c.in);
        EXPECT_EQ(dump_compact(j), std::string("{\"v\":") + c.text + "}") << c.in;
        // And it reads back as the same float.
        EXPECT_EQ(static_cast<float>(json::parse(dump_compact(j))["v"].get<double>()), c.in);
    }
    EXPECT_EQ(float_text(std::numeric_limits<float>::quiet_NaN()), "null");
}

TEST(JsonUtil, BigIntegersStayExact) {
    ordered_json j;
    j["epoch"] = uint64_t{9007199254740991ull};
    // This is 2^64-1, which a double cannot hold, so a detour through floating point would change
    // the digits.
    j["big"] = uint64_t{18446744073709551615ull};
    EXPECT_EQ(dump_compact(j), "{\"epoch\":9007199254740991,\"big\":18446744073709551615}");
}

TEST(JsonUtil, KeyOrderKeptAndInvalidUtf8Replaced) {
    ordered_json j;
    j["kind"] = "b";
    // The byte 0xFF occurs in no UTF-8 text, and the library's default dump throws on it.
    // Inserting "kind" before "alpha" would show up reversed if keys were sorted.
    j["alpha"] = std::string("\xff");
    EXPECT_EQ(dump_compact(j), "{\"kind\":\"b\",\"alpha\":\"\xEF\xBF\xBD\"}");
}

TEST(JsonUtil, ParseFaultDescribedWithoutTagOrExcerpt) {
    try {
        // The stray x comes after the secret value, so the library's own message would quote that
        // value in its "last read" excerpt.
        [[maybe_unused]] auto parsed = json::parse(R"({"token":"tvdt_secret" x})");
        FAIL() << "the text is not JSON";
    } catch (const json::parse_error& e) {
        const std::string d = describe_parse_error(e);
        EXPECT_TRUE(d.starts_with("parse error at line 1, column ")) << d;
        EXPECT_EQ(d.find("json.exception"), std::string::npos) << d;
        EXPECT_EQ(d.find("tvdt_secret"), std::string::npos) << d;
        EXPECT_EQ(d.find("last read"), std::string::npos) << d;
    }
}
