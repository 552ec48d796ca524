#include "texteditlogpane.h"

#include <QTextEdit>

namespace velquist {

void TextEditLogPane::append(const QString &line) {
    edit_->append(line);
}

}  // namespace velquist
