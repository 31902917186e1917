#pragma once
// What an HttpServer serves: its paths, over the channels (cameras) it keeps. The board's
// site, its one camera at /, is the server's own (BoardSite, http_routes.cpp); a hub brings
// its own (hub/fleet_site.h). A site outlives the server that serves it.
//
// A site answers through the server's means (HttpServer::serveRoutes with channelRoutes()
// for a camera's paths, serveFile, send, sendText), keeps its channels from makeChannel, and
// guards what goes with them by the server's channelMutex().

#include "services/viewer/http_server.h"

#include <QByteArray>

#include <functional>

class HttpSite {
public:
    virtual ~HttpSite() = default;
    // Answers an admitted GET or HEAD for path (without its query).
    virtual int route(HttpServer& server, MHD_Connection* connection, HttpServer::Request* request,
                      const QByteArray& path) = 0;
    // Visits every channel; under channelMutex().
    virtual void forEachChannel(const std::function<void(HttpServer::Channel&)>& visit) = 0;
    // Under channelMutex(): whether the channel's camera grabs, as its /state says, and the
    // fields its /state carries after the board's own (each as ", \"name\": value").
    virtual bool grabbing(const HttpServer::Channel& channel) const
    {
        return channel.latest.grabbing;
    }
    virtual void addStateFields(const HttpServer::Channel&, QByteArray*) const {}
};
