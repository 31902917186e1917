// A request's way in and out: checked (its framing, then the admission of http_access),
// answered with the headers every response carries.

#include "services/viewer/http_server_internal.h"

#include <strings.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <string>

namespace {

const char* const kLoginNeeded = "This camera needs a user name and password.\n";
const char* const kLoginRefused = "Wrong user name or password.\n";

// Whether the request carries Content-Length headers that disagree: which of them frames the
// body would be a guess, and a wrong one reads part of the body as the next request.
bool conflictingLengths(MHD_Connection* connection)
{
    struct Seen {
        const char* first = nullptr;
        bool differ = false;
    } seen;
    MHD_get_connection_values(
        connection, MHD_HEADER_KIND,
        [](void* cls, MHD_ValueKind, const char* key, const char* value) -> MHD_Result {
            Seen* seen = static_cast<Seen*>(cls);
            if (strcasecmp(key, MHD_HTTP_HEADER_CONTENT_LENGTH) != 0)
                return MHD_YES;
            if (!seen->first)
                seen->first = value;
            else if (std::strcmp(seen->first, value) != 0)
                seen->differ = true;
            return MHD_YES;
        },
        &seen);
    return seen.differ;
}

bool isGetOrHead(const char* method)
{
    return std::strcmp(method, MHD_HTTP_METHOD_GET) == 0 ||
           std::strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
}

}  // namespace

MHD_Result HttpServer::Callbacks::onRequest(void* cls, MHD_Connection* connection, const char* url,
                                            const char* method, const char*, const char*,
                                            size_t* uploadSize, void** state)
{
    HttpServer* server = static_cast<HttpServer*>(cls);
    Request* request = static_cast<Request*>(*state);
    const bool readable = isGetOrHead(method);
    int result = MHD_YES;
    if (!request) {
        // The headers are in. Checked at once, for every method; a GET or HEAD is
        // answered on the next call, when the request is complete: a response queued
        // before makes the library close the connection after it, which would end
        // keep-alive. Other methods are refused at once, without reading a body.
        request = new Request;
        request->connection = connection;
        *state = request;
        if (conflictingLengths(connection))
            return server->sendText(connection, MHD_HTTP_BAD_REQUEST,
                                    "The request's Content-Length headers disagree.\n") == MHD_YES
                       ? MHD_YES
                       : MHD_NO;
        if (!server->admit(connection, request, &result))
            return result == MHD_YES ? MHD_YES : MHD_NO;
        if (readable)
            return MHD_YES;
    }
    if (request->refusal)
        return server->sendLoginRequest(connection, request->refusal) == MHD_YES ? MHD_YES : MHD_NO;
    if (!request->admitted)
        return MHD_NO;  // refused with an answer already: nothing more to say
    if (!readable) {
        static const char text[] = "Only GET and HEAD.\n";
        MHD_Response* response = server->fixedResponse(text, sizeof text - 1);
        if (response)
            MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
        return server->send(connection, MHD_HTTP_METHOD_NOT_ALLOWED, response,
                            "text/plain; charset=utf-8", "no-store") == MHD_YES
                   ? MHD_YES
                   : MHD_NO;
    }
    if (*uploadSize != 0) {
        *uploadSize = 0;  // a body on a GET means nothing here
        return MHD_YES;
    }
    return server->route(connection, request, url) == MHD_YES ? MHD_YES : MHD_NO;
}

// A response over bytes that stay put for the server's life (the page's files, fixed texts).
MHD_Response* HttpServer::fixedResponse(const char* bytes, size_t size)
{
    sentBytes += size;
    return MHD_create_response_from_buffer(size, const_cast<char*>(bytes), MHD_RESPMEM_PERSISTENT);
}

// A response over a shared buffer: the response holds one more reference to it until the
// library is done sending, so no client copies the bytes.
MHD_Response* HttpServer::sharedResponse(const QByteArray& bytes)
{
    QByteArray* const held = new QByteArray(bytes);
    MHD_Response* response = MHD_create_response_from_buffer_with_free_callback_cls(
        size_t(held->size()), const_cast<char*>(held->constData()),
        [](void* cls) { delete static_cast<QByteArray*>(cls); }, held);
    if (!response)
        delete held;
    else
        sentBytes += size_t(bytes.size());
    return response;
}

