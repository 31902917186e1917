/*
 * Turns access options into tables that are then consulted for each request, answering with a
 * verdict. HttpAdmission::configure runs first and fills the password hashes, host names and proxy
 * keys without taking a lock, so it has to finish before requests are admitted. After that, admit
 * passes a request through HostCheck, the request budget, the header parser, the login budget and
 * PasswordFile, and stops at the first one that settles the matter. What changes while serving is
 * the token buckets and the remembered password digests, each guarded by a mutex in its own
 * object. Socket addresses reach the budgets and the proxy set as raw byte strings made by
 * addressKey and hostKey.
 */
#include "services/viewer/http_access.h"

#include <QFile>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator>
#include <QUrl>

#include <arpa/inet.h>
#include <crypt.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>

namespace {

// The hash kinds a password file may hold: what the usual tools write, all slow by design.
const char* const kHashPrefixes[] = {"$6$", "$y$", "$2y$", "$2b$"};

// A password file is a few lines; anything far longer is not one.
const qint64 kMaxPasswordFileBytes = 1 << 20;

bool sameBytes(const QByteArray& a, const QByteArray& b)
{
    if (a.size() != b.size())
        return false;
    // Each pair of bytes is XORed and the result ORed in, so one differing bit anywhere stays set:
    // 0x61 against 0x63 leaves 0x02, and later equal bytes cannot clear it.
    unsigned char differ = 0;  // no early exit: the time says nothing about where they differ
    for (int i = 0; i < a.size(); ++i)
        differ |= static_cast<unsigned char>(a[i] ^ b[i]);
    return differ == 0;
}

// Whether hash is a whole hash, not only the settings that begin one (those pass
// crypt_checksalt too, but no password matches them): hashing anything with it gives a text
// as long.
bool completeHash(const QByteArray& hash)
{
    const auto data = std::make_unique<crypt_data>();
    // A whole hash serves as its own setting, so the result has its length. A bare "$6$saltsalt"
    // of 11 characters comes back with '$' and 86 more, 98 in all, and is turned down.
    const char* made = crypt_rn("", hash.constData(), data.get(), int(sizeof(crypt_data)));
    return made && made[0] != '*' && std::strlen(made) == size_t(hash.size());
}

}  // namespace

