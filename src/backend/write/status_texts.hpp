// The status texts that the page translates into English by exact comparison: kept here,
// once, for the core's job texts and the writers alike, and tested against the page's table.
#pragma once

#include <array>

namespace vessik::backend {

inline constexpr const char* status_checking = "正在检查设备……";
inline constexpr const char* status_writing = "正在写入镜像，请勿拔出设备……";
inline constexpr const char* status_done = "制作完成，请安全弹出设备。";
inline constexpr const char* status_flushing = "镜像已写入，正在刷新 U 盘，请勿拔出……";
// While the system asks for the administrator's password, before the helper starts.
inline constexpr const char* status_authorizing = "正在等待管理员授权……";

// In the order of the page's status table.
inline constexpr std::array<const char*, 5> page_translated_statuses{
    status_checking, status_writing, status_done, status_flushing, status_authorizing};

}  // namespace vessik::backend
