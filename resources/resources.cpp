#include "resources.h"

#include <QtGlobal>

// Q_INIT_RESOURCE declares a function at the current scope, so it must be
// called outside any namespace.
static void registerVelquistResources() {
    Q_INIT_RESOURCE(resources);
}

namespace velquist {

void initResources() {
    registerVelquistResources();
}

}  // namespace velquist