bool PasswordFile::load(const QString& path, QString* error)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat info {};
    if (::stat(name.constData(), &info) != 0) {
        *error = QStringLiteral("--http-auth: cannot read %1: %2")
                     .arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    // Checked before the open below, which on a FIFO could block until a writer appears.
    if (!S_ISREG(info.st_mode)) {
        *error = QStringLiteral("--http-auth: %1 is not a file").arg(path);
        return false;
    }
    // Any one of the four bits is enough to refuse: 0600 passes, while 0640 fails on the group's
    // read bit and is shown in the message as 0640.
    if (info.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) {
        *error = QStringLiteral("--http-auth: %1 may be read or changed by others (mode %2); "
                                "allow its owner only: chmod 600 %1")
                     .arg(path)
                     .arg(info.st_mode & 0777, 4, 8, QLatin1Char('0'));
        return false;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("--http-auth: cannot read %1: %2").arg(path, file.errorString());
        return false;
    }
    // Asking for one byte beyond the limit tells a file of exactly the limit, which passes, from a
    // longer one, without reading the rest of it.
    const QByteArray text = file.read(kMaxPasswordFileBytes + 1);
    if (text.size() > kMaxPasswordFileBytes) {
        *error = QStringLiteral("--http-auth: %1 is too long for a password file").arg(path);
        return false;
    }

    // From here on the table is rebuilt line by line, so a false return further down leaves it
    // holding the lines taken so far. A caller has to treat false as "not loaded".
    hashes_.clear();
    int number = 0;
    for (QByteArray line : text.split('\n')) {
        ++number;
        // Trimming also drops the '\r' of files with CRLF line ends, which would otherwise become
        // part of the hash.
        line = line.trimmed();
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        const int colon = line.indexOf(':');
        const QByteArray user = line.left(colon);
        const QByteArray hash = line.mid(colon + 1);
        bool knownKind = false;
        for (const char* prefix : kHashPrefixes)
            knownKind = knownKind || hash.startsWith(prefix);
        const QString where = QStringLiteral("--http-auth: %1 line %2: ").arg(path).arg(number);
        // No colon gives -1 and an empty user gives 0, so both are refused here, before user and
        // hash are used. A second colon is refused as well, so a line with further fields after
        // the hash does not pass.
        if (colon <= 0 || hash.contains(':')) {
            *error = where + QStringLiteral("not USER:HASH");
            return false;
        }
        if (!knownKind || crypt_checksalt(hash.constData()) != CRYPT_SALT_OK ||
            !completeHash(hash)) {
            *error = where + QStringLiteral("not a hash of openssl passwd -6, mkpasswd or "
                                            "htpasswd -B ($6$, $y$ or $2y$)");
            return false;
        }
        // emplace keeps the first entry and reports the second, so a repeated user stops the load
        // instead of one hash silently winning.
        if (!hashes_.emplace(user, hash).second) {
            *error = where + QStringLiteral("user %1 is there twice").arg(QString::fromUtf8(user));
            return false;
        }
    }
    if (hashes_.empty()) {
        *error = QStringLiteral("--http-auth: %1 names no user").arg(path);
        return false;
    }
    // The size is set before filling because the generator writes straight into the buffer: 32
    // bytes are 8 words of 4. The size should stay a multiple of 4, or the division would leave
    // the last bytes unfilled. A new key also makes digests remembered under an earlier one stop
    // matching.
    key_.resize(32);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(key_.data()),
                                          key_.size() / int(sizeof(quint32)));
    return true;
}

QByteArray PasswordFile::digest(const QByteArray& password) const
{
    return QMessageAuthenticationCode::hash(password, key_, QCryptographicHash::Sha256);
}

bool PasswordFile::known(const QByteArray& user, const QByteArray& password)
{
    // Computed before the lock is taken, so threads wait for each other during the map lookup and
    // comparison but not during the hashing. key_ needs no lock as long as load is not running.
    const QByteArray mine = digest(password);
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = proven_.find(user);
    return found != proven_.end() && sameBytes(found->second, mine);
}

bool PasswordFile::check(const QByteArray& user, const QByteArray& password)
{
    const auto hash = hashes_.find(user);
    // crypt_rn reads a C string and would stop at a NUL byte, so "abc", NUL, "x" would be checked
    // as "abc". Base64 can carry such a byte, hence the refusal.
    if (hash == hashes_.end() || password.contains('\0'))
        return false;
    if (known(user, password))
        return true;
    // crypt_rn's work area is some 32 KiB: on the heap, not on a serving thread's stack.
    const auto data = std::make_unique<crypt_data>();
    // The mutex is not held during this slow run, so other requests can still be answered by
    // known. Two threads may hash the same new password at once; both then store the same digest.
    const char* result = crypt_rn(password.constData(), hash->second.constData(), data.get(),
                                  int(sizeof(crypt_data)));
    if (!result || !sameBytes(QByteArray(result), hash->second))
        return false;
    std::lock_guard<std::mutex> lock(mutex_);
    // Reached after a match with the stored hash, so wrong passwords never enter the map. It holds
    // one digest per user and cannot outgrow the password file.
    proven_[user] = digest(password);
    return true;
}

