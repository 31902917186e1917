#pragma once
// A frame as a board sends it: the benchmark's input picture through the program's own codec.

#include <QByteArray>
#include <QString>

#include <string>

// The compressed frame a board sends of the natural-image mosaic at width x height (the test
// pattern when the images in the folder images are missing), and which of them it is
// ("natural" or "pattern", into *source). The pipeline writes its frame.kwf2 into folder.
// Empty, with why, when no frame could be made.
QByteArray codedFrame(int width, int height, const std::string& images, const QString& folder,
                      std::string* source, std::string* why);
