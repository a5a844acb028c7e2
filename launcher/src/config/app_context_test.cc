/*
 * Builds the context from the real compiled-in pieces and checks that each one arrived.
 */
#include "launcher/src/config/app_context.h"

#include <gtest/gtest.h>

#include "launcher/src/assets/page_assets.h"

namespace launcher {
namespace {

TEST(BuildAppContext, AssemblesTheCompiledInPieces) {
  auto ctx = build_app_context(page_asset_table());
  ASSERT_TRUE(ctx.ok()) << ctx.error();
  EXPECT_EQ(ctx->package_info.name, "brackenhue Launcher");
  EXPECT_EQ(ctx->package_info.package_name, "brackenhue-launcher");
  EXPECT_EQ(ctx->package_info.version.to_string(), ctx->config.version);
  // The sum of the commands over all facilities in the default list; granting or removing a
  // command changes it.
  EXPECT_EQ(ctx->allow_list.entries().size(), 94u);
  // Compares addresses: the context refers to the shared icon and holds no copy.
  EXPECT_EQ(ctx->default_window_icon, &default_window_icon());
  EXPECT_NE(ctx->scripts.bridge.find("__BRACKENHUE__"), std::string_view::npos);
  // The context serves the table it was handed.
  EXPECT_EQ(ctx->assets.walk().data(), page_asset_table().walk().data());
  // Shows that the table still decodes after being moved into the context.
  EXPECT_TRUE(ctx->assets.get("/index.html"));
}

}  // namespace
}  // namespace launcher