// The outputs are written on success alone; on false they keep what the caller had in them.
bool parseBasicAuthorization(const char* header, QByteArray* user, QByteArray* password)
{
    if (!header)
        return false;
    const QByteArray value = QByteArray(header).trimmed();
    // The scheme is compared without case, and its space is part of the six characters, so "BASIC
    // x" passes and "Basicx" does not.
    if (value.left(6).toLower() != "basic ")
        return false;
    const auto decoded = QByteArray::fromBase64Encoding(value.mid(6).trimmed(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    // The first colon separates the two, so a password may contain more: "cam:a:b" gives user
    // "cam" and password "a:b". A decoding failure is folded into the same -1 as a missing colon.
    const int colon = decoded ? decoded.decoded.indexOf(':') : -1;
    if (colon < 0)
        return false;
    *user = decoded.decoded.left(colon);
    *password = decoded.decoded.mid(colon + 1);
    return true;
}

// Brings a bucket up to date in place; callers hold mutex_. With a burst of 5 and 2 per second, a
// bucket at 1 token is at min(5, 1 + 3) = 4 after 1.5 seconds. Moving the timestamp along with the
// tokens keeps the same time from being credited twice.
double AddressBudget::refill(Bucket& bucket, Clock::time_point now) const
{
    const double seconds = std::chrono::duration<double>(now - bucket.updated).count();
    bucket.tokens = std::min(burst_, bucket.tokens + seconds * perSecond_);
    bucket.updated = now;
    return bucket.tokens;
}

// Dropping a full bucket loses nothing, because an unknown address starts with the full burst
// anyway. The walk covers the whole map under the lock, which is why spend calls it just when the
// map has reached its limit.
void AddressBudget::forgetFull(Clock::time_point now)
{
    for (auto at = buckets_.begin(); at != buckets_.end();)
        at = refill(at->second, now) >= burst_ ? buckets_.erase(at) : std::next(at);
}

bool AddressBudget::spend(const std::string& address, Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto at = buckets_.find(address);
    if (at == buckets_.end()) {
        if (buckets_.size() >= kMaxAddresses)
            forgetFull(now);
        // Still full: more addresses are busy at once than can be told apart; the newcomer is
        // let through rather than everyone being refused.
        if (buckets_.size() >= kMaxAddresses)
            return true;
        // A new bucket starts full and dated now, so the refill below adds nothing and the first
        // request is paid from the burst.
        at = buckets_.emplace(address, Bucket{burst_, now}).first;
    }
    // Tokens are fractional, and a refusal still stores the refilled amount: at 0.75 the address
    // is refused but keeps the 0.75 towards its next try.
    if (refill(at->second, now) < 1)
        return false;
    at->second.tokens -= 1;
    return true;
}

bool AddressBudget::available(const std::string& address, Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto at = buckets_.find(address);
    // An unknown address counts as having its full burst, and no bucket is created for it, so
    // asking does not use up places in the map.
    return at == buckets_.end() || refill(at->second, now) >= 1;
}

int AddressBudget::retryAfterSeconds(const std::string& address, Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto at = buckets_.find(address);
    if (at == buckets_.end() || perSecond_ <= 0)
        return 1;
    // The wait is rounded up so that a client returning on time finds a whole token: with 0.25
    // tokens and 0.5 per second, 0.75 / 0.5 = 1.5 becomes 2. With a token already there the value
    // is zero or negative, and the result is 1.
    const double missing = 1 - refill(at->second, now);
    return std::max(1, int(std::ceil(missing / perSecond_)));
}

std::string addressKey(const sockaddr* address)
{
    if (!address)
        return std::string();
    if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        // The length is given explicitly because the key is raw bytes and may contain zeros. Keys
        // of IPv4 (4 bytes), an IPv6 network (8) and a whole IPv6 address (16) differ in length
        // and so cannot collide.
        return std::string(reinterpret_cast<const char*>(&v4->sin_addr), 4);
    }
    if (address->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        const char* bytes = reinterpret_cast<const char*>(&v6->sin6_addr);
        if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr))
            return std::string(bytes + 12, 4);
        // 2001:db8:1:2::5 and 2001:db8:1:2::9 agree in these eight bytes and so draw on one
        // budget.
        return std::string(bytes, 8);
    }
    return std::string();
}

