#include "desktop/page.h"
#include "ui_assets/assets.h"

namespace kelvora::desktop {

Page embeddedPage() {
  Page page;
  page.files = [](std::string_view path) -> std::optional<PageFile> {
    const ui::Asset* asset = ui::findAsset(path);
    if (!asset) return std::nullopt;
    return PageFile{std::string(asset->mime), ui::inflate(*asset)};
  };
  page.contentSecurityPolicy = ui::kContentSecurityPolicy;
  return page;
}

}  // namespace kelvora::desktop
