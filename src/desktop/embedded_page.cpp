/*
 * Builds the Page from assets compiled into the program: each lookup finds an asset by path and
 * inflates it anew, and an unknown path gives none.
 */
#include "app/page_commands.h"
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
  page.commands = [](std::string_view name) { return app::isPageCommand(name); };
  return page;
}

}  // namespace kelvora::desktop
