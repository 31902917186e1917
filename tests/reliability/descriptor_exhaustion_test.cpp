// A process out of descriptors: the frame service says so once, keeps the clients waiting in
// the backlog and serves them as soon as descriptors are free again; the frame file reports
// the same shortage as its usual error line. The exhausted process is a child of the test, so
// the limit binds nothing else.

#include "tests/reliability/reliability_support.h"

#include "app/frame_service.h"
#include "tests/app/app_test_support.h"
#include "tests/support/console_capture.h"
#include "tests/support/pipeline_run.h"
#include "tests/support/temp_dir.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kClients = 5;
constexpr int kExhaustedMs = 700;

bool writeAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string readAll(int fd)
{
    std::string text;
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(fd, chunk, sizeof chunk)) > 0)
        text.append(chunk, static_cast<size_t>(n));
    return text;
}

// The child: serves `frame` on a free port, which it writes to `report` as one line, then
// uses up every descriptor it may have, frees them after kExhaustedMs and quits once
// kClients clients have been served. Its standard error, and the outcomes of a frame run
// through the pipeline while exhausted and after, follow the port on `report`.
[[noreturn]] void exhaustedChild(int report)
{
    int argc = 1;
    char name[] = "descriptor_exhaustion_test";
    char* argv[] = {name, nullptr};
    QCoreApplication application(argc, argv);
    ConsoleCapture errors(std::cerr), record(std::cout);

    FrameService service({0});
    QObject::connect(&service, &FrameService::clientsWaiting, &service,
                     &FrameService::acceptClients);
    service.publish(QByteArray(300000, 'f'));
    writeAll(report, std::to_string(service.port()) + "\n");

    // A frame before the shortage, so that the file exists. In the sanitizer build this also
    // lets the dynamic type checks meet the stream and notifier classes first while there are
    // descriptors: their first check of a class needs one of its own.
    const std::vector<unsigned char> picture(16 * 16 * 3, 100);
    const PipelineRun before = run_pipeline_captured(picture.data(), 16, 16, "frame.kwf2");
    {
        QSocketNotifier notifier(report, QSocketNotifier::Write);
        notifier.setEnabled(notifier.isEnabled());
    }

    // Every descriptor below a limit a little above those open now is taken.
    int highest = 0;
    for (int fd = 0; fd < 1024; ++fd)
        if (fcntl(fd, F_GETFD) != -1)
            highest = fd;
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    const rlim_t raised = limit.rlim_cur;
    limit.rlim_cur = static_cast<rlim_t>(highest + 8);
    setrlimit(RLIMIT_NOFILE, &limit);
    std::vector<int> ballast;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        ballast.push_back(fd);

    const PipelineRun exhausted = run_pipeline_captured(picture.data(), 16, 16, "frame.kwf2");
    PipelineRun recovered;
    recovered.outcome = FrameOutcome::OutOfMemory;

    QTimer::singleShot(kExhaustedMs, [&] {
        for (int fd : ballast)
            ::close(fd);
        limit.rlim_cur = raised;
        setrlimit(RLIMIT_NOFILE, &limit);
        recovered = run_pipeline_captured(picture.data(), 16, 16, "frame.kwf2");
    });
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (countOf(record.text(), "TCP sending ") == kClients && service.clientCount() == 0)
            application.quit();
    });
    poll.start(20);
    QTimer::singleShot(20000, &application, &QCoreApplication::quit);
    application.exec();

    writeAll(report, "before " + std::to_string(static_cast<int>(before.outcome)) + " exhausted " +
                         std::to_string(static_cast<int>(exhausted.outcome)) + " recovered " +
                         std::to_string(static_cast<int>(recovered.outcome)) + "\n" +
                         errors.text() + exhausted.errors + recovered.errors);
    ::close(report);
    _exit(countOf(record.text(), "TCP sending ") == kClients ? 0 : 3);
}

TEST(DescriptorExhaustion, AcceptingResumesOnceDescriptorsAreFreeAndEveryWaitingClientIsServed)
{
    ScopedWorkDir dir;
    int channel[2];
    ASSERT_EQ(::pipe(channel), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(channel[0]);
        exhaustedChild(channel[1]);
    }
    ::close(channel[1]);

    std::string portLine;
    char c;
    while (::read(channel[0], &c, 1) == 1 && c != '\n')
        portLine += c;
    const int port = std::atoi(portLine.c_str());
    ASSERT_GT(port, 0) << portLine;

    // They wait in the backlog while the child has no descriptor to accept them with.
    std::vector<std::future<Fetched>> clients;
    for (int i = 0; i < kClients; ++i)
        clients.push_back(std::async(std::launch::async, [port] { return fetchFrame(port); }));
    for (auto& client : clients) {
        const Fetched got = client.get();
        EXPECT_TRUE(got.connected);
        EXPECT_TRUE(got.endOfStream);
        EXPECT_EQ(got.bytes, QByteArray(300000, 'f'));
    }

    const std::string report = readAll(channel[0]);
    ::close(channel[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << report;

    const std::vector<std::string> lines = linesOf(report);
    ASSERT_FALSE(lines.empty());
    const std::string shown = std::to_string(static_cast<int>(FrameOutcome::Shown));
    EXPECT_EQ(lines[0], "before " + shown + " exhausted " +
                            std::to_string(static_cast<int>(FrameOutcome::FileFailed)) +
                            " recovered " + shown);
    // The accept failures, retried every 100 ms, make one line; the frame file its own.
    EXPECT_EQ(countOf(report, "oculet: the frame service cannot accept a client: Too many open "
                              "files; trying again every 100 ms\n"),
              1)
        << report;
    EXPECT_EQ(countOf(report, "oculet: cannot write the frame file frame.kwf2: Too many open "
                              "files; frame not shown\n"),
              1)
        << report;
}

}  // namespace
