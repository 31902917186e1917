// fetch: the latest compressed frame from a running program's frame service.

#include "tools/oculet_frame/commands.h"
#include "tools/oculet_frame/files.h"
#include "tools/oculet_frame/frame_output.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpSocket>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <sstream>

namespace {

const Endpoint kDefaultService{"127.0.0.1", 9999};

std::string endpointText(const Endpoint& endpoint)
{
    // A colon in the host means an IPv6 address, which needs brackets to keep its last group apart
    // from the port: "::1" and 9999 become "[::1]:9999", the form parse_endpoint reads.
    const bool ipv6 = endpoint.host.find(':') != std::string::npos;
    return (ipv6 ? "[" + endpoint.host + "]" : endpoint.host) + ":" + std::to_string(endpoint.port);
}

std::string secondsText(double seconds)
{
    // A stream prints 10.0 as "10" and 0.5 as "0.5", where std::to_string would add six decimals.
    std::ostringstream text;
    text << seconds << " s";
    return text.str();
}

// Connects, reads until the service closes the connection, and returns what it sent. The
// whole exchange, connecting included, must end within the timeout.
QByteArray receiveFrame(const Endpoint& endpoint, double timeoutSeconds)
{
    const std::string where = endpointText(endpoint);
    // Rounding up keeps a tiny positive timeout from becoming zero: 0.0004 s gives 1 ms.
    const qint64 limitMs = static_cast<qint64>(std::ceil(timeoutSeconds * 1000));
    QElapsedTimer clock;
    clock.start();
    // Each wait gets what is left of the one limit, so several slow steps cannot each use the full
    // time. The lower bound matters because Qt takes -1 as no timeout at all. The upper bound,
    // 86,400,000 ms, fits an int.
    auto remainingMs = [&] {
        return static_cast<int>(
            std::clamp<qint64>(limitMs - clock.elapsed(), 0, 24LL * 3600 * 1000));
    };

    QTcpSocket socket;
    socket.connectToHost(QString::fromStdString(endpoint.host), endpoint.port);
    if (!socket.waitForConnected(remainingMs())) {
        if (socket.error() == QAbstractSocket::SocketTimeoutError)
            throw ToolError("cannot connect to " + where + ": timed out after " +
                            secondsText(timeoutSeconds));
        throw ToolError("cannot connect to " + where + ": " + socket.errorString().toStdString());
    }

    QByteArray received;
    for (;;) {
        // Buffered bytes are collected before the state is looked at, so those that arrived
        // together with the close are not lost when the loop ends.
        received += socket.readAll();
        if (socket.state() == QAbstractSocket::UnconnectedState)
            break;
        if (socket.waitForReadyRead(remainingMs()))
            continue;
        // A failed wait may still have left bytes in the buffer. They are taken before the cause
        // is examined, which also makes the byte count in the timeout message complete.
        received += socket.readAll();
        // The service marks the end of a frame by closing the connection, so this error is the
        // normal way out. The bytes have no length check here; checked_frame judges them later.
        if (socket.error() == QAbstractSocket::RemoteHostClosedError ||
            socket.state() == QAbstractSocket::UnconnectedState)
            break;
        if (socket.error() == QAbstractSocket::SocketTimeoutError)
            throw ToolError("timed out after " + secondsText(timeoutSeconds) + ": " + where +
                            " sent " + std::to_string(received.size()) +
                            " bytes and did not close the connection");
        throw ToolError("reading from " + where + " failed: " + socket.errorString().toStdString());
    }
    return received;
}

int fetch(const std::vector<std::string>& args, WorkerPool* pool)
{
    const ParsedArguments parsed = parse_arguments(
        args, {{{"--output", "-o"}}, {{"--size", "-s"}}, {{"--png"}}, {{"--timeout", "-t"}}});
    // The empty message makes the address optional. Without it parse_endpoint gets "" and returns
    // the default service unchanged.
    check_positional(parsed, 1, "");
    const Endpoint endpoint =
        parse_endpoint(parsed.positional.empty() ? "" : parsed.positional[0], kDefaultService);
    // The default goes through the same parser as a given value. All arguments are checked before
    // the connection is made, so a mistake in them does not cost a wait.
    const double timeout = parse_number("--timeout", parsed.value("--timeout", "10"));
    if (!(timeout > 0) || timeout > 24 * 3600)
        throw UsageError("--timeout wants a number of seconds above 0 and up to a day");
    if (parsed.has("--png") && !parsed.has("--size"))
        throw UsageError("--png needs --size WIDTHxHEIGHT: a frame does not carry its size");
    const std::string output = parsed.value("--output", "fetched.kwf2");
    const bool withPicture = parsed.has("--size");
    const SizeArgument size = withPicture ? parse_size(parsed.value("--size", "")) : SizeArgument{};
    // The picture's default name follows the frame's: "fetched.kwf2" gives "fetched.png". The path
    // is used only when a size was given.
    const std::string picturePath = parsed.value("--png", replace_ending(output, ".png"));
    if (withPicture)
        check_picture_format(picturePath);

    const QByteArray received = receiveFrame(endpoint, timeout);
    const std::string where = endpointText(endpoint);
    // An empty reply is caught before checked_frame, which would otherwise be handed zero bytes,
    // so that the user learns the likely cause.
    if (received.isEmpty())
        throw ToolError(where + " sent no frame (0 bytes): the program has not compressed a "
                                "frame yet");
    const std::vector<unsigned char> bytes(received.begin(), received.end());
    const FrameInspection frame = checked_frame(bytes, where);
    // The picture is written before the frame file. If the size does not fit or the picture fails,
    // the exception leaves before write_file and no frame is saved.
    if (withPicture) {
        check_size_fits(frame, size);
        write_reconstruction(frame, size, picturePath, pool);
    }
    write_file(output, bytes.data(), bytes.size());
    report_written(output, frame_description(bytes.size()) + " from " + where);
    return 0;
}

}  // namespace

const Command kFetchCommand = {
    "fetch",
    "save the latest frame of a running program's frame service",
    "usage: oculet-frame fetch [HOST][:PORT] [-o OUT.kwf2] [--size WxH [--png OUT.png]]\n"
    "                          [--timeout SECONDS]\n"
    "\n"
    "Connects to a running program's frame service (default 127.0.0.1:9999; write an IPv6\n"
    "address as [ADDRESS]:PORT), reads until the service closes the connection and saves the\n"
    "compressed frame it sent. A service that sends nothing has not compressed a frame yet;\n"
    "that is an error, and no file is written. Prints each file written and what it holds.\n"
    "\n"
    "  -o, --output OUT      frame file (default fetched.kwf2, so as not to replace the\n"
    "                        program's own frame.kwf2 when run in its folder)\n"
    "  -s, --size WxH        also write the frame's picture, decoded at this size\n"
    "      --png OUT         where the picture goes (default: OUT's name ending in .png)\n"
    "  -t, --timeout SECONDS limit for the whole exchange, connecting included (default 10)\n",
    fetch,
};
