/*
 * Supplies the measurements, raw clients and expected values that the reliability tests compare
 * against. Process figures come from /proc, and the kernel's socket table shows what a local port
 * still holds. Client sockets are made by connectedSocket; the descriptor then goes to readFrame,
 * which closes it, or to drainStalledClient, which leaves it open for the caller. isWholeFrame and
 * decodeFrameFile both rest on decompress, which checks the container's lengths. Failures come
 * back as values such as -1, flags or empty vectors, so the calling test decides what they mean.
 */
#include "tests/reliability/reliability_support.h"

#include "tests/support/pipeline_run.h"

#include "codec/bytes.h"
#include "codec/compressed_frame.h"
#include "codec/container.h"
#include "codec/frame_decode.h"
#include "codec/frame_pipeline.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

namespace {

// Entries of a /proc folder, without "." and "..".
int entriesOf(const char* folder)
{
    DIR* dir = opendir(folder);
    if (!dir)
        return -1;
    int count = 0;
    while (dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.')
            ++count;
    closedir(dir);
    return count;
}

}  // namespace

int openDescriptors()
{
    return entriesOf("/proc/self/fd") - 1;  // the folder's own descriptor
}

int threadCount() { return entriesOf("/proc/self/task"); }

long long residentBytes()
{
#if !OCULET_UNDER_ASAN
    // Heap pages that are free but still kept by the allocator count as resident, so they are
    // given back before measuring. AddressSanitizer puts its own allocator in place of malloc, so
    // the call is left out there.
    malloc_trim(0);
#endif
    std::ifstream statm("/proc/self/statm");
    long long pages = 0, resident = 0;
    statm >> pages >> resident;
    // The second statm field counts pages, not bytes: 2560 pages of 4096 bytes give 10485760.
    return resident * sysconf(_SC_PAGESIZE);
}

PortSockets serverSideSockets(int port)
{
    PortSockets result;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        unsigned slot = 0, localAddress = 0, localPort = 0, remoteAddress = 0, remotePort = 0;
        unsigned state = 0;
        unsigned long txQueue = 0, rxQueue = 0;
        // Ports, state and queues are written in hexadecimal, so port 9999 stands as 270F. A line
        // that does not yield all eight fields is skipped.
        if (std::sscanf(line.c_str(), " %u: %x:%x %x:%x %x %lx:%lx", &slot, &localAddress,
                        &localPort, &remoteAddress, &remotePort, &state, &txQueue, &rxQueue) != 8)
            continue;
        const unsigned kTimeWait = 0x06, kListen = 0x0A;
        // Over loopback both ends of a connection are in this table. Matching the local port alone
        // keeps the server's end, because the client's row has this port as its remote one.
        if (static_cast<int>(localPort) != port || state == kListen || state == kTimeWait)
            continue;
        ++result.count;
        result.queued += static_cast<long long>(txQueue);
    }
    return result;
}

