// Placeholder until the installer pipeline lands.
#include "windows_media/create.hpp"

namespace vessik::windows_media {

Outcome create(const backend::Platform&, const std::string&, const backend::Disk&,
               backend::EventSender) {
    return fail("Windows 安装盘制作尚未实现");
}

}  // namespace vessik::windows_media
