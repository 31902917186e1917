#pragma once
// Reading the still pictures of a file or folder source: PNG, JPEG, BMP, GIF, TIFF, WebP and
// the Netpbm kinds other than binary PPM through Qt's image reader (TIFF and WebP where Qt's
// extra image plugins are installed), and binary PPM (P6 with maxval 255, read here). The
// format is told by the file's first bytes.

#include "picture.h"

#include <string>

namespace Sarn::detail {

// Reads the file into `picture` (BGR8). On failure returns false and says why in `error`.
bool readImageFile(const std::string& path, Picture& picture, std::string& error);

// Whether the name ends in one of the picture endings (any letter case): .png, .ppm, .pgm,
// .pbm, .pnm, .jpg, .jpeg, .bmp, .gif, .tif, .tiff, .webp.
bool isPictureName(const std::string& path);
// Whether the file's first bytes are those of a picture in one of the formats above.
bool startsLikePicture(const std::string& path);
// Those endings, for messages: ".png, .ppm, ...".
std::string pictureNames();

}  // namespace Sarn::detail
