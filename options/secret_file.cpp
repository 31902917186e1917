#include "options/secret_file.h"

#include <QByteArray>
#include <QFile>
#include <QtGlobal>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Far more than any password file; a larger file is the wrong file.
constexpr off_t kLargestSecretFile = 64 * 1024;

}  // namespace

bool readSecretFile(const QString& option, const QString& path, QByteArray* contents,
                    QString* error)
{
    const QString name = QStringLiteral("%1 %2").arg(option, path);
    // The checks look at the file that was opened, not at whatever the path names later.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        *error = QStringLiteral("cannot read %1: %2")
                     .arg(name, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        *error = QStringLiteral("%1 is not a regular file").arg(name);
        return false;
    }
    if (info.st_mode & (S_IRWXG | S_IRWXO)) {
        *error = QStringLiteral("%1 may be read or changed by others (mode %2); make it the "
                                "owner's alone: chmod 600 %3")
                     .arg(name)
                     .arg(info.st_mode & 07777, 4, 8, QLatin1Char('0'))
                     .arg(path);
        return false;
    }
    if (info.st_size > kLargestSecretFile) {
        *error = QStringLiteral("%1 is larger than %2 KiB; it is not a password file")
                     .arg(name)
                     .arg(kLargestSecretFile / 1024);
        return false;
    }
    QByteArray bytes(static_cast<int>(info.st_size), Qt::Uninitialized);
    qint64 done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + done, static_cast<size_t>(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *error = QStringLiteral("cannot read %1: %2")
                         .arg(name, QString::fromLocal8Bit(std::strerror(errno)));
            return false;
        }
        if (n == 0)
            break;
        done += n;
    }
    bytes.truncate(static_cast<int>(done));
    *contents = bytes;
    return true;
}

QString readUserPasswordFile(const QString& option, const QString& path, QByteArray* user,
                             QByteArray* password)
{
    QByteArray contents;
    QString error;
    if (!readSecretFile(option, path, &contents, &error))
        return error;
    QByteArray line = contents.left(contents.indexOf('\n'));
    if (line.endsWith('\r'))
        line.chop(1);
    const int colon = line.indexOf(':');
    if (colon <= 0)
        return QStringLiteral("%1 %2 must begin with a line USER:PASSWORD").arg(option, path);
    *user = line.left(colon);
    *password = line.mid(colon + 1);
    return QString();
}

QString secretPath(const QString& option, const QString& value, QString* path)
{
    *path = value;
    const QByteArray credentials = qgetenv("CREDENTIALS_DIRECTORY");
    if (credentials.isEmpty() || value.isEmpty() || value.contains(QLatin1Char('/')) ||
        value == QLatin1String(".") || value == QLatin1String(".."))
        return QString();
    *path = QFile::decodeName(credentials) + QLatin1Char('/') + value;
    QByteArray start;
    QString error;
    struct stat info;
    if (::stat(QFile::encodeName(*path).constData(), &info) != 0)
        return QStringLiteral("%1 %2: the service was given no credential of that name (its "
                              "unit's LoadCredential= lines name those it has)")
            .arg(option, value);
    // A blank line is the unit's stand-in for a file it could not load (SetCredential=).
    if (info.st_size <= 1 && readSecretFile(option, *path, &start, &error) &&
        start.trimmed().isEmpty())
        return QStringLiteral("%1 %2: the service's unit found no file for this credential: "
                              "its LoadCredential=%2:... line names where it looks")
            .arg(option, value);
    return QString();
}
