// What a restored stick's volume may be called: FAT's rules, which exFAT readers accept too.
#include "core/volume_label.hpp"

#include <gtest/gtest.h>

namespace vessik::core {
namespace {

TEST(VolumeLabel, FatRulesWithLowerCaseRaised) {
    const struct {
        const char* given;
        const char* label;  // null: refused
    } cases[] = {
        {"VESSIK", "VESSIK"},
        {"my stick", "MY STICK"},
        {"12345678901", "12345678901"},
        {"UNDER_SCORE", "UNDER_SCORE"},
        {"A-B!#$%&'()", "A-B!#$%&'()"},
        {"", nullptr},
        {"123456789012", nullptr},
        {" LEADING", nullptr},
        {"A*B", nullptr},
        {"A.B", nullptr},
        {"A/B", nullptr},
        {"A\\B", nullptr},
        {"A|B", nullptr},
        {"A\"B", nullptr},
        {"TAB\tX", nullptr},
        {"ÄPFEL", nullptr},
        {"卷标", nullptr},
    };
    for (const auto& c : cases) {
        const auto label = volume_label(c.given);
        if (c.label) {
            ASSERT_TRUE(label) << c.given << ": " << label.error();
            EXPECT_EQ(*label, c.label);
        } else {
            ASSERT_FALSE(label) << c.given;
            EXPECT_TRUE(label.error().starts_with("卷标无效")) << label.error();
        }
    }
}

}  // namespace
}  // namespace vessik::core
