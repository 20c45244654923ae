// QR codes drawn on the server, as SVG text for the enrolment page: no script, no links, no
// text of the content; black squares on white in a fixed viewBox of one unit per module.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace control {

// The QR code of text (byte mode, error correction level M) with the usual quiet zone of four
// modules, drawn pixelSize wide and high. An error when text does not fit in a QR code.
base::Result<std::string> qrSvg(std::string_view text, int pixelSize = 256);

}  // namespace control
