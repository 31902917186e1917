/*
 * Supplies the RGB8 input frames for the bench. Photographs are decoded into gap-free Picture
 * buffers, whose rows are then copied into a mosaic of the requested size; the other source takes
 * over the bytes of the emulator's pattern generator. The functions that can fail write their
 * reason through why only on failure, so that pointer must be valid.
 */
#include "bench/frames.h"

#include "sarn/emulator_control.h"

#include <QDir>
#include <QImage>
#include <QtGlobal>

#include <algorithm>
#include <cstring>

std::vector<Picture> load_pictures(const std::string& folder, std::string* why)
{
    std::vector<Picture> pictures;
    const QDir dir(QString::fromStdString(folder));
    if (!dir.exists()) {
        *why = "no folder " + folder;
        return pictures;
    }
    const QStringList names = dir.entryList({"*.png"}, QDir::Files, QDir::Name);
    // The image reader warns about harmless colour-profile quirks; they are not the bench's news.
    const QtMessageHandler previous =
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    for (const QString& name : names) {
        // A file that cannot be decoded gives a null image, which stays null through the
        // conversion and is skipped, so one bad file does not end the load.
        const QImage image = QImage(dir.filePath(name)).convertToFormat(QImage::Format_RGB888);
        if (image.isNull())
            continue;
        Picture picture;
        picture.width = image.width();
        picture.height = image.height();
        const size_t rowBytes = 3 * size_t(picture.width);
        picture.rgb.resize(rowBytes * picture.height);
        // QImage pads its rows to 4 bytes; ours have no gap.
        for (int row = 0; row < picture.height; ++row)
            std::memcpy(picture.rgb.data() + rowBytes * row, image.constScanLine(row), rowBytes);
        pictures.push_back(std::move(picture));
    }
    // The message handler is process-wide, so the loop has no early return that could leave the
    // silent one installed.
    qInstallMessageHandler(previous);
    if (pictures.empty())
        *why = "no readable PNG image in " + folder;
    return pictures;
}

BenchFrame make_natural_frame(const std::vector<Picture>& pictures, int width, int height)
{
    BenchFrame frame;
    frame.source = "natural";
    frame.width = width;
    frame.height = height;
    frame.rgb.resize(3 * size_t(width) * size_t(height));

    int shelfHeight = pictures.front().height;
    for (const Picture& p : pictures)
        shelfHeight = std::min(shelfHeight, p.height);

    size_t shelf = 0;
    for (int top = 0; top < height; top += shelfHeight, ++shelf) {
        size_t next = shelf;  // the picture of the next tile; each shelf starts one further on
        const int rows = std::min(shelfHeight, height - top);
        for (int left = 0; left < width;) {
            // The modulo wraps round the list: with three pictures, the second shelf takes 1, 2,
            // 0, 1 and so on.
            const Picture& p = pictures[next++ % pictures.size()];
            const int columns = std::min(p.width, width - left);
            // rows is at most the lowest picture's height, so this is never negative. A picture
            // 480 high on a shelf of 400 starts at its row 40; where the frame's edge cuts the
            // shelf to 100 rows, it starts at row 190.
            const int sourceTop = (p.height - rows) / 2;
            for (int row = 0; row < rows; ++row)
                std::memcpy(frame.rgb.data() + 3 * (size_t(top + row) * width + left),
                            p.rgb.data() + 3 * size_t(sourceTop + row) * p.width,
                            3 * size_t(columns));
            left += columns;
        }
    }
    return frame;
}

bool make_pattern_frame(int width, int height, BenchFrame* frame, std::string* why)
{
    std::vector<unsigned char> rgb = Sarn::Emulator::patternImage(width, height, 0);
    if (rgb.size() != 3 * size_t(width) * size_t(height)) {
        *why =
            "the emulated camera's pattern generator made " + std::to_string(rgb.size()) + " bytes";
        return false;
    }
    frame->source = "pattern";
    frame->width = width;
    frame->height = height;
    frame->rgb = std::move(rgb);
    return true;
}
