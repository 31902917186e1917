#pragma once
// Files that hold a secret (a password) the program is given at launch instead of on its
// command line, where every user of the board could read it in the process list.

#include <QByteArray>
#include <QString>

// Reads the whole file at path into *contents. False, with a one-line reason naming the
// option, when it cannot be read, is not a regular file, is larger than 64 KiB, or when its
// group or others may read or write it: a secret that others can read is no longer one, so
// it is refused rather than used (chmod 600 mends it).
bool readSecretFile(const QString& option, const QString& path, QByteArray* contents,
                    QString* error);

// Reads a password file whose first line is USER:PASSWORD (the password may hold ':') into
// *user and *password. The result is what is wrong (see readSecretFile), or empty.
QString readUserPasswordFile(const QString& option, const QString& path, QByteArray* user,
                             QByteArray* password);

// The file an option names for a secret, into *path. Under a systemd unit that hands the
// program its secrets as credentials (LoadCredential=, with $CREDENTIALS_DIRECTORY set), a
// bare name (no '/') is the credential of that name: --http-auth users reads
// $CREDENTIALS_DIRECTORY/users. Any other value is a path as given. The result is what is
// wrong, or empty: no credential of that name, or a blank one, which is what the unit gives
// when the file it loads the credential from was not there.
QString secretPath(const QString& option, const QString& value, QString* path);
