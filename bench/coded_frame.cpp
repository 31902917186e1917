/*
 * Builds one benchmark picture, from loaded images or else a generated pattern, and runs it
 * through the codec pipeline, whose publish hook captures the compressed bytes to return.
 */
#include "bench/coded_frame.h"

#include "bench/frames.h"
#include "codec/frame_pipeline.h"

#include <vector>

QByteArray codedFrame(int width, int height, const std::string& images, const QString& folder,
                      std::string* source, std::string* why)
{
    BenchFrame frame;
    std::string missing;
    const std::vector<Picture> pictures = load_pictures(images, &missing);
    if (!pictures.empty())
        frame = make_natural_frame(pictures, width, height);
    else if (!make_pattern_frame(width, height, &frame, why))
        return {};
    *source = frame.source;
    QByteArray coded;
    FramePipelineHooks hooks;
    hooks.publish = [&](unsigned char* bytes, unsigned long length) {
        // QByteArray copies the bytes here, so the result doesn't depend on the pipeline's buffer;
        // if publish never runs, coded stays empty, which is the failure test below.
        coded = QByteArray(reinterpret_cast<const char*>(bytes), int(length));
    };
    const std::string path = (folder + "/frame.kwf2").toStdString();
    run_frame_pipeline(frame.rgb.data(), width, height, 0.01, path.c_str(), hooks, nullptr);
    if (coded.isEmpty())
        *why = "the codec gave no frame";
    return coded;
}
