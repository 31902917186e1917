#pragma once
// The quality of the JPEG pictures the outputs make for their clients (--jpeg-quality).

#include "options/option_parser.h"
#include "services/jpeg_encoder.h"

struct JpegOptions {
    int jpegQuality = kDefaultJpegQuality;  // --jpeg-quality Q
};

OptionList<JpegOptions> jpegOptionList();
