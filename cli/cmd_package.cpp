#include "cli/cli.h"

namespace velquist {

QList<CliCommand> packageCommands() { return {}; }

}  // namespace velquist