std::string hostKey(const sockaddr* address)
{
    if (address && address->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        if (!IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr))
            return std::string(reinterpret_cast<const char*>(&v6->sin6_addr), 16);
    }
    return addressKey(address);
}

QString parseProxies(const QString& value, std::set<std::string>* keys)
{
    for (const QString& part : value.split(QLatin1Char(','))) {
        const QByteArray text = part.trimmed().toLatin1();
        sockaddr_in v4{};
        sockaddr_in6 v6{};
        // hostKey chooses by family, so both have to be set before the structures are handed to
        // it.
        v4.sin_family = AF_INET;
        v6.sin6_family = AF_INET6;
        if (inet_pton(AF_INET, text.constData(), &v4.sin_addr) == 1)
            keys->insert(hostKey(reinterpret_cast<const sockaddr*>(&v4)));
        else if (inet_pton(AF_INET6, text.constData(), &v6.sin6_addr) == 1)
            keys->insert(hostKey(reinterpret_cast<const sockaddr*>(&v6)));
        else
            return QStringLiteral("--http-proxy takes IPv4 or IPv6 addresses separated by "
                                  "commas, not '%1'")
                .arg(value);
    }
    return QString();
}

std::string addressText(const sockaddr* address)
{
    // The "?" remains for a null address or another family.
    char text[INET6_ADDRSTRLEN] = "?";
    if (address && address->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text,
                  sizeof text);
    else if (address && address->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text,
                  sizeof text);
    return text;
}

namespace {

// Applied both to the stored names and to the name in a header, so that a plain comparison
// suffices in HostCheck::allows.
QString normalName(QString name)
{
    name = name.toLower();
    if (name.endsWith(QLatin1Char('.')))
        name.chop(1);
    return name;
}

bool isAddressLiteral(const QByteArray& host)
{
    // Sized for the longer, IPv6 form; the parsed bytes are thrown away, as only the success of
    // parsing counts.
    unsigned char bytes[sizeof(in6_addr)];
    if (host.startsWith('[') && host.endsWith(']'))
        return inet_pton(AF_INET6, host.mid(1, host.size() - 2).constData(), bytes) == 1;
    // inet_pton takes dotted decimal only, as browsers write an address they were given in
    // any form.
    return inet_pton(AF_INET, host.constData(), bytes) == 1;
}

}  // namespace

HostCheck::HostCheck(const QStringList& extraNames)
{
    names_ << QStringLiteral("localhost");
    // The zeroed buffer and the size less one keep the text terminated even when a long name is
    // cut.
    char own[256] = {};
    if (gethostname(own, sizeof own - 1) == 0 && own[0]) {
        const QString name = normalName(QString::fromLocal8Bit(own));
        names_ << name << name + QStringLiteral(".local");
    }
    for (const QString& name : extraNames)
        names_ << normalName(name);
}

bool HostCheck::allows(const char* header) const
{
    if (!header)
        return false;
    QByteArray host(header);
    // The port, if any, comes after the last colon that is not inside an IPv6 literal.
    const int colon = host.lastIndexOf(':');
    // In "[::1]:8080" the bracket at 4 comes before the last colon at 5, so a port follows. In
    // "[::1]" the last colon is at 2, inside the brackets, and nothing is cut off.
    if (colon >= 0 && host.indexOf(']') < colon) {
        const QByteArray port = host.mid(colon + 1);
        bool ok = true;  // "name:" has an empty port, which means the default one
        const uint number = port.isEmpty() ? 0 : port.toUInt(&ok);
        if (!ok || number > 65535)
            return false;
        host.truncate(colon);
    }
    if (host.isEmpty())
        return false;
    if (isAddressLiteral(host))
        return true;
    // "LOCALHOST.:8080" arrives here as "LOCALHOST." and matches as "localhost".
    return names_.contains(normalName(QString::fromLatin1(host)));
}

