#pragma once
// norv-share-cli: the headless front end. Publishes shares, lists local records, claims anonymous
// shares and keeps the sign-in, on the same data folder as the desktop app.
#include <QStringList>

namespace norv::cli {

// Exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1; // a refused or failed operation
inline constexpr int kExitUsage = 2;  // bad usage

// Runs one command line (arguments()[0] is the program) and returns the exit status. Needs a
// QCoreApplication; runs its own event loop while the command works.
int run(const QStringList& arguments);

} // namespace norv::cli
