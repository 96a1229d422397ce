// The terminal's own sentences for a person, written as the system writes its texts (the
// English is in the catalogue, src/core/english_texts.tsv).
#pragma once

#include <cstdint>
#include <string>

namespace vessik::cli {

// A write or restore that was stopped: the stick holds part of something.
inline constexpr const char* text_partly_written = "部分写入：请重新写入或恢复 U 盘";
// After a job: whether the stick may be pulled out now.
inline constexpr const char* text_removable = "现在可以拔出 U 盘。";
inline constexpr const char* text_powered_off = "U 盘已断电，现在可以拔出。";
inline constexpr const char* text_mounted_again = "系统又挂载了 U 盘上的卷：请先弹出再拔出。";
inline constexpr const char* text_restored = "U 盘已恢复为空白磁盘。";
// A job that succeeded but whose stick could not be powered down.
inline constexpr const char* text_not_powered_off = "制作完成，但 U 盘未断电: ";

// After a verified write with a block map: what was checked, and what was not written.
inline std::string mapped_verified_text(std::uint64_t bytes) {
    return "已校验块映射列出的 " + std::to_string(bytes) + " 字节；U 盘其余部分未写入，也未校验";
}

}  // namespace vessik::cli
