#include "control/qr.h"

#include <gtest/gtest.h>
#include <zbar.h>

#include <cstdio>
#include <string>
#include <vector>

namespace control {
namespace {

constexpr int kPixelsPerModule = 4;

// Draws the SVG's rectangles (dark on light) into a grey image and reads it back with zbar, as a
// phone's camera would.
std::string decode(const std::string& svg) {
  int side = 0, height = 0;
  const std::size_t box = svg.find("viewBox=\"");
  if (box == std::string::npos ||
      std::sscanf(svg.c_str() + box, "viewBox=\"0 0 %d %d\"", &side, &height) != 2) {
    return "no viewBox";
  }
  const int px = side * kPixelsPerModule;
  std::vector<unsigned char> image(static_cast<std::size_t>(px) * static_cast<std::size_t>(px),
                                   255);
  // Each run of dark modules is one "M<x> <y>h<w>v1h-<w>z".
  for (std::size_t at = svg.find('M'); at != std::string::npos; at = svg.find('M', at + 1)) {
    int x = 0, y = 0, w = 0, back = 0, used = 0;
    if (std::sscanf(svg.c_str() + at, "M%d %dh%dv1h-%dz%n", &x, &y, &w, &back, &used) != 4 ||
        used == 0 || back != w) {
      continue;
    }
    for (int row = y * kPixelsPerModule; row < (y + 1) * kPixelsPerModule; ++row) {
      for (int col = x * kPixelsPerModule; col < (x + w) * kPixelsPerModule; ++col) {
        image[static_cast<std::size_t>(row * px + col)] = 0;
      }
    }
  }
  zbar::ImageScanner scanner;
  scanner.set_config(zbar::ZBAR_NONE, zbar::ZBAR_CFG_ENABLE, 0);
  scanner.set_config(zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_ENABLE, 1);
  // Binary as it is: no guessing of a text encoding.
  scanner.set_config(zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_BINARY, 1);
  zbar::Image img(static_cast<unsigned>(px), static_cast<unsigned>(px), "Y800", image.data(),
                  image.size());
  if (scanner.scan(img) <= 0) return "nothing found";
  return img.symbol_begin()->get_data();
}

TEST(Qr, DrawsWhatAPhoneReads) {
  const std::string cases[] = {
      "otpauth://totp/Tova%20Team:anna?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&issuer=Tova%20Team"
      "&algorithm=SHA1&digits=6&period=30",
      "a",
      "MiXeD case <&> \"quotes\"",
      std::string(500, 'z'),
  };
  for (const auto& text : cases) {
    auto svg = qrSvg(text, 200);
    ASSERT_TRUE(svg) << svg.error().text();
    EXPECT_EQ(decode(*svg), text);
    // Nothing but the drawing: no script, no links, no text of its own.
    EXPECT_EQ(svg->find("<script"), std::string::npos);
    EXPECT_EQ(svg->find("href"), std::string::npos);
    EXPECT_EQ(svg->find("<text"), std::string::npos);
    EXPECT_NE(svg->find("width=\"200\" height=\"200\""), std::string::npos);
    // The content appears nowhere in the markup.
    if (text.size() > 1) {
      EXPECT_EQ(svg->find(text), std::string::npos);
    }
  }
}

TEST(Qr, SizeFollowsTheVersionWithAQuietZone) {
  // 21 modules is version 1, the smallest; four modules of quiet zone on each side.
  auto small = qrSvg("a");
  ASSERT_TRUE(small);
  EXPECT_NE(small->find("viewBox=\"0 0 29 29\""), std::string::npos) << *small;
  EXPECT_EQ(small->find("M0 0"), std::string::npos);  // the quiet zone stays light
  EXPECT_NE(small->find("M4 4h7v1h-7z"), std::string::npos);  // the finder's top edge
}

TEST(Qr, RefusesTextTooLongForAnyVersion) {
  auto r = qrSvg(std::string(3000, 'x'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "QR code: the text is too long");
}

}  // namespace
}  // namespace control
