/*
 * Turns a password into a text of four fields split by '$' (scheme, rounds, salt, hash) and checks
 * a password against such a text. A check first tests the form, then repeats the derivation with
 * the salt and round count read from the text itself, so a text made with another round count
 * still verifies. No state is kept between calls.
 */
#include "production/engineerpassword.h"

#include <QCryptographicHash>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator>
#include <QStringList>

namespace velquist {

namespace {

constexpr int kRounds = 100000;
constexpr int kBytes = 32;

QByteArray pbkdf2(const QByteArray &password, const QByteArray &salt, int rounds) {
    // One block is enough: the key is as long as the hash.
    QMessageAuthenticationCode mac(QCryptographicHash::Sha256, password);
    // PBKDF2 appends the block number, as four big-endian bytes, to the salt of the first round;
    // this is block 1.
    mac.addData(salt + QByteArray::fromHex("00000001"));
    QByteArray u = mac.result();
    QByteArray out = u;
    for (int i = 1; i < rounds; ++i) {
        mac.reset();
        mac.addData(u);
        u = mac.result();
        for (int b = 0; b < out.size(); ++b)
            out[b] = char(out[b] ^ u[b]);
    }
    return out;
}

// Compares in time that does not depend on where they differ.
bool sameBytes(const QByteArray &a, const QByteArray &b) {
    if (a.size() != b.size())
        return false;
    char diff = 0;
    for (int i = 0; i < a.size(); ++i)
        diff = char(diff | (a[i] ^ b[i]));
    return diff == 0;
}

}  // namespace

QString hashEngineerPassword(const QString &password) {
    QByteArray salt(16, Qt::Uninitialized);
    for (int i = 0; i < salt.size(); ++i)
        salt[i] = char(QRandomGenerator::system()->bounded(256));
    return QStringLiteral("pbkdf2-sha256$%1$%2$%3")
        .arg(kRounds)
        .arg(QString::fromLatin1(salt.toHex()),
             QString::fromLatin1(pbkdf2(password.toUtf8(), salt, kRounds).toHex()));
}

bool isEngineerPasswordHash(const QString &stored) {
    const QStringList parts = stored.split(QLatin1Char('$'));
    bool ok = false;
    // The stored text decides how long a check runs, so its round count is held to 1 to 10000000.
    // The last field must decode to 32 bytes, the length pbkdf2 returns.
    return parts.size() == 4 && parts[0] == QLatin1String("pbkdf2-sha256") &&
           parts[1].toInt(&ok) > 0 && ok && parts[1].toInt() <= 10000000 && !parts[2].isEmpty() &&
           QByteArray::fromHex(parts[3].toLatin1()).size() == kBytes;
}

bool checkEngineerPassword(const QString &password, const QString &stored) {
    if (!isEngineerPasswordHash(stored))
        return false;
    const QStringList parts = stored.split(QLatin1Char('$'));
    return sameBytes(
        pbkdf2(password.toUtf8(), QByteArray::fromHex(parts[2].toLatin1()), parts[1].toInt()),
        QByteArray::fromHex(parts[3].toLatin1()));
}

}  // namespace velquist
