#pragma once
// Reading the still pictures of a file or folder source: PNG (through Qt's image reader) and
// binary PPM (P6 with maxval 255, read here).

#include "picture_source.h"

#include <string>

namespace Sarn::detail {

// Reads the file into `picture` (BGR8). On failure returns false and says why in `error`.
bool readImageFile(const std::string& path, Picture& picture, std::string& error);

} // namespace Sarn::detail
