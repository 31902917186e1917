/*
 * Builds the authenticator that decides which RTSP clients get the viewer role. With a password
 * file it is a GstRTSPAuth subclass whose authenticate step reads the Basic header, spends from
 * the address's budget and puts the role's token in the request's context. Without one, the
 * library's own class hands the same token to everyone by default. Either way the factory's
 * permissions see one role.
 */
#include "services/rtsp/rtsp_auth.h"

#include "services/viewer/http_access.h"

#include <gst/rtsp-server/rtsp-server.h>

#include <sys/socket.h>

const char* const kRtspViewerRole = "viewer";

namespace {

struct Login {
    std::shared_ptr<PasswordFile> passwords;
    AddressBudget budget;
    GstRTSPToken* token;  // of the viewer role, for every client let in
};

}  // namespace

std::string clientKey(GstRTSPClient* client, std::string (*key)(const sockaddr*))
{
    GstRTSPConnection* connection = gst_rtsp_client_get_connection(client);
    GSocket* socket = connection ? gst_rtsp_connection_get_read_socket(connection) : nullptr;
    GSocketAddress* address = socket ? g_socket_get_remote_address(socket, nullptr) : nullptr;
    // The connection and socket above are borrowed, but the address is a new reference and is
    // released below once converted.
    if (!address)
        return std::string();
    sockaddr_storage native{};
    const bool ok = g_socket_address_to_native(address, &native, sizeof native, nullptr);
    g_object_unref(address);
    return ok ? key(reinterpret_cast<const sockaddr*>(&native)) : std::string();
}

// A GstRTSPAuth whose authentication asks the password file; the library's own check then
// finds the token's role in the factory's permissions, or answers 401 with a Basic challenge.
struct OculetRtspAuth {
    // Must stay the first member: GObject treats a pointer to the instance as a pointer to its
    // parent, and the casts here rely on it.
    GstRTSPAuth parent;
    Login* login;
};
struct OculetRtspAuthClass {
    GstRTSPAuthClass parent_class;
};

G_DEFINE_TYPE(OculetRtspAuth, oculet_rtsp_auth, GST_TYPE_RTSP_AUTH)

namespace {

gboolean authenticate(GstRTSPAuth* auth, GstRTSPContext* ctx)
{
    Login* login = reinterpret_cast<OculetRtspAuth*>(auth)->login;
    gchar* header = nullptr;  // the message's own
    QByteArray user, password;
    if (!ctx->request ||
        gst_rtsp_message_get_header(ctx->request, GST_RTSP_HDR_AUTHORIZATION, &header, 0) !=
            GST_RTSP_OK ||
        !parseBasicAuthorization(header, &user, &password))
        return TRUE;  // no token: the check answers 401
    // A password found right before costs no crypt(3) run and no share of the budget.
    if (!login->passwords->known(user, password) && !login->budget.spend(clientKey(ctx->client, addressKey)))
        return TRUE;
    // The budget is spent before the answer is known, so a right password not yet known costs a
    // share too.
    if (login->passwords->check(user, password))
        ctx->token = login->token;  // borrowed, as the library's own tokens are
    // The return value is TRUE whatever the outcome; the token alone tells the library's check
    // whether the login succeeded.
    return TRUE;
}

void finalize(GObject* object)
{
    Login* login = reinterpret_cast<OculetRtspAuth*>(object)->login;
    if (login) {
        gst_rtsp_token_unref(login->token);
        delete login;
    }
    G_OBJECT_CLASS(oculet_rtsp_auth_parent_class)->finalize(object);
}

}  // namespace

static void oculet_rtsp_auth_class_init(OculetRtspAuthClass* klass)
{
    G_OBJECT_CLASS(klass)->finalize = finalize;
    GST_RTSP_AUTH_CLASS(klass)->authenticate = authenticate;
}

// finalize accepts a null login, but authenticate does not, so makeRtspAuth fills it in before
// handing the object out.
static void oculet_rtsp_auth_init(OculetRtspAuth* auth) { auth->login = nullptr; }

GstRTSPAuth* makeRtspAuth(std::shared_ptr<PasswordFile> passwords, const RtspLoginLimits& limits,
                          GTlsCertificate* certificate)
{
    GstRTSPToken* token = gst_rtsp_token_new(GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE, G_TYPE_STRING,
                                             kRtspViewerRole, nullptr);
    GstRTSPAuth* auth = nullptr;
    if (passwords) {
        auto* own = static_cast<OculetRtspAuth*>(g_object_new(oculet_rtsp_auth_get_type(), nullptr));
        // The Login takes over the only reference to the token, and finalize gives it back. The
        // budget's rate is per second: 10 logins a minute become about 0.167.
        own->login = new Login{std::move(passwords),
                               AddressBudget(limits.loginsPerMinute / 60.0, limits.loginBurst),
                               token};
        auth = &own->parent;
        gst_rtsp_auth_set_supported_methods(auth, GST_RTSP_AUTH_BASIC);
        gst_rtsp_auth_set_realm(auth, "Oculet");
    } else {
        auth = gst_rtsp_auth_new();
        gst_rtsp_auth_set_default_token(auth, token);
        // The authenticator holds its own reference to the default token, so this one is let go.
        gst_rtsp_token_unref(token);
    }
    if (certificate)
        gst_rtsp_auth_set_tls_certificate(auth, certificate);
    return auth;
}
