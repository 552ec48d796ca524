#include "appshell.h"

#include "resources/resources.h"

#include <QApplication>
#include <QFont>
#include <QFontDatabase>
#include <QIcon>
#include <QStringList>
#include "settings/qtthreads.h"

#include <QTextCodec>
#include <QWidget>

namespace velquist {

void prepareProcess() {
    prepareQtForThreads();
    initResources();
    useFormFontResolution();
}

void prepareApplication(QApplication &app) {
    app.setWindowIcon(QIcon(QStringLiteral(":/favicon.ico")));
    installFontSubstitutions();
}

void showMainWindow(QWidget &window) {
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));
    window.setWindowTitle(windowTitleText());
    window.show();
}

QString windowTitleText() {
    return QString::asprintf("Velquist_V%d.%d.%d Released:%d-%02d-%02d", 1, 1, 9, 2025, 5, 27);
}

void useFormFontResolution() {
    if (!qEnvironmentVariableIsSet("QT_FONT_DPI"))
        qputenv("QT_FONT_DPI", "96");
}

namespace {

const char kAgencyFb[] = "Agency FB";

}  // namespace

void installFontSubstitutions() {
    const QString song = QStringLiteral("新宋体");
    const QString condensed = QLatin1String(kAgencyFb);
    const QString hei = QStringLiteral("WenQuanYi Micro Hei");
    const QStringList cjk = {hei, QStringLiteral("Noto Sans CJK SC"),
                             QStringLiteral("Droid Sans Fallback")};
    const QFontDatabase fonts;
    if (!fonts.hasFamily(song))
        QFont::insertSubstitutions(song, cjk);
    if (!fonts.hasFamily(condensed))
        QFont::insertSubstitutions(condensed, cjk);
    if (fonts.hasFamily(song) || !fonts.hasFamily(hei))
        return;
    // The widgets without a font of their own: the page 1 and page 4 labels
    // are narrow for the usual Linux sans at 9 points; this one fits them.
    QApplication::setFont(QFont(hei, 9));
    // At 9 points the five English tab titles need a few pixels more than
    // the tab widget is wide, and the bar would scroll.
    QApplication::setFont(QFont(hei, 8), "QTabBar");
}

void condenseAgencyFbStandIn(QWidget *window) {
    const QString family = QLatin1String(kAgencyFb);
    if (QFontDatabase().hasFamily(family))
        return;
    for (QWidget *w : window->findChildren<QWidget *>()) {
        if (!w->testAttribute(Qt::WA_SetFont) || w->font().family() != family)
            continue;
        QFont font = w->font();
        font.setStretch(QFont::SemiCondensed);
        w->setFont(font);
    }
}

}  // namespace velquist
