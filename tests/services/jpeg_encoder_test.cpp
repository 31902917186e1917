// The JPEG encoder of the snapshots: what it makes decodes (with Qt's own JPEG reader) to the
// picture's size and, within JPEG's error, to the picture, whatever its format, stride or
// order of sizes, and quality means quality.

#include "services/jpeg_encoder.h"

#include <QImage>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

namespace {

QImage testPicture(int width, int height)
{
    QImage picture(width, height, QImage::Format_RGB888);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            picture.setPixel(x, y,
                             qRgb((x * 255) / width, (y * 255) / height,
                                  int(128 + 100 * std::sin(x / 13.0) * std::cos(y / 9.0))));
    return picture;
}

// The mean absolute difference per sample between two pictures of one size.
double meanError(const QImage& a, const QImage& b)
{
    const QImage p = a.convertToFormat(QImage::Format_RGB888);
    const QImage q = b.convertToFormat(QImage::Format_RGB888);
    double sum = 0;
    for (int y = 0; y < p.height(); ++y)
        for (int i = 0; i < 3 * p.width(); ++i)
            sum += std::abs(int(p.constScanLine(y)[i]) - int(q.constScanLine(y)[i]));
    return sum / (3.0 * p.width() * p.height());
}

TEST(JpegEncoderTest, DecodesToThePictureWithinJpegError)
{
    JpegEncoder encoder;
    // Odd sizes (padded rows, partial blocks), a picture that is not RGB888, and a small one
    // after a large one and back: the kept buffer must fit each.
    const QImage pictures[] = {
        testPicture(321, 241),
        testPicture(1920, 1080),
        testPicture(17, 9),
        testPicture(640, 480).convertToFormat(QImage::Format_ARGB32),
        testPicture(1920, 1080).copy(0, 0, 999, 777),
    };
    for (const QImage& picture : pictures) {
        QString error;
        const QByteArray jpeg = encoder.encode(picture, kDefaultJpegQuality, &error);
        ASSERT_FALSE(jpeg.isEmpty()) << error.toStdString();
        EXPECT_TRUE(jpeg.startsWith("\xff\xd8")) << picture.width();
        const QImage decoded = QImage::fromData(jpeg, "JPEG");
        ASSERT_EQ(decoded.size(), picture.size());
        EXPECT_LT(meanError(decoded, picture), 4.0) << picture.width() << "x" << picture.height();
    }
}

TEST(JpegEncoderTest, QualityTradesBytesForFidelity)
{
    JpegEncoder encoder;
    const QImage picture = testPicture(640, 480);
    QString error;
    const QByteArray low = encoder.encode(picture, 10, &error);
    const QByteArray high = encoder.encode(picture, 100, &error);
    ASSERT_FALSE(low.isEmpty());
    ASSERT_FALSE(high.isEmpty());
    EXPECT_LT(low.size(), high.size() / 2);
    EXPECT_GT(meanError(QImage::fromData(low, "JPEG"), picture),
              2 * meanError(QImage::fromData(high, "JPEG"), picture));
}

TEST(JpegEncoderTest, NoPictureIsAnError)
{
    JpegEncoder encoder;
    QString error;
    EXPECT_TRUE(encoder.encode(QImage(), kDefaultJpegQuality, &error).isEmpty());
    EXPECT_FALSE(error.isEmpty());
}

}  // namespace