namespace {

int connectedSocket(int port, int receiveBuffer)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    // Set before connect, because the window scaling agreed in the TCP handshake depends on the
    // buffer size. Zero keeps the system's default.
    if (receiveBuffer > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    // The limit holds for each recv separately, not for a whole transfer.
    timeval limit{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

Fetched fetchFrame(int port) { return readFrame(connectedSocket(port, 0)); }

int connectClient(int port) { return connectedSocket(port, 0); }

Fetched readFrame(int fd)
{
    Fetched result;
    if (fd < 0)
        return result;
    result.connected = true;
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n > 0) {
            result.bytes.append(chunk, static_cast<int>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // Only a return of zero is an orderly close. A timeout or reset also ends the loop,
        // keeping the bytes read so far but leaving this false.
        result.endOfStream = n == 0;
        break;
    }
    ::close(fd);
    return result;
}

int connectStalledClient(int port) { return connectedSocket(port, 4096); }

Drained drainStalledClient(int fd)
{
    Drained result;
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) {
            result.bytes += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // EAGAIN means the socket is empty but still connected, so a later call can find more;
        // other errors count as an end.
        result.ended = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        result.reset = n < 0 && errno == ECONNRESET;
        return result;
    }
}

// Matches the prefix one character at a time, with its progress kept in members, so a prefix split
// over several writes still counts. With "width: ", the line is counted at the space after the
// colon, before its newline arrives. After a match or a mismatch the rest of the line is ignored,
// so a line counts at most once.
void CountingSink::take(char c)
{
    if (prefix_.empty())
        return;
    if (c == '\n') {
        atLineStart_ = true;
        matched_ = 0;
        return;
    }
    if (!atLineStart_)
        return;
    if (c == prefix_[matched_]) {
        if (++matched_ == prefix_.size()) {
            ++count_;
            atLineStart_ = false;
        }
    } else {
        atLineStart_ = false;
    }
}

int CountingSink::overflow(int c)
{
    if (c != traits_type::eof())
        take(static_cast<char>(c));
    // Returning eof would tell the stream that the write failed.
    return traits_type::not_eof(c);
}

std::streamsize CountingSink::xsputn(const char* s, std::streamsize n)
{
    for (std::streamsize i = 0; i < n; ++i)
        take(s[i]);
    return n;
}

Picture makePicture(int width, int height, int seed)
{
    Picture p;
    p.width = width;
    p.height = height;
    p.rgb.resize(static_cast<size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            unsigned char* px = &p.rgb[(static_cast<size_t>(y) * width + x) * 3];
            // The casts keep values modulo 256. With seed 1, x 2, y 3 and width 128 the pixel is
            // 11, 41, 62; right of the middle, row 90 has blue 255 - 270 = -15, stored as 241.
            px[0] = static_cast<unsigned char>(x * (3 + seed) + y);
            px[1] = static_cast<unsigned char>((x ^ y) * seed + 40 * seed);
            px[2] = static_cast<unsigned char>(x > width / 2 ? 255 - 3 * y : 60 * seed + x);
        }
    return p;
}

bool savePng(const Picture& picture, const std::string& path)
{
    QImage image(picture.width, picture.height, QImage::Format_RGB888);
    // Copied by row because QImage pads rows to four bytes while the picture has none: width 321
    // gives 963 bytes here and 964 there.
    for (int y = 0; y < picture.height; ++y)
        std::memcpy(image.scanLine(y), &picture.rgb[static_cast<size_t>(y) * picture.width * 3],
                    static_cast<size_t>(picture.width) * 3);
    return image.save(QString::fromStdString(path), "PNG");
}

PipelineResult runPipeline(const Picture& picture, const std::string& scratchFrameFile)
{
    const PipelineRun run = run_pipeline_captured(picture.rgb.data(), picture.width, picture.height,
                                                  scratchFrameFile.c_str(), 0);
    PipelineResult result;
    result.compressed = QByteArray(reinterpret_cast<const char*>(run.published.data()),
                                   static_cast<int>(run.published.size()));
    result.reconstruction = run.reconstruction;
    result.width = run.width;
    result.height = run.height;
    return result;
}

QImage asShown(const QImage& image) { return image.convertToFormat(QImage::Format_RGB32); }

QImage viewOf(const std::vector<unsigned char>& rgb, int width, int height, QSize viewSize)
{
    // Wraps the caller's pixels without copying, with the unpadded row length given explicitly.
    // The conversion to RGB32 makes the result independent of rgb.
    const QImage image(rgb.data(), width, height, 3 * width, QImage::Format_RGB888);
    return asShown(image.scaled(viewSize, Qt::KeepAspectRatio, Qt::FastTransformation));
}

namespace {

struct Decompressed {
    ByteBuffer bytes;
    unsigned long length = 0;
    unsigned long streams[3] = {};
    bool whole = false;
};

Decompressed decompress(const QByteArray& frame)
{
    Decompressed d;
    d.bytes.reset(huffman_decompress(reinterpret_cast<const unsigned char*>(frame.constData()),
                                     static_cast<unsigned long>(frame.size()), &d.length));
    // The null test comes first, so the container is read only after a successful decompression.
    // Callers use the stream lengths only when whole is true.
    d.whole = d.bytes &&
              read_container_streams(d.bytes.get(), d.length, &d.streams[0], &d.streams[1],
                                     &d.streams[2]) &&
              CONTAINER_HEADER_BYTES + d.streams[0] + d.streams[1] + d.streams[2] == d.length;
    return d;
}

}  // namespace

bool isWholeFrame(const QByteArray& bytes, std::string* why)
{
    if (bytes.size() < 262) {
        *why = std::to_string(bytes.size()) + " bytes, shorter than a frame header";
        return false;
    }
    unsigned long long bitCount = 0;
    // Six bytes, high byte first, hold the frame's length in bits, header included. Rounded up to
    // bytes it must equal the size: 2393 to 2400 bits all fit 300 bytes.
    for (int i = 256; i < 262; ++i)
        bitCount = (bitCount << 8) | static_cast<unsigned char>(bytes[i]);
    if ((bitCount + 7) / 8 != static_cast<unsigned long long>(bytes.size())) {
        *why = "bit count " + std::to_string(bitCount) + " does not match " +
               std::to_string(bytes.size()) + " bytes";
        return false;
    }
    const Decompressed d = decompress(bytes);
    if (!d.whole) {
        *why = d.bytes ? "the container's stream lengths do not add up to its " +
                             std::to_string(d.length) + " bytes"
                       : "it does not decompress";
        return false;
    }
    return true;
}

std::vector<unsigned char> decodeFrameFile(const QByteArray& bytes, int width, int height)
{
    const Decompressed d = decompress(bytes);
    // Checks the container only, not the bit count that isWholeFrame compares.
    if (!d.whole)
        return {};
    std::vector<unsigned char> rgb(3 * static_cast<size_t>(width) * height);
    if (!decode_container_rgb(d.bytes.get(), d.streams[0], d.streams[1], d.streams[2], width,
                              height, rgb.data()))
        return {};
    return rgb;
}
