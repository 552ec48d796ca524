// Process-level set-up shared by main and the tests.
#pragma once

#include <QString>

namespace velquist {

// "Velquist_V1.1.9 Released:2025-05-27".
QString windowTitleText();

// The form asks for "新宋体" and "Agency FB", which Linux machines do not
// have; without a CJK substitute the Chinese captions show as empty boxes.
// Call before the first widget is created.
void installFontSubstitutions();

}  // namespace velquist
