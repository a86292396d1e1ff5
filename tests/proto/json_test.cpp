#include <cmath>

#include <gtest/gtest.h>

#include "proto/json.hpp"

namespace json = ostrand::json;

namespace {

struct Inner {
    std::uint32_t a = 0;
    std::optional<std::string> b;
    static auto json_members() {
        return json::record<Inner>("Inner", json::field("a", &Inner::a), json::field("b", &Inner::b));
    }
    bool operator==(const Inner&) const = default;
};

struct Outer {
    std::uint64_t big = 0;
    std::int64_t neg = 0;
    std::uint8_t small = 0;
    double rate = 0;
    bool flag = true;
    std::string name;
    std::vector<Inner> items;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
    std::map<std::string, Inner> byname;
    std::optional<std::uint16_t> port;
    std::string mode = "auto";
    static auto json_members() {
        using json::field;
        return json::record<Outer>("Outer", field("big", &Outer::big), field("neg", &Outer::neg),
                                   field("small", &Outer::small), field("rate", &Outer::rate),
                                   field("flag", &Outer::flag, true), field("name", &Outer::name),
                                   field("items", &Outer::items, std::vector<Inner>{}),
                                   field("runs", &Outer::runs, std::vector<std::pair<std::uint64_t, std::uint64_t>>{}),
                                   field("byname", &Outer::byname, std::map<std::string, Inner>{}),
                                   field("port", &Outer::port).omit_empty(), field("mode", &Outer::mode, "auto"));
    }
    bool operator==(const Outer&) const = default;
};

struct Cat {
    std::string name;
    static constexpr std::string_view json_tag = "cat";
    static auto json_members() { return json::record<Cat>("Cat", json::field("name", &Cat::name)); }
};
struct Dog {
    std::uint32_t age = 0;
    bool good = true;
    static constexpr std::string_view json_tag = "dog";
    static auto json_members() {
        return json::record<Dog>("Dog", json::field("age", &Dog::age), json::field("good", &Dog::good, true));
    }
};
using Pet = std::variant<Cat, Dog>;

std::string err_of(std::string_view text) {
    auto r = json::from_json<Outer>(text);
    return r ? std::string("ok") : r.error().chain_text();
}

const char* kFull =
    R"({"big":18446744073709551615,"neg":-9223372036854775808,"small":255,"rate":2.5,"flag":false,)"
    R"("name":"x\"\\\n\u0001é","items":[{"a":1,"b":null},{"a":2,"b":"q"}],"runs":[[0,3],[7,7]],)"
    R"("byname":{"k":{"a":4,"b":null}},"port":443,"mode":"fixed"})";

}  // namespace

TEST(Json, RoundTripKeepsEveryValueAndOrder) {
    auto v = json::from_json<Outer>(kFull);
    ASSERT_TRUE(v) << v.error().chain_text();
    EXPECT_EQ(v->big, 18446744073709551615ull);
    EXPECT_EQ(v->neg, INT64_MIN);
    EXPECT_EQ(v->name, "x\"\\\n\x01\xC3\xA9");
    EXPECT_EQ(v->items[1].b, "q");
    EXPECT_EQ(v->runs[1], (std::pair<std::uint64_t, std::uint64_t>{7, 7}));
    EXPECT_EQ(json::to_json(*v), kFull);
}

TEST(Json, AbsentMembersTakeDefaultsAndOptionalsLeftOut) {
    auto v = json::from_json<Outer>(R"({"name":"n","big":1,"neg":2,"small":3,"rate":4})");
    ASSERT_TRUE(v) << v.error().chain_text();
    EXPECT_TRUE(v->flag);
    EXPECT_EQ(v->mode, "auto");
    EXPECT_FALSE(v->port);
    EXPECT_EQ(v->rate, 4.0);  // an integer reads into an f64
    EXPECT_EQ(json::to_json(*v),
              R"({"big":1,"neg":2,"small":3,"rate":4.0,"flag":true,"name":"n","items":[],"runs":[],"byname":{},"mode":"auto"})");
}

