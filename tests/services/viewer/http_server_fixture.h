#pragma once
// What the tests of the browser viewer's server in this process share: real frames, and a
// server on a free loopback port with the limits and access options a test sets.

#include "services/viewer/http_server.h"
#include "tests/services/viewer/web_test_support.h"
#include "tests/support/pipeline_run.h"
#include "tests/support/temp_dir.h"

#include <QImage>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

// A real compressed frame with its reconstruction, made by the pipeline from a random picture.
struct Frame {
    QByteArray compressed;
    QImage picture;
    QString checksum;
};

inline Frame makeFrame(int width, int height, unsigned seed)
{
    std::mt19937 random(seed);
    std::vector<unsigned char> rgb(size_t(width) * height * 3);
    for (size_t i = 0; i < rgb.size(); ++i)
        rgb[i] = static_cast<unsigned char>((i / 3 % width) * 2 + random() % 64);
    ScopedWorkDir dir;
    const PipelineRun run =
        run_pipeline_captured(rgb.data(), width, height, dir.file("frame.kwf2").c_str());
    Frame f;
    f.compressed =
        QByteArray(reinterpret_cast<const char*>(run.published.data()), int(run.published.size()));
    f.picture = QImage(run.reconstruction.data(), run.width, run.height, 3 * run.width,
                       QImage::Format_RGB888)
                    .copy();
    f.checksum = pictureChecksum(run.reconstruction.data(), run.reconstruction.size());
    return f;
}

class HttpServerTest : public ::testing::Test {
protected:
    void SetUp() override { startServer(); }
    // A fresh server (replacing the one there is), with the limits and access as they are set
    // now.
    void startServer()
    {
        server.reset();
        published = 0;  // a new program's frames count from 1
        server = std::make_unique<HttpServer>(limits, kDefaultJpegQuality);
        QString error;
        ASSERT_TRUE(server->start(QStringLiteral("127.0.0.1"), 0, &error, access))
            << error.toStdString();
        base = QStringLiteral("%1://127.0.0.1:%2")
                   .arg(server->isHttps() ? "https" : "http")
                   .arg(server->port());
    }
    void TearDown() override { server.reset(); }

    // grabbed: the frame's grab time (microseconds since the Unix epoch); 0: grabbedMicros.
    void publish(const Frame& f, double fps = 30, double exposure = 10000, std::int64_t grabbed = 0)
    {
        ShownFrame shown;
        shown.number = ++published;
        shown.compressed = f.compressed;
        shown.width = f.picture.width();
        shown.height = f.picture.height();
        shown.reconstruction = f.picture;
        shown.fps = fps;
        shown.exposure = exposure;
        shown.grabbedMicros = grabbed ? grabbed : grabbedMicros(shown.number);
        server->publishFrame(shown);
    }
    // The grab time publish gives frame `number`: microseconds since the Unix epoch, one
    // frame time (at 30 frames/s) apart, so a header that names the wrong frame is seen.
    static std::int64_t grabbedMicros(std::uint64_t number)
    {
        return 1'767'225'600'000'000 + std::int64_t(number) * 33'333;
    }
    HttpReply get(const QString& path, const QList<QPair<QByteArray, QByteArray>>& headers = {})
    {
        return httpRequest("GET", base + path, headers);
    }

    std::uint64_t published = 0;  // the frames' numbers, as the window counts them
    HttpServer::Limits limits;
    HttpAccessOptions access;
    std::unique_ptr<HttpServer> server;
    QString base;
};
