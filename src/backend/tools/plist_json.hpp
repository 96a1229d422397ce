// Turns a property list (what diskutil prints with -plist) into a JSON document by passing it
// through plutil.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "backend/tools/tool_path.hpp"
#include "backend/util/result.hpp"

namespace vessik::backend {

// Fails with a bare system error text when plutil cannot be started, fed or waited for,
// "无法打开 plutil 输入" without an input pipe, "无法解析 plist" when plutil fails, and the
// JSON reader's text when its output is not one JSON document. plutil is found as the tool
// runner finds a tool (on PATH without `path`).
Result<nlohmann::json> plist_json(const ToolPath& path, std::string_view plist);
Result<nlohmann::json> plist_json(std::string_view plist);

}  // namespace vessik::backend
