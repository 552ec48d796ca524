// Process-level set-up shared by main and the tests.
#pragma once

#include <QString>

class QApplication;
class QWidget;

namespace velquist {

// The window's start-up in three steps, shared by the program and the
// test-only self-test window so that both show the window an operator sees:
// before the application object exists (resources, the form's font
// resolution); once it exists and before the window (icon, font stand-ins);
// and the window itself (UTF-8 locale codec, title, shown).
void prepareProcess();
void prepareApplication(QApplication &app);
void showMainWindow(QWidget &window);

// "Velquist_V1.1.9 Released:2025-05-27".
QString windowTitleText();

// The form's boxes are fixed in pixels and were drawn for fonts rendered at
// 96 dpi; a display that reports more would push its captions out of their
// boxes. Call before the application object exists; an explicit QT_FONT_DPI
// from the environment is left alone.
void useFormFontResolution();

// The form asks for "新宋体" and "Agency FB", which Linux machines do not
// have. Where they are missing, they stand in for them fonts that draw every
// Chinese caption and keep each caption inside its box, and the widgets
// without a font of their own get one that fits as well.
// Call before the first widget is created.
void installFontSubstitutions();

// "Agency FB" is a condensed face; where it is missing, the widgets that ask
// for it get their stand-in semi-condensed, so "Addself" keeps to the width
// the form gives it. Family and point size stay as the form has them.
void condenseAgencyFbStandIn(QWidget *window);

}  // namespace velquist
