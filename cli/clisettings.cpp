// The settings folder of a velquist-cli run.
#include "cli/cli.h"
#include "settings/settingsdir.h"

namespace velquist {

QString cliSettingsDir(const CliEnv &env) {
    return settingsDir(env.parser.value(QStringLiteral("config-dir")));
}

}  // namespace velquist
