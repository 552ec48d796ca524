// The engineer's password that unlocks a station's job in the window: kept
// only as a salted PBKDF2-HMAC-SHA256 hash ("pbkdf2-sha256$ROUNDS$SALT$HASH",
// hex), in the job file. There is no built-in password.
#pragma once

#include <QString>

namespace velquist {

QString hashEngineerPassword(const QString &password);
// False for a wrong password and for a stored text that is not such a hash.
bool checkEngineerPassword(const QString &password, const QString &stored);
// Whether `stored` has the form of a hash made by hashEngineerPassword.
bool isEngineerPasswordHash(const QString &stored);

}  // namespace velquist
