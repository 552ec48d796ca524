#include "cli/cli.h"

namespace velquist {

QList<CliCommand> snCommands() { return {}; }

}  // namespace velquist
