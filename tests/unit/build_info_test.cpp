// build_info: ten texts fixed at build time, written in byte order of their keys.
#include <gtest/gtest.h>

#include <regex>

#include "core/commands.hpp"

namespace vessik::core {
namespace {

TEST(BuildInfo, TenTextsInByteOrderOfKeys) {
    // ordered_json keeps the members in the order of the text.
    const auto info = nlohmann::ordered_json::parse(build_info());
    std::vector<std::string> keys;
    for (const auto& [key, value] : info.items()) {
        keys.push_back(key);
        EXPECT_TRUE(value.is_string()) << key;
        EXPECT_FALSE(value.get<std::string>().empty()) << key;
    }
    EXPECT_EQ(keys,
              (std::vector<std::string>{"company", "compiler", "copyright", "host", "platform",
                                        "profile", "target", "time", "version", "website"}));
    EXPECT_EQ(info["version"], "0.2.0");
    EXPECT_TRUE(info["platform"] == "linux" || info["platform"] == "macos") << info["platform"];
}

TEST(BuildInfo, TimeIsUtcInTheFixedForm) {
    const auto time = nlohmann::json::parse(build_info())["time"].get<std::string>();
    EXPECT_TRUE(std::regex_match(
        time,
        std::regex(
            R"(\d{4}-(0[1-9]|1[0-2])-(0[1-9]|[12]\d|3[01]) ([01]\d|2[0-3]):[0-5]\d:[0-5]\d UTC)")))
        << time;
}

}  // namespace
}  // namespace vessik::core
