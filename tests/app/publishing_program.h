#pragma once
// The real program as a child process, headless (--start on the offscreen platform) on a still
// picture at 30 frames/s, for the tests of what it publishes: what it printed so far, and its
// frame rate from the "width: ..." lines of --record frames. The test target defines
// OCULET_PROGRAM.

#include "tests/app/app_test_support.h"
#include "tests/support/pipeline_run.h"
#include "tests/support/temp_dir.h"

#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

class PublishingProgramTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (program) {
            program->kill();
            program->waitForFinished(10000);
        }
    }

    // The camera's picture; expected becomes it through the codec.
    void useStill(const QImage& picture)
    {
        expected = saveStillPicture(picture, dir.file("still.png"));
        ASSERT_EQ(expected.outcome, FrameOutcome::Shown);
    }

    // Starts the program with these options after --start --record frames; environment holds
    // variables to set (an empty value: to remove).
    void startProgram(const QStringList& options,
                      const std::vector<std::pair<QString, QString>>& environment = {})
    {
        out.clear();
        err.clear();
        program = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), QString::fromStdString(dir.path()));
        env.insert(QStringLiteral("SARN_CAMERA"), QString::fromStdString(dir.file("still.png")));
        env.insert(QStringLiteral("SARN_CAMERA_FPS"), QStringLiteral("30"));
        for (const auto& variable : environment) {
            if (variable.second.isEmpty())
                env.remove(variable.first);
            else
                env.insert(variable.first, variable.second);
        }
        program->setProcessEnvironment(env);
        program->setWorkingDirectory(QString::fromStdString(dir.path()));
        program->start(QStringLiteral(OCULET_PROGRAM),
                       QStringList{"--start", "--record", "frames"} + options);
        ASSERT_TRUE(program->waitForStarted(10000));
    }

    // Keeps reading the program's output for ms milliseconds, or until done() holds.
    bool readProgram(
        int ms, const std::function<bool()>& done = [] { return false; })
    {
        return waitUntil(
            [&] {
                out += program->readAllStandardOutput().toStdString();
                err += program->readAllStandardError().toStdString();
                return done();
            },
            ms);
    }
    int framesShown() const { return countOf(out, "width: "); }
    // The frames the program shows in ms milliseconds.
    int framesDuring(int ms)
    {
        const int before = framesShown();
        readProgram(ms);
        return framesShown() - before;
    }
    bool errLineAppears(const std::string& text, int ms = 20000)
    {
        return readProgram(ms, [&] { return err.find(text) != std::string::npos; });
    }

    ScopedWorkDir dir;
    PipelineRun expected;  // the picture through the codec, as the program must code it
    std::unique_ptr<QProcess> program;
    std::string out, err;
};
