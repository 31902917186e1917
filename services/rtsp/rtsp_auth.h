#pragma once
// Who the RTSP server serves: with --http-auth, the browser viewer's users and passwords
// (Basic, checked by the viewer's own PasswordFile against the crypt(3) hashes); without it,
// everyone. A client address that gets passwords wrong spends a budget of checks, as at the
// viewer; beyond it the client is refused without a check. With a certificate, every
// connection is TLS (rtsps://).
//
// The checks run on the library's client threads, never on the window's.

#include <memory>
#include <string>

struct _GstRTSPAuth;
struct _GstRTSPClient;
struct sockaddr;
struct _GTlsCertificate;
class PasswordFile;

struct RtspLoginLimits {
    double loginsPerMinute = 10;  // password checks per address, after a burst of loginBurst
    double loginBurst = 10;
};

// The role the media factory lets in (rtsp_server.cpp gives it access to the stream).
extern const char* const kRtspViewerRole;

// A new reference to an authenticator; passwords null: everyone may watch. certificate
// (may be null) is referenced, not taken.
_GstRTSPAuth* makeRtspAuth(std::shared_ptr<PasswordFile> passwords, const RtspLoginLimits& limits,
                           _GTlsCertificate* certificate);

// The client's address as one of the viewer's keys (addressKey, hostKey) gives it; empty when
// the connection has none.
std::string clientKey(_GstRTSPClient* client, std::string (*key)(const sockaddr* address));
