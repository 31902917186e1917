#pragma once
// Who the browser viewer's HTTP server answers: the password file of --http-auth and its
// check, a per-address budget (of requests, of failed logins) and the Host check that keeps a
// web page which rebinds its own name to this machine from reading the camera through a
// visitor's browser; and the admission that asks them, in that order, of every request.
//
// Password file (--http-auth FILE), read once at start; only its owner may read or write it:
//   # a comment, and empty lines, are skipped
//   USER:HASH          one line per user; USER without ':', HASH a crypt(3) hash:
//                      $6$... (openssl passwd -6), $y$... (mkpasswd), $2y$/$2b$... (htpasswd -B)

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

struct sockaddr;

// What the command line says about access to the HTTP server.
struct HttpAccessOptions {
    QString passwordFile;  // --http-auth: empty = no authentication
    QString certFile;      // --http-cert and --http-key: both or neither; HTTPS when given
    QString keyFile;
    QString allowOrigin;    // --http-allow-origin: the Access-Control-Allow-Origin value, or empty
    QStringList hostNames;  // --http-host: names the Host header may give besides the built-in ones
    QStringList proxies;    // --http-proxy: each ADDR[,ADDR...], the reverse proxies in front
};

class PasswordFile {
public:
    // Reads the file; false with a one-line reason in *error when it cannot be read, when
    // group or others may read or write it, or when a line is not USER:HASH with a hash of a
    // kind listed above.
    bool load(const QString& path, QString* error);
    bool empty() const { return hashes_.empty(); }

    // Whether password is user's. A crypt(3) check costs tens of milliseconds by design, and
    // the page asks many times a second, so a password once found right is remembered (as a
    // keyed digest under a key made at start, never in the clear) and checked against that.
    // Thread-safe.
    bool check(const QByteArray& user, const QByteArray& password);
    // Whether check() would answer without a crypt(3) run.
    bool known(const QByteArray& user, const QByteArray& password);

private:
    QByteArray digest(const QByteArray& password) const;

    std::map<QByteArray, QByteArray> hashes_;  // user -> hash; fixed after load
    QByteArray key_;                           // of the digests
    std::mutex mutex_;
    std::map<QByteArray, QByteArray> proven_;  // user -> digest of the password found right
};

// The user and password of an "Authorization: Basic ..." value; false when it is not one.
bool parseBasicAuthorization(const char* header, QByteArray* user, QByteArray* password);

// A budget per client address: each address may spend `burst` at once and regains `perSecond`
// every second (a token bucket). IPv6 addresses count by their /64 network, which one host
// usually holds whole. Thread-safe; at most kMaxAddresses are remembered (those whose budget
// has refilled are forgotten first).
class AddressBudget {
public:
    using Clock = std::chrono::steady_clock;
    AddressBudget(double perSecond, double burst) : perSecond_(perSecond), burst_(burst) {}
    // Spends one unit of the address's budget; false (and nothing spent) when it is used up.
    bool spend(const std::string& address, Clock::time_point now = Clock::now());
    // Whether the address could spend one unit now; nothing is spent.
    bool available(const std::string& address, Clock::time_point now = Clock::now());
    // Seconds until the address may spend again (at least 1).
    int retryAfterSeconds(const std::string& address, Clock::time_point now = Clock::now());

    static constexpr size_t kMaxAddresses = 4096;

private:
    struct Bucket {
        double tokens;
        Clock::time_point updated;
    };
    double refill(Bucket& bucket, Clock::time_point now) const;
    void forgetFull(Clock::time_point now);

    const double perSecond_, burst_;
    std::mutex mutex_;
    std::map<std::string, Bucket> buckets_;
};

// The key an AddressBudget counts a client by, from its socket address.
std::string addressKey(const sockaddr* address);
// The key of the whole address: a connection's, counted for its address's share of the
// connections, and a reverse proxy's. An IPv4-mapped IPv6 address is its IPv4 address, as in
// addressKey; other IPv6 addresses count whole, not by their /64 network: sparing one proxy
// must not spare its neighbours.
std::string hostKey(const sockaddr* address);
// Adds the addresses of a --http-proxy value, ADDR[,ADDR...] (IPv4 or IPv6), to *keys as
// hostKey gives them; an empty text, or why not.
QString parseProxies(const QString& value, std::set<std::string>* keys);
// The address as text, for log lines.
std::string addressText(const sockaddr* address);

// Whether a Host header value names this server: an IPv4 or IPv6 literal (rebinding needs a
// name), localhost, the machine's host name, HOSTNAME.local, or one of the extra names; each
// with or without a port. Names are compared without case and without a final dot.
class HostCheck {
public:
    explicit HostCheck(const QStringList& extraNames = {});
    bool allows(const char* host) const;

private:
    QStringList names_;  // lower case
};

// Whether the --http-host value is a host name the check could ever match; an empty text, or
// why not.
QString hostNameProblem(const QString& name);
// Whether the --http-allow-origin value is "*" or an origin (scheme://host[:port]); an empty
// text, or why not.
QString originProblem(const QString& origin);

// Whether a request is let in, asked once its headers are in: its Host must name this server,
// its address must be within its budget of requests (a reverse proxy's has none), and with a
// password file it must carry a right password. An address has a budget of password checks
// too, and it is spent before a password is checked: beyond it, the address is refused
// whatever it sends, a password that is right (and known right from before) included, until
// the budget refills; so a refusal says nothing about a guess. Thread-safe once configured.
class HttpAdmission {
public:
    enum class Verdict {
        Admitted,
        WrongHost,        // 400
        TooManyRequests,  // 429, Retry-After
        LoginNeeded,      // 401: no credentials
        TooManyLogins,    // 429, Retry-After: the address's password checks are spent
        LoginRefused,     // 401, after a delay: a wrong user name or password
    };
    struct Decision {
        Verdict verdict = Verdict::Admitted;
        int retryAfterSeconds = 0;  // of the two 429s
    };

    HttpAdmission(double requestsPerSecond, double requestBurst, double loginsPerSecond,
                  double loginBurst);
    // Takes the password file, the extra host names and the reverse proxies of the options;
    // false, with a one-line reason in *error, when one of them is unusable.
    bool configure(const HttpAccessOptions& access, QString* error);
    bool needsLogin() const { return needsLogin_; }
    // The reverse proxies' addresses, as hostKey gives them; empty: none.
    const std::set<std::string>& proxies() const { return proxies_; }

    // host: the Host header; authorization: the Authorization header (either may be null).
    Decision admit(const char* host, const sockaddr* client, const char* authorization);

private:
    AddressBudget requests_;
    AddressBudget logins_;
    PasswordFile passwords_;
    bool needsLogin_ = false;
    std::unique_ptr<HostCheck> hosts_;
    std::set<std::string> proxies_;
};
