#include "appshell.h"

#include <QFont>
#include <QStringList>

namespace velquist {

QString windowTitleText() {
    return QString::asprintf("Velquist_V%d.%d.%d Released:%d-%02d-%02d", 1, 1, 9, 2025, 5, 27);
}

void installFontSubstitutions() {
    const QStringList cjk = {QStringLiteral("WenQuanYi Micro Hei"),
                             QStringLiteral("Noto Sans CJK SC"),
                             QStringLiteral("Droid Sans Fallback")};
    QFont::insertSubstitutions(QStringLiteral("新宋体"), cjk);
    QFont::insertSubstitutions(QStringLiteral("Agency FB"), cjk);
}

}  // namespace velquist
