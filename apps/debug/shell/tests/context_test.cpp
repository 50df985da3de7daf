/*
 * Tests the shell's app context, its grant table, its version parser and the embedded window icon.
 * build_app_context returns an expected-style result whose fields must match the debug app's
 * configured identity, window, dev URL, grants and bundled assets. The grant checks pair each
 * service with a window name, and service names must survive the trip to text and back. The icon
 * test checks the pixel buffer's size and alpha values, then writes the buffer out as a PNG.
 */
#include <nuvex/config/app_config.hpp>
#include <nuvex/config/grants.hpp>
#include <nuvex/shell/app_context.hpp>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <filesystem>

using nuvex::config::SemVer;

TEST(AppContext, HoldsTheIdentityWindowAndGrants) {
  auto context = nuvex::shell::build_app_context();
  // ASSERT stops the test here on failure, so the field checks below never dereference a failed
  // result; the streamed error() says why it failed.
  ASSERT_TRUE(context) << context.error();
  EXPECT_EQ(context->product_name, "Nuvex Debug");
  EXPECT_EQ(context->identifier, "io.nuvex.debug");
  EXPECT_EQ(context->version_text, "0.1.9");
  // The parsed version must agree with version_text, so both are checked.
  EXPECT_EQ(context->version, (SemVer{0, 1, 9}));
  EXPECT_EQ(context->package_name, "nuvex-debug-app");
  EXPECT_EQ(context->window.label, "main");
  EXPECT_EQ(context->window.title, "Nuvex Debug");
  EXPECT_EQ(context->window.start_page, "index.html");
  EXPECT_EQ(context->window.width, 1280.0);
  EXPECT_EQ(context->window.height, 800.0);
  EXPECT_EQ(context->window.min_width, 960.0);
  EXPECT_EQ(context->window.min_height, 600.0);
  EXPECT_EQ(context->build.dev_url, "http://localhost:1424");
  // Five grants, matching the five services that the Grants test finds granted to "main".
  EXPECT_EQ(context->grants.size(), 5u);
  ASSERT_NE(context->assets, nullptr);
  // Asset paths are looked up with a leading slash, although start_page is stored without one.
  EXPECT_NE(context->assets->find("/index.html"), nullptr);
}

TEST(Grants, MessageAskAndConfirmAreNeverGranted) {
  using nuvex::config::ShellService;
  for (ShellService service :
       {ShellService::app_version, ShellService::event_listen, ShellService::dialog_open,
        ShellService::dialog_save, ShellService::window_close}) {
    EXPECT_TRUE(nuvex::config::is_granted("main", service));
    EXPECT_FALSE(nuvex::config::is_granted("other", service));
    // service_name and parse_service must round-trip each granted service.
    EXPECT_EQ(nuvex::config::parse_service(nuvex::config::service_name(service)), service);
  }
  for (ShellService service :
       {ShellService::dialog_message, ShellService::dialog_ask, ShellService::dialog_confirm}) {
    EXPECT_FALSE(nuvex::config::is_granted("main", service));
  }
}

TEST(SemVer, ParsesOnlyThreePlainNumbers) {
  SemVer version;
  ASSERT_TRUE(nuvex::config::parse_semver("10.0.123", version));
  EXPECT_EQ(version, (SemVer{10, 0, 123}));
  // Each entry breaks one rule: too few or too many parts, a leading zero, a non-digit, an empty
  // part, a suffix, a leading space, a sign, or a part too large.
  for (std::string_view bad : {"", "0.1", "0.1.9.1", "01.1.9", "0.1.x", "0..9", "0.1.9-beta",
                               " 0.1.9", "-1.1.1", "0.1.99999999999"}) {
    EXPECT_FALSE(nuvex::config::parse_semver(bad, version)) << bad;
  }
}

TEST(WindowIcon, IsA512SquareRgbaTileWithTransparentCorners) {
  nuvex::shell::WindowIcon icon = nuvex::shell::embedded_icon();
  ASSERT_EQ(icon.width, 512);
  ASSERT_EQ(icon.height, 512);
  // 512 × 512 pixels × 4 bytes (RGBA) = 1048576.
  ASSERT_EQ(icon.rgba.size(), 1048576u);
  auto alpha = [&](int x, int y) {
    // The buffer is row-major at 4 bytes per pixel, with alpha at offset 3. For example, (256, 40)
    // gives (40·512 + 256)·4 + 3 = 82947.
    return icon.rgba[(static_cast<std::size_t>(y) * 512 + x) * 4 + 3];
  };
  EXPECT_EQ(alpha(0, 0), 0);
  EXPECT_EQ(alpha(511, 511), 0);
  EXPECT_EQ(alpha(256, 256), 255);
  EXPECT_EQ(alpha(256, 40), 255);  // inside the tile's top edge

  // Kept as a picture beside the tests, to look at.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, 512,
                                               512, 2048, nullptr, nullptr);
  // The directory named by NUVEX_TEST_ARTIFACTS is created if it is missing, so the save below has
  // somewhere to write.
  std::filesystem::create_directories(NUVEX_TEST_ARTIFACTS);
  std::string path = std::string(NUVEX_TEST_ARTIFACTS) + "/window-icon.png";
  // The null error pointer means a failed save shows up only as the FALSE return value.
  EXPECT_TRUE(gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr));
  // The pixbuf borrowed icon.rgba with no destroy function, so dropping it leaves the vector
  // owning its bytes.
  g_object_unref(pixbuf);
}
