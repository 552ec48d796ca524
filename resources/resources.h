// The compiled-in pictures and qt.conf live in a static library; a static
// library's resources register only when someone asks, so call this before
// the first ":/..." path is used (main and every test that shows the window).
#pragma once

namespace velquist {

void initResources();

}  // namespace velquist
