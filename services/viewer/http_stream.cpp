// /stream.mjpg: one JPEG part per frame, the newest each time, its client's socket kept small.

#include "services/viewer/http_server_internal.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace {

// What the library asks of a stream's content reader at a time, and holds for its client
// besides the socket's buffer: a 1920x1080 JPEG in some ten calls.
const size_t kStreamBlockBytes = 16 * 1024;

}  // namespace

ssize_t HttpServer::Callbacks::onStreamRead(void* cls, std::uint64_t, char* buffer, size_t max)
{
    Stream* stream = static_cast<Stream*>(cls);
    return stream->server->readStream(stream, buffer, max);
}

void HttpServer::Callbacks::onStreamDone(void* cls)
{
    Stream* stream = static_cast<Stream*>(cls);
    --stream->server->streamClients;
    delete stream;
}

int HttpServer::serveStream(const Exchange& x)
{
    MHD_Connection* const connection = x.connection;
    Channel& channel = *x.channel;
    Stream* stream = new Stream;
    stream->server = this;
    stream->channel = &channel;
    stream->held = channel.weak_from_this().lock();  // empty for the board's own
    stream->connection = connection;
    MHD_Response* response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, kStreamBlockBytes,
                                                               &Callbacks::onStreamRead, stream,
                                                               &Callbacks::onStreamDone);
    if (!response) {
        delete stream;
        return MHD_NO;
    }
    ++streamClients;
    {
        // The kernel would let the socket's buffer grow to megabytes for a client that does not
        // read, all of it old frames by the time they arrive: fixed small, it holds a frame or
        // so, and the reader skips to the newest once there is room.
        std::lock_guard<std::mutex> lock(mutex);
        const auto watch = watches.find(connection);
        if (watch != watches.end() && watch->second.fd >= 0) {
            const int bytes = kStreamSendBufferBytes;
            ::setsockopt(watch->second.fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
            watch->second.streaming = true;
            watch->second.readAt = Clock::now();
        }
    }
    return send(connection, MHD_HTTP_OK, response, x.route.type, x.route.cache);
}

ssize_t HttpServer::readStream(Stream* stream, char* buffer, size_t max)
{
    if (stream->offset == stream->size()) {
        // The part is out: the next is the newest frame, once there is one it has not had.
        // A client that left is ended as a finished stream: there is nobody to tell of it.
        if (stream->gone)
            return MHD_CONTENT_READER_END_OF_STREAM;
        Channel& channel = *stream->channel;
        std::unique_lock<std::mutex> lock(mutex);
        if (stopping || channel.evicted)
            return MHD_CONTENT_READER_END_OF_STREAM;
        const auto nothingNew = [&] {
            return channel.latest.frame.number == stream->sent &&
                   channel.latest.frame.run == stream->sentRun && !stream->repeat;
        };
        if (!stream->waitedForEncoding && nothingNew()) {
            lock.unlock();
            // Suspended first, filed after: publishFrame may resume it at once.
            MHD_suspend_connection(stream->connection);
            lock.lock();
            if (!stopping && !channel.evicted && nothingNew()) {
                channel.streams.push_back(stream);
                return 0;
            }
            lock.unlock();
            MHD_resume_connection(stream->connection);
            return 0;
        }
        const Latest shot = channel.latest;
        lock.unlock();
        SharedEncoding::Encoded encoded;
        switch (encodingFor(channel.jpeg, jpegEncodes, stream, shot, &encoded)) {
        case EncodingStep::Got:
            break;
        case EncodingStep::Waiting:
            return 0;
        case EncodingStep::Full:  // more waiting than connections: cannot be
            return MHD_CONTENT_READER_END_WITH_ERROR;
        case EncodingStep::Gone:
            return MHD_CONTENT_READER_END_OF_STREAM;
        case EncodingStep::Busy:
            // This frame is skipped: the stream waits for the next.
            stream->sent = shot.frame.number;
            stream->sentRun = shot.frame.run;
            return 0;
        }
        if (encoded.bytes.isEmpty() && encoded.number != 0)
            return MHD_CONTENT_READER_END_WITH_ERROR;  // the encoder failed, and said why
        // An older frame's, made for another: asked again on the next call. A frame of another
        // run is news (its board restarted and counts again), whatever its number.
        const bool same = encoded.number == stream->sent && encoded.run == stream->sentRun;
        const bool older = encoded.run == stream->sentRun && encoded.number < stream->sent;
        if (older || (same && !stream->repeat))
            return 0;
        const bool first = stream->sent == 0;
        stream->sent = encoded.number;
        stream->sentRun = encoded.run;
        stream->repeat = false;
        stream->partAt = Clock::now();
        stream->picture = encoded.bytes;
        const QByteArray captured = capturedOf(*stream->channel, encoded.number);
        stream->head =
            (first ? "--" + QByteArray(kMjpegBoundary) + "\r\n" : QByteArray()) +
            "Content-Type: image/jpeg\r\nContent-Length: " +
            QByteArray::number(encoded.bytes.size()) +
            "\r\nX-Frame: " + QByteArray::number(qulonglong(encoded.number)) + "\r\n" +
            (captured.isEmpty() ? QByteArray() : kCapturedHeader + (": " + captured + "\r\n")) +
            "\r\n";
        stream->offset = 0;
    }
    size_t given = 0;
    const size_t head = size_t(stream->head.size());
    const size_t picture = size_t(stream->picture.size());
    while (given < max && stream->offset < stream->size()) {
        const char* from;
        size_t left;
        if (stream->offset < head) {
            from = stream->head.constData() + stream->offset;
            left = head - stream->offset;
        } else if (stream->offset < head + picture) {
            from = stream->picture.constData() + (stream->offset - head);
            left = head + picture - stream->offset;
        } else {
            from = Stream::tail().constData() + (stream->offset - head - picture);
            left = stream->size() - stream->offset;
        }
        const size_t n = std::min(left, max - given);
        std::memcpy(buffer + given, from, n);
        given += n;
        stream->offset += n;
    }
    sentBytes += given;
    return ssize_t(given);
}
