#include <gtest/gtest.h>

#include "support/json.hpp"
#include "support/json_text.hpp"

using tracklume::AppError;
namespace json = tracklume::json;

namespace {

std::string json_error(const std::function<void()>& f) {
    try {
        f();
    } catch (const AppError& e) {
        EXPECT_EQ(e.kind(), AppError::Kind::Json);
        return e.message();
    }
    return "<no error>";
}

}  // namespace

TEST(StrictJson, RefusesWhatTheReaderMustRefuse) {
    using namespace std::string_literals;
    const std::string nested_513 = std::string(513, '[') + std::string(513, ']');
    struct Case {
        std::string text;
        const char* message_part;
    } cases[] = {
        {"{\"id\":1,\"cmd\":\"get_stats\"}\0{\"garbage"s,
         "a NUL byte is not allowed in a document (at byte 26)"},
        {"{\"a\":1}\0"s, "a NUL byte is not allowed"},
        {"\0{}"s, "a NUL byte is not allowed"},
        {"\xEF\xBB\xBF{}", "a byte-order mark is not allowed before the document"},
        {nested_513, "nesting deeper than 512 levels"},
        {R"({"id":)" + std::string(100000, '['), "nesting deeper than 512 levels"},
        {[] {
             std::string s;
             for (int i = 0; i < 200000; ++i) {
                 s += R"({"k":)";
             }
             return s;
         }(),
         "nesting deeper than 512 levels"},
        {R"({"a":1,"a":2})", "duplicate field `a`"},
        {R"({"x":{"b":true,"b":false}})", "duplicate field `b`"},
        {R"([{"k":1},{"k":2,"k":3}])", "duplicate field `k`"},
        {R"({"a":1} {"a":2})", "syntax error"},
        {R"({"a":1}x)", "syntax error"},
        {R"({"a":)", "syntax error"},
        {"", "syntax error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_NE(json_error([&] { json::parse_strict(c.text); }).find(c.message_part),
                  std::string::npos);
    }
}

TEST(StrictJson, AcceptsWhiteSpaceAroundOneDocumentAndRepeatedKeysInSeparateObjects) {
    auto v = json::parse_strict(" \n {\"a\":{\"k\":1},\"b\":{\"k\":2}} \n");
    EXPECT_EQ(v["b"]["k"], 2);
    // Nesting up to the limit is read.
    auto deep = json::parse_strict(std::string(512, '[') + std::string(512, ']'));
    EXPECT_TRUE(deep.is_array());
}

TEST(StrictJson, IntegerFieldsRefuseFractionsExponentsAndOverflow) {
    struct Case {
        const char* text;
        bool ok;
        const char* message;
    } cases[] = {
        {"5", true, ""},
        {"-7", true, ""},
        {"5.0", false, "invalid type: floating point `5.0`, expected i32"},
        {"5e0", false, "invalid type: floating point `5.0`, expected i32"},
        {"2147483648", false, "invalid value: integer `2147483648`, expected i32"},
        {"-2147483649", false, "invalid value: integer `-2147483649`, expected i32"},
        {"\"5\"", false, "invalid type: string \"5\", expected i32"},
        {"true", false, "invalid type: boolean `true`, expected i32"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto v = json::parse_strict(c.text);
        if (c.ok) {
            EXPECT_EQ(json::as_int<int32_t>(v), std::stoi(c.text));
        } else {
            EXPECT_EQ(json_error([&] { json::as_int<int32_t>(v); }), c.message);
        }
    }
    EXPECT_EQ(json_error([] { json::as_int<uint8_t>(json::parse_strict("256")); }),
              "invalid value: integer `256`, expected u8");
    EXPECT_EQ(json_error([] { json::as_u64(json::parse_strict("-1")); }),
              "invalid value: integer `-1`, expected u64");
    EXPECT_DOUBLE_EQ(json::as_f64(json::parse_strict("5")), 5.0);
}

TEST(StrictJson, RecordFieldsAbsentNullUnknownAndWrong) {
    auto v =
        json::parse_strict(R"({"name":"x","n":null,"extra":[1,2],"flag":"yes","ids":["a",1]})");
    json::Record r(v, "struct Thing");
    EXPECT_EQ(r.req_string("name"), "x");
    EXPECT_FALSE(r.opt_int<int64_t>("n").has_value());  // null reads as absent
    EXPECT_FALSE(r.opt_string("missing").has_value());  // absent
    EXPECT_EQ(json_error([&] { r.req_string("missing"); }), "missing field `missing`");
    EXPECT_EQ(json_error([&] { r.opt_bool("flag"); }),
              "invalid type: string \"yes\", expected a boolean");
    EXPECT_EQ(json_error([&] { r.req_string_list("ids"); }),
              "invalid type: integer `1`, expected a string");
    EXPECT_EQ(json_error([] { json::Record(json::parse_strict("[1]"), "struct Thing"); }),
              "invalid type: sequence, expected struct Thing");
}

TEST(StrictJson, LossyOutputAndByteOrderedKeys) {
    EXPECT_EQ(json::dump(json::Json(std::string("a\xff"))), "\"a\xEF\xBF\xBD\"");
    // Documents built member by member list their keys in byte order.
    json::Json doc;
    doc["b"] = 1;
    doc["Z"] = 2;
    doc["a"] = 3;
    EXPECT_EQ(json::dump(doc), R"({"Z":2,"a":3,"b":1})");
}

TEST(JsonText, StringArrayWriterMatchesDump) {
    const std::vector<std::string> cases[] = {
        {}, {"a"}, {"x\"y", "tab\there", "bad\xff", ""}, {"\xE2\x80\x94", "/"}};
    for (const auto& items : cases) {
        std::string out;
        tracklume::support::append_json_string_array(out, items);
        EXPECT_EQ(out, json::dump(json::Json(items)));
    }
}