TEST(Json, ReadingErrorsNameTheProblemAndPosition) {
    const std::string base = R"("big":1,"neg":2,"small":3,"rate":4)";
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {"{" + base + "}", "missing field `name` at line 1 column 36"},
        {"{" + base + R"(,"name":"a","big":2})", "duplicate field `big` at line 1 column 52"},
        {R"({"big":5.0})", "invalid type: floating point `5.0`, expected u64 at line 1 column 10"},
        {R"({"big":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 9"},
        {R"({"big":18446744073709551616})", "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 27"},
        {R"({"small":256})", "invalid value: integer `256`, expected u8 at line 1 column 12"},
        {R"({"neg":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 26"},
        {R"({"big":1e3})", "invalid type: floating point `1000.0`, expected u64 at line 1 column 10"},
        {R"({"big":"1"})", "invalid type: string \"1\", expected u64 at line 1 column 10"},
        {R"({"flag":null})", "invalid type: null, expected a boolean at line 1 column 12"},
        {R"({"rate":null})", "invalid type: null, expected f64 at line 1 column 12"},
        {R"({"runs":[[1,2,3]]})", "trailing characters at line 1 column 15"},
        {R"({"runs":[[1]]})", "invalid length 1, expected a tuple of size 2 at line 1 column 12"},
        {R"({"items":[5]})", "invalid type: integer `5`, expected struct Inner at line 1 column 11"},
        {"[1]", "invalid length 1, expected struct Outer with 11 elements at line 1 column 3"},
        {"{" + base + R"(,"name":"a"} x)", "trailing characters at line 1 column 49"},
        {"{\n\"big\":\n1,", "EOF while parsing an object at line 3 column 2"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {R"({"big":01})", "invalid number at line 1 column 9"},
        {R"({"big":1,})", "trailing comma at line 1 column 10"},
        {R"({big:1})", "key must be a string at line 1 column 2"},
        {R"({"x":tru})", "expected ident at line 1 column 9"},
        {R"({"x":"a)" "\x01" R"("})", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8"},
        {R"({"x":"\q"})", "invalid escape at line 1 column 8"},
        {R"({"x":"\ud800"})", "unexpected end of hex escape at line 1 column 13"},
        {"{\"x\":\"\xff\"}", "invalid unicode code point at line 1 column 7"},
        {R"({"x":1e999})", "number out of range at line 1 column 10"},
        {"5", "invalid type: integer `5`, expected struct Outer at line 1 column 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(err_of(c.text), c.error) << c.text;
}

TEST(Json, UnknownMembersAreSkippedButMustBeWellFormed) {
    std::string ok = R"({"zz":{"deep":[1,{"a":null}],"s":"\u00e9"},"big":1,"neg":2,"small":3,"rate":4,"name":"n","x":1e999999})";
    EXPECT_EQ(err_of(ok), "number out of range at line 1 column 101");
    ok = R"({"zz":{"deep":[1,{"a":null}],"s":"\u00e9"},"big":1,"neg":2,"small":3,"rate":4,"name":"n","x":1e-999})";
    EXPECT_EQ(err_of(ok), "ok");
    EXPECT_EQ(err_of(R"({"zz":[1,}],"big":1})"), "expected value at line 1 column 10");
}

TEST(Json, RecursionLimit) {
    auto nest = [](int n) { return R"({"zz":)" + std::string(n, '[') + std::string(n, ']') + "}"; };
    EXPECT_EQ(err_of(nest(127)), "missing field `big` at line 1 column 261");
    EXPECT_EQ(err_of(nest(128)), "recursion limit exceeded at line 1 column 134");
}

TEST(Json, RecordFromArrayForm) {
    auto v = json::from_json<Inner>(R"([3,"z"])");
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, (Inner{3, "z"}));
    auto d = json::from_json<Dog>("[4]");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->age, 4u);
    EXPECT_TRUE(d->good);
    EXPECT_EQ(json::from_json<Inner>("[3]").error().chain_text(),
              "invalid length 1, expected struct Inner with 2 elements at line 1 column 3");
}

TEST(Json, TaggedUnion) {
    Pet p = Dog{7, false};
    EXPECT_EQ(json::to_json(p), R"({"t":"dog","age":7,"good":false})");
    for (std::string_view text : {R"({"t":"dog","age":7,"good":false})", R"({"age":7,"good":false,"t":"dog"})",
                                  R"( {"age":7,"t":"dog","good":false,"more":[1]} )"}) {
        auto r = json::from_json<Pet>(text);
        ASSERT_TRUE(r) << text << ": " << r.error().chain_text();
        ASSERT_TRUE(std::holds_alternative<Dog>(*r));
        EXPECT_EQ(std::get<Dog>(*r).age, 7u);
        EXPECT_FALSE(std::get<Dog>(*r).good);
    }
    struct Case {
        std::string_view text, error;
    } cases[] = {
        {R"({"age":1})", "missing field `t` at line 1 column 9"},
        {R"({"t":"dog","t":"dog","age":1})", "duplicate field `t` at line 1 column 14"},
        {R"({"t":"Dog"})", "unknown variant `Dog`, expected one of `cat`, `dog` at line 1 column 11"},
        {R"({"t":3})", "invalid type: integer `3`, expected a string at line 1 column 6"},
        {R"({"t":"dog","age":1,"age":2})", "duplicate field `age` at line 1 column 24"},
        {R"({"good":true,"t":"dog"})", "missing field `age` at line 1 column 23"},
        {R"(7)", "invalid type: integer `7`, expected internally tagged enum enum at line 1 column 1"},
    };
    for (const auto& c : cases) {
        auto r = json::from_json<Pet>(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().chain_text(), c.error) << c.text;
    }
}

TEST(Json, FloatFormatting) {
    struct Case {
        double v;
        std::string_view text;
    } cases[] = {
        {0.0, "0.0"}, {-0.0, "-0.0"}, {5.0, "5.0"}, {1.5, "1.5"}, {-2.25, "-2.25"},
        {0.1, "0.1"}, {1e15, "1000000000000000.0"}, {1e16, "1e+16"}, {0.00001, "0.00001"},
        {0.000001, "1e-6"}, {1.25e-7, "1.25e-7"}, {123456.789, "123456.789"},
        {1.7976931348623157e308, "1.7976931348623157e+308"}, {5e-324, "5e-324"},
        {std::nan(""), "null"}, {INFINITY, "null"}, {-INFINITY, "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(json::format_f64(c.v), c.text) << c.v;
    for (double v : {0.1, 1.0 / 3, 2.5e-300, 6.02214076e23, 1e15 + 0.5}) {
        auto back = json::from_json<double>(json::format_f64(v));
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, v);
    }
}

TEST(Json, StringEscapes) {
    std::string in = std::string("q\"b\\/\b\t\n\f\r\x01\x1f\x7f") + "\xC3\xA9" + "\xff";
    EXPECT_EQ(json::to_json(in), "\"q\\\"b\\\\/\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\xC3\xA9\xEF\xBF\xBD\"");
    auto back = json::from_json<std::string>(R"("\ud83d\ude00\/\u00E9")");
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, "\xF0\x9F\x98\x80/\xC3\xA9");
}

TEST(Json, PrettyOutput) {
    Outer o;
    o.big = 1;
    o.name = "n";
    o.items = {Inner{1, std::nullopt}};
    std::map<std::string, Inner> m;
    EXPECT_EQ(json::to_json_pretty(m), "{}");
    EXPECT_EQ(json::to_json_pretty(o),
              "{\n  \"big\": 1,\n  \"neg\": 0,\n  \"small\": 0,\n  \"rate\": 0.0,\n  \"flag\": true,\n"
              "  \"name\": \"n\",\n  \"items\": [\n    {\n      \"a\": 1,\n      \"b\": null\n    }\n  ],\n"
              "  \"runs\": [],\n  \"byname\": {},\n  \"mode\": \"auto\"\n}");
}

TEST(Json, AnyKeepsRawText) {
    auto a = json::from_json<json::Any>(R"( {"a": [1, 2]} )");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->raw, R"({"a": [1, 2]})");
    EXPECT_EQ(json::to_json(std::vector<json::Any>{*a, {}}), R"([{"a": [1, 2]},null])");
}