bool HttpServer::admit(MHD_Connection* connection, Request* request, int* result)
{
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    const sockaddr* client = info ? info->client_addr : nullptr;
    const Clock::time_point came = Clock::now();
    const HttpAdmission::Decision decision = admission.admit(
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST), client,
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION));
    switch (decision.verdict) {
    case HttpAdmission::Verdict::Admitted:
        request->admitted = true;
        return true;
    case HttpAdmission::Verdict::WrongHost:
        log.report("host", "HTTP server: refused a request for a host name that is not this "
                           "server's (add names with --http-host)");
        *result = sendText(connection, MHD_HTTP_BAD_REQUEST,
                           "This server does not answer to that host name; its owner may add "
                           "it with --http-host.\n");
        return false;
    case HttpAdmission::Verdict::TooManyRequests:
        log.report("rate", "HTTP server: answered 429 to an address asking more than " +
                               std::to_string(int(limits.requestsPerSecond)) + " times a second");
        *result = sendText(connection, MHD_HTTP_TOO_MANY_REQUESTS,
                           "Too many requests from this address; try again shortly.\n",
                           decision.retryAfterSeconds);
        return false;
    case HttpAdmission::Verdict::LoginNeeded:
        *result = sendLoginRequest(connection, kLoginNeeded);
        return false;
    case HttpAdmission::Verdict::TooManyLogins:
        log.report("login budget", "HTTP server: answered 429 to logins from " +
                                       addressText(client) + ": too many wrong ones");
        *result = sendText(connection, MHD_HTTP_TOO_MANY_REQUESTS,
                           "Too many wrong passwords from this address; try again later.\n",
                           decision.retryAfterSeconds);
        return false;
    case HttpAdmission::Verdict::LoginRefused:
        log.report("login", "HTTP server: refused a wrong user name or password from " +
                                addressText(client));
        request->refusal = kLoginRefused;
        request->due = came + std::chrono::milliseconds(limits.loginDelayMs);
        park(request, delayed, [] { return true; });
        *result = MHD_YES;
        return false;
    }
    return false;
}

int HttpServer::send(MHD_Connection* connection, unsigned int status, MHD_Response* response,
                     const char* contentType, const char* cacheControl)
{
    if (!response)
        return MHD_NO;
    requestIn(connection);
    if (contentType)
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, contentType);
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, cacheControl);
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
    if (!allowOrigin.isEmpty()) {
        MHD_add_response_header(response, MHD_HTTP_HEADER_ACCESS_CONTROL_ALLOW_ORIGIN,
                                allowOrigin.constData());
        // What a page of that origin needs to follow the frames.
        MHD_add_response_header(
            response, "Access-Control-Expose-Headers",
            "ETag, X-Frame-Width, X-Frame-Height, X-Frame-Captured, Retry-After");
    }
    const int result = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return result;
}

int HttpServer::sendText(MHD_Connection* connection, unsigned int status, const char* text,
                         int retryAfterSeconds)
{
    MHD_Response* response = fixedResponse(text, std::strlen(text));
    if (response && retryAfterSeconds > 0)
        MHD_add_response_header(response, MHD_HTTP_HEADER_RETRY_AFTER,
                                std::to_string(retryAfterSeconds).c_str());
    return send(connection, status, response, "text/plain; charset=utf-8", "no-store");
}

int HttpServer::sendLoginRequest(MHD_Connection* connection, const char* text)
{
    MHD_Response* response = fixedResponse(text, std::strlen(text));
    if (response)
        MHD_add_response_header(response, MHD_HTTP_HEADER_WWW_AUTHENTICATE,
                                "Basic realm=\"Oculet\", charset=\"UTF-8\"");
    return send(connection, MHD_HTTP_UNAUTHORIZED, response, "text/plain; charset=utf-8",
                "no-store");
}