QString hostNameProblem(const QString& name)
{
    static const QString allowed = QStringLiteral("abcdefghijklmnopqrstuvwxyz0123456789-.");
    const QString lower = name.toLower();
    // A colon is not among the allowed characters, so "cam:8080" is refused: allows strips the
    // port before comparing, and such an entry could never match. A final dot is accepted, since
    // normalName removes it.
    if (lower.isEmpty() || lower.startsWith(QLatin1Char('.')) ||
        std::any_of(lower.begin(), lower.end(), [](QChar c) { return !allowed.contains(c); }))
        return QStringLiteral("--http-host takes a host name (letters, digits, '-' and '.'), "
                              "not '%1'")
            .arg(name);
    return QString();
}

QString originProblem(const QString& origin)
{
    if (origin == QLatin1String("*"))
        return QString();
    const QUrl url(origin, QUrl::StrictMode);
    const bool isOrigin =
        url.isValid() && !url.host().isEmpty() &&
        (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https")) &&
        url.path().isEmpty() && !url.hasQuery() && !url.hasFragment() && url.userInfo().isEmpty();
    if (!isOrigin)
        return QStringLiteral("--http-allow-origin takes * or an origin such as "
                              "https://example.org:8443 (scheme, host, port; no path), not '%1'")
            .arg(origin);
    return QString();
}

HttpAdmission::HttpAdmission(double requestsPerSecond, double requestBurst, double loginsPerSecond,
                             double loginBurst)
    : requests_(requestsPerSecond, requestBurst), logins_(loginsPerSecond, loginBurst),
      hosts_(std::make_unique<HostCheck>())
{}

bool HttpAdmission::configure(const HttpAccessOptions& access, QString* error)
{
    // Set before the load, so after a failed load the object still demands a login instead of
    // admitting without one.
    needsLogin_ = !access.passwordFile.isEmpty();
    if (needsLogin_ && !passwords_.load(access.passwordFile, error))
        return false;
    hosts_ = std::make_unique<HostCheck>(access.hostNames);
    proxies_.clear();
    for (const QString& value : access.proxies) {
        const QString problem = parseProxies(value, &proxies_);
        if (!problem.isEmpty()) {
            *error = problem;
            return false;
        }
    }
    return true;
}

HttpAdmission::Decision HttpAdmission::admit(const char* host, const sockaddr* client,
                                             const char* authorization)
{
    // Comes before the budget, so a request with a wrong Host costs its address nothing.
    if (!hosts_->allows(host))
        return {Verdict::WrongHost};
    const std::string address = addressKey(client);
    // A reverse proxy asks for all the viewers behind it; its wrong logins still count below.
    const bool proxy = !proxies_.empty() && proxies_.count(hostKey(client));
    if (!proxy && !requests_.spend(address))
        return {Verdict::TooManyRequests, requests_.retryAfterSeconds(address)};
    if (!needsLogin_)
        return {Verdict::Admitted};
    QByteArray user, password;
    if (!parseBasicAuthorization(authorization, &user, &password))
        return {Verdict::LoginNeeded};
    // Asked before anything is known of the password: an address beyond its checks learns
    // nothing from the answer.
    if (!logins_.available(address))
        return {Verdict::TooManyLogins, logins_.retryAfterSeconds(address)};
    // A password proven before costs no check (the page asks many times a second); any other
    // spends one, and the budget has one left.
    if (passwords_.known(user, password))
        return {Verdict::Admitted};
    if (!logins_.spend(address))  // spent meanwhile by another request from the address
        return {Verdict::TooManyLogins, logins_.retryAfterSeconds(address)};
    // The unit spent above is not given back on success, so a user's first right login costs one
    // too; later ones with the same password are admitted by known.
    return {passwords_.check(user, password) ? Verdict::Admitted : Verdict::LoginRefused};
}
