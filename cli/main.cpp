// norv-share-cli: everything lives in norv_cli; see cli/README.md.
#include "cli/cli.h"

#include <QCoreApplication>

int main(int argc, char** argv) {
    // Has to exist before run starts its event loop, and arguments() below reads the command line
    // from it.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("norv-share-cli"));
    QCoreApplication::setApplicationVersion(QStringLiteral(NORV_VERSION));
    return norv::cli::run(QCoreApplication::arguments());
}
