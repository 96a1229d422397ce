// Decoding of the page's arguments: the argument text with its repeated keys, and the disk that
// start_job receives as `device`, in both of its accepted shapes.
#include <gtest/gtest.h>

#include <limits>

#include "core/records.hpp"

namespace vessik::core {
namespace {

struct DeviceCase {
    const char* label;
    std::string args;   // the whole argument text, as the page would send it
    const char* error;  // nullptr: decodes to `expected`
    SelectedDevice expected{};
};

Result<SelectedDevice> decode_device(const std::string& text) {
    auto args = parse_args(text);
    if (!args) return fail("unreadable: " + args.error());
    return decode_selected_device(args->value.at("device"), *args, "/device");
}

constexpr auto max_size = std::numeric_limits<std::uint64_t>::max();

TEST(SelectedDevice, DecodesOnlyWellFormedDevices) {
    const SelectedDevice disk4{"/dev/disk4", "disk4", 16008609792};
    const DeviceCase cases[] = {
        {"object", R"({"device":{"path":"/dev/disk4","name":"disk4","size":16008609792}})", nullptr,
         disk4},
        {"object, keys in any order",
         R"({"device":{"size":16008609792,"name":"disk4","path":"/dev/disk4"}})", nullptr, disk4},
        {"extra key ignored",
         R"({"device":{"path":"/dev/disk4","name":"disk4","size":16008609792,"mounted":true}})",
         nullptr, disk4},
        {"extra key repeated is still ignored",
         R"({"device":{"path":"/dev/disk4","x":1,"x":2,"name":"disk4","size":16008609792}})",
         nullptr, disk4},
        {"array", R"({"device":["/dev/disk4","disk4",16008609792]})", nullptr, disk4},
        {"size 0",
         R"({"device":{"path":"/dev/disk4","name":"disk4","size":0}})",
         nullptr,
         {"/dev/disk4", "disk4", 0}},
        {"size 2^64-1",
         R"({"device":["/dev/disk4","disk4",18446744073709551615]})",
         nullptr,
         {"/dev/disk4", "disk4", max_size}},
        {"missing path", R"({"device":{"name":"disk4","size":1}})", "missing field `path`"},
        {"missing name", R"({"device":{"path":"/dev/disk4","size":1}})", "missing field `name`"},
        {"missing size", R"({"device":{"path":"/dev/disk4","name":"disk4"}})",
         "missing field `size`"},
        {"empty object", R"({"device":{}})", "missing field `path`"},
        {"duplicate size", R"({"device":{"path":"/dev/disk4","name":"disk4","size":1,"size":2}})",
         "duplicate field `size`"},
        {"duplicate path with the same value",
         R"({"device":{"path":"/dev/disk4","path":"/dev/disk4","name":"disk4","size":1}})",
         "duplicate field `path`"},
        {"negative size", R"({"device":{"path":"/dev/disk4","name":"disk4","size":-1}})",
         "invalid value: integer `-1`, expected u64"},
        {"minus zero", R"({"device":["/dev/disk4","disk4",-0]})",
         "invalid value: integer `-0`, expected u64"},
        {"decimal point", R"({"device":{"path":"/dev/disk4","name":"disk4","size":1.0}})",
         "invalid type: floating point `1.0`, expected u64"},
        {"exponent", R"({"device":{"path":"/dev/disk4","name":"disk4","size":1e3}})",
         "invalid type: floating point `1000.0`, expected u64"},
        {"2^64", R"({"device":["/dev/disk4","disk4",18446744073709551616]})",
         "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
        {"size as text", R"({"device":["/dev/disk4","disk4","16"]})",
         "invalid type: string \"16\", expected u64"},
        {"path a number", R"({"device":{"path":4,"name":"disk4","size":1}})",
         "invalid type: integer `4`, expected a string"},
        {"name null", R"({"device":{"path":"/dev/disk4","name":null,"size":1}})",
         "invalid type: null, expected a string"},
        {"array too short", R"({"device":["/dev/disk4","disk4"]})",
         "invalid length 2, expected struct SelectedDevice with 3 elements"},
        {"array too long", R"({"device":["/dev/disk4","disk4",1,false]})",
         "invalid length 4, expected struct SelectedDevice with 3 elements"},
        {"array in the wrong order", R"({"device":[16008609792,"disk4","/dev/disk4"]})",
         "invalid type: integer `16008609792`, expected a string"},
        {"text", R"({"device":"/dev/disk4"})",
         "invalid type: string \"/dev/disk4\", expected struct SelectedDevice"},
        {"null", R"({"device":null})", "invalid type: null, expected struct SelectedDevice"},
        {"boolean", R"({"device":true})",
         "invalid type: boolean `true`, expected struct SelectedDevice"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto decoded = decode_device(c.args);
        if (c.error) {
            ASSERT_FALSE(decoded);
            EXPECT_EQ(decoded.error(), c.error);
        } else {
            ASSERT_TRUE(decoded) << decoded.error();
            EXPECT_EQ(decoded->path, c.expected.path);
            EXPECT_EQ(decoded->name, c.expected.name);
            EXPECT_EQ(decoded->size, c.expected.size);
        }
    }
}

// A repeat is refused only inside the device object that is decoded: repeats elsewhere, or
// inside an earlier `device` that a later one replaced, must not leak into it.
TEST(SelectedDevice, RepeatsElsewhereDoNotCount) {
    const char* const texts[] = {
        R"({"other":{"size":1,"size":2},"device":{"path":"/dev/disk4","name":"disk4","size":1}})",
        R"({"device":{"size":1,"size":2},"device":{"path":"/dev/disk4","name":"disk4","size":1}})",
        R"({"device/size":1,"device/size":2,"device":{"path":"/dev/disk4","name":"disk4","size":1}})",
        R"({"list":[{"size":1,"size":2}],"device":{"path":"/dev/disk4","name":"disk4","size":1}})",
        R"({"device":{"path":"/dev/disk4","name":"disk4","size":1,"x":{"size":1,"size":2}}})",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        const auto decoded = decode_device(text);
        ASSERT_TRUE(decoded) << decoded.error();
        EXPECT_EQ(decoded->size, 1u);
    }
}

TEST(ParseArgs, KeepsTheLastOfRepeatedKeysAndNamesThem) {
    const auto args = parse_args(R"({"a":1,"b":{"c":1,"c":2,"d~/e":0,"d~/e":0},"a":3})");
    ASSERT_TRUE(args) << args.error();
    EXPECT_EQ(args->value, nlohmann::json::parse(R"({"a":3,"b":{"c":2,"d~/e":0}})"));
    for (const char* pointer : {"/a", "/b/c", "/b/d~0~1e"})
        EXPECT_TRUE(args->repeated.contains(pointer)) << pointer;
    for (const char* pointer : {"", "/", "/b", "/b/d", "/b/d~/e", "/c", "a", "/a/c", "/b/c/x"})
        EXPECT_FALSE(args->repeated.contains(pointer)) << pointer;
}

// A later value of a repeated key takes the repeats of the earlier one with it, whatever it is.
TEST(ParseArgs, ARepeatedKeysLaterValueDropsTheEarlierRepeats) {
    const auto args = parse_args(
        R"({"o":{"x":1,"x":2},"o":{"y":1},"p":{"x":1,"x":2},"p":5,"q":{"r":{"x":1,"x":1}}})");
    ASSERT_TRUE(args) << args.error();
    EXPECT_FALSE(args->repeated.contains("/o/x"));
    EXPECT_FALSE(args->repeated.contains("/p/x"));
    EXPECT_TRUE(args->repeated.contains("/o"));
    EXPECT_TRUE(args->repeated.contains("/q/r/x"));
}

// Hostile nesting answers at once with the reader's refusal instead of holding the command
// thread; the commands' own arguments are far below the limit.
TEST(ParseArgs, RefusesArgumentsNestedTooDeeply) {
    for (const std::string open : {"[", "{\"a\":"}) {
        SCOPED_TRACE(open);
        std::string text;
        for (int i = 0; i < 16000; ++i) text += open;
        const auto args = parse_args(text);
        ASSERT_FALSE(args);
        EXPECT_EQ(args.error(), "arguments nested deeper than 64 levels");
    }
    std::string deepest = "1";
    for (std::size_t i = 0; i < max_args_depth; ++i) deepest = "{\"a\":" + deepest + "}";
    EXPECT_TRUE(parse_args(deepest));
    EXPECT_FALSE(parse_args("[" + deepest + "]"));
}

// What each key costs must not grow with what came before it: one long key with many objects
// below it, each object repeating its keys. Were the repeats kept as pointer texts, every
// object and every repeat would copy the long key: about 40 GB of copying here.
TEST(ParseArgs, ALongKeyAboveManyObjectsStaysCheap) {
    const std::string long_key(1 << 20, 'k');
    std::string text = "{\"" + long_key + "\":{";
    for (int i = 0; i < 20000; ++i) text += "\"o\":{\"x\":1,\"x\":2},";
    text += "\"o\":{\"x\":1,\"x\":2}}}";
    const auto args = parse_args(text);
    ASSERT_TRUE(args) << args.error();
    EXPECT_TRUE(args->repeated.contains("/" + long_key + "/o/x"));
    EXPECT_TRUE(args->repeated.contains("/" + long_key + "/o"));
}

// A number beyond the range of a double is the reader's error too, not an exception.
TEST(ParseArgs, RefusesANumberTooLargeForADouble) {
    const auto args = parse_args(R"({"device":["/dev/disk4","disk4",1e400]})");
    ASSERT_FALSE(args);
    EXPECT_TRUE(args.error().starts_with("[json.exception.out_of_range.406] number overflow"))
        << args.error();
}

TEST(ParseArgs, RefusesWhatIsNotOneJsonDocument) {
    for (const char* text : {"", "{", "{} {}", "{'a':1}", "{\"a\":01}", "\xFF"}) {
        SCOPED_TRACE(text);
        const auto args = parse_args(text);
        ASSERT_FALSE(args);
        EXPECT_TRUE(args.error().starts_with("[json.exception.parse_error.")) << args.error();
    }
}

TEST(DevicesJson, MembersInRecordOrderAndDisksInInventoryOrder) {
    EXPECT_EQ(devices_json({}), "[]");
    const std::vector<Device> devices{
        {"/dev/disk9", "disk9", max_size, false},
        {"/dev/disk2", "disk2", 0, true},
        {"/dev/disk2", "disk2", 0, true},
        {"/dev/q\"\\\n", "q\"\\\n", 5, false},
    };
    EXPECT_EQ(
        devices_json(devices),
        R"([{"path":"/dev/disk9","name":"disk9","size":18446744073709551615,"mounted":false},)"
        R"({"path":"/dev/disk2","name":"disk2","size":0,"mounted":true},)"
        R"({"path":"/dev/disk2","name":"disk2","size":0,"mounted":true},)"
        R"({"path":"/dev/q\"\\\n","name":"q\"\\\n","size":5,"mounted":false}])");
}

}  // namespace
}  // namespace vessik::core
