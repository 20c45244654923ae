#include "control/qr.h"

#include <qrencode.h>

#include <cerrno>
#include <memory>
#include <string>

#include "base/format.h"

namespace control {
namespace {

constexpr int kQuietZone = 4;

struct QrFree {
  void operator()(QRcode* q) const { QRcode_free(q); }
};

}  // namespace

base::Result<std::string> qrSvg(std::string_view text, int pixelSize) {
  const std::string data(text);
  errno = 0;
  // Byte mode keeps lower case and every byte as it is (an otpauth URI has both).
  std::unique_ptr<QRcode, QrFree> qr(QRcode_encodeData(static_cast<int>(data.size()),
                                                       reinterpret_cast<const unsigned char*>(
                                                           data.data()),
                                                       0, QR_ECLEVEL_M));
  if (!qr) {
    return base::Error(errno == ERANGE ? "QR code: the text is too long"
                                       : "QR code: cannot be made");
  }
  const int width = qr->width;
  const int side = width + 2 * kQuietZone;
  std::string svg = base::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 %d %d\" width=\"%d\" "
      "height=\"%d\" shape-rendering=\"crispEdges\"><rect width=\"%d\" height=\"%d\" "
      "fill=\"#fff\"/><path fill=\"#000\" d=\"",
      side, side, pixelSize, pixelSize, side, side);
  // One run of dark modules in a row is one rectangle: a few hundred of them, not thousands.
  for (int y = 0; y < width; ++y) {
    int x = 0;
    while (x < width) {
      if ((qr->data[y * width + x] & 1) == 0) {
        ++x;
        continue;
      }
      const int start = x;
      while (x < width && (qr->data[y * width + x] & 1) != 0) ++x;
      svg += base::format("M%d %dh%dv1h-%dz", start + kQuietZone, y + kQuietZone, x - start,
                          x - start);
    }
  }
  svg += "\"/></svg>";
  return svg;
}

}  // namespace control