namespace {
struct Holder {
    Pet pet;
    std::vector<Pet> pets;
    std::optional<Pet> maybe;
    static auto json_members() {
        return json::record<Holder>("Holder", json::field("pet", &Holder::pet), json::field("pets", &Holder::pets),
                                    json::field("maybe", &Holder::maybe));
    }
};
}  // namespace

TEST(Json, UnionsNestedInRecords) {
    auto h = json::from_json<Holder>(
        R"({"pets":[{"name":"a","t":"cat"},{"t":"dog","age":2}],"maybe":null,"pet":{"age":1,"t":"dog"}})");
    ASSERT_TRUE(h) << h.error().chain_text();
    EXPECT_EQ(std::get<Dog>(h->pet).age, 1u);
    ASSERT_EQ(h->pets.size(), 2u);
    EXPECT_EQ(std::get<Cat>(h->pets[0]).name, "a");
    EXPECT_FALSE(h->maybe);
    EXPECT_EQ(json::to_json(*h),
              R"({"pet":{"t":"dog","age":1,"good":true},"pets":[{"t":"cat","name":"a"},{"t":"dog","age":2,"good":true}],"maybe":null})");
    auto bad = json::from_json<Holder>(R"({"pet":{"t":"dog"},"pets":[]})");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().chain_text(), "missing field `age` at line 1 column 18");
}
