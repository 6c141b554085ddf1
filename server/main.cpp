// norv-share-server: runs the stand-in share service, or prints tokens for scripts (`token`).
#include "server/plans.h"
#include "server/share_server.h"
#include "server/validation.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <pthread.h>
#include <string>
#include <vector>

namespace {

using namespace norv::server;

// The stream is the caller's choice: --help prints to stdout and exits with 0, a wrong command
// line prints to stderr and exits with 2.
void usage(std::FILE* out) {
    std::fputs(
        "usage: norv-share-server [--listen HOST:PORT] [--data DIR] [--admin-email EMAIL]...\n"
        "                         [--admin-password-file FILE] [--public-origin URL] [--allow-remote]\n"
        "                         [--quiet] [--mem-listen HOST:PORT | --no-mem] [--mem-admin-key-file FILE]\n"
        "                         [--mem-upstream URL]\n"
        "       norv-share-server token --data DIR --email EMAIL [--admin] [--plan hobby|pro]\n",
        out);
}

// A variable that is set but empty counts as unset. With XDG_DATA_HOME=/d the result is
// /d/norv-share-server; with neither variable usable it is a path relative to the working
// directory.
std::string defaultDataDir() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg)
        return std::string(xdg) + "/norv-share-server";
    if (const char* home = std::getenv("HOME"); home && *home)
        return std::string(home) + "/.local/share/norv-share-server";
    return "norv-share-data";
}

bool parseListen(const std::string& value, std::string& host, int& port) {
    // The last colon separates the port, because an IPv6 host has colons of its own: [::1]:8080
    // splits into [::1] and 8080, and the brackets are then removed to give ::1. A value that
    // begins with its only colon has no host and is refused.
    const auto colon = value.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    host = value.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    char* end = nullptr;
    const long p = std::strtol(value.c_str() + colon + 1, &end, 10);
    // Anything left after the digits, as in 80x, is refused, and the range is tested on the long
    // before it is narrowed to int. Port 0 is allowed and asks for a free port.
    if (!end || *end != '\0' || p < 0 || p > 65535) return false;
    port = static_cast<int>(p);
    return true;
}

// Works on the data directory directly, without starting a server. Options begin at argv[2], after
// the word "token".
int tokenCommand(int argc, char** argv) {
    std::string data, email, plan;
    bool admin = false;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option that needs a value but comes last matches none of the branches below and ends
        // in the usage text.
        const bool hasValue = i + 1 < argc;
        if (arg == "--data" && hasValue)
            data = argv[++i];
        else if (arg == "--email" && hasValue)
            email = argv[++i];
        else if (arg == "--plan" && hasValue)
            plan = argv[++i];
        else if (arg == "--admin")
            admin = true;
        else {
            usage(stderr);
            return 2;
        }
    }
    const auto normalized = normalizeEmail(email);
    if (data.empty() || !normalized) {
        std::fputs("norv-share-server token: --data and a valid --email are required\n", stderr);
        return 2;
    }
    if (!plan.empty() && !findPlan(plan)) {
        std::fputs("norv-share-server token: --plan is hobby or pro\n", stderr);
        return 2;
    }
    ShareService service(ServiceOptions{data, {}, {}, {}});
    // Without --plan the store receives nullopt rather than a default, so it can tell "not stated"
    // from a chosen plan. The administrator flag goes both to the account and to the tokens.
    const Account account = service.store().ensureAccount(
        *normalized, plan.empty() ? std::nullopt : std::optional<std::string>(plan), admin,
        service.nowSeconds());
    const TokenPair tokens = service.issueTokens(account, admin);
    // Scripts depend on this order: the access token on the first line, the refresh token on the
    // second, and nothing else on stdout. Messages go to stderr.
    std::printf("%s\n%s\n", tokens.accessToken.c_str(), tokens.refreshToken.c_str());
    return 0;
}

// Reads the options, starts the server and then waits in the main thread until a stop signal
// arrives. For an option that sets a single value, the last one given wins; --admin-email adds up.
int serveCommand(int argc, char** argv) {
    ServerOptions options;
    options.service.dataDir = defaultDataDir();
    options.accessLog = true;
    options.mem.enabled = true;
    bool memListenGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--listen" && hasValue) {
            if (!parseListen(argv[++i], options.host, options.port)) {
                std::fputs("norv-share-server: --listen takes HOST:PORT\n", stderr);
                return 2;
            }
        } else if (arg == "--data" && hasValue) {
            options.service.dataDir = argv[++i];
        } else if (arg == "--admin-email" && hasValue) {
            options.service.adminEmails.push_back(argv[++i]);
        } else if (arg == "--public-origin" && hasValue) {
            options.publicOrigin = argv[++i];
            // Trailing slashes go, however many, so that a path starting with "/" can be appended
            // without doubling it.
            while (!options.publicOrigin.empty() && options.publicOrigin.back() == '/')
                options.publicOrigin.pop_back();
        } else if (arg == "--mem-listen" && hasValue) {
            if (!parseListen(argv[++i], options.mem.host, options.mem.port)) {
                std::fputs("norv-share-server: --mem-listen takes HOST:PORT\n", stderr);
                return 2;
            }
            memListenGiven = true;
        } else if (arg == "--no-mem") {
            options.mem.enabled = false;
        } else if (arg == "--mem-admin-key-file" && hasValue) {
            options.mem.adminKeyFile = argv[++i];
        } else if (arg == "--mem-upstream" && hasValue) {
            options.mem.upstream = argv[++i];
        } else if (arg == "--admin-password-file" && hasValue) {
            std::ifstream file(argv[++i]);
            // Only the first line is used, without its line end; a line that lacks one is read all
            // the same. A missing or empty file fails the read and leaves the password empty,
            // which stops the start.
            std::getline(file, options.service.adminPassword);
            if (!file && options.service.adminPassword.empty()) {
                std::fputs("norv-share-server: --admin-password-file: cannot read the file\n", stderr);
                return 2;
            }
        } else if (arg == "--allow-remote") {
            options.allowRemote = true;
        } else if (arg == "--quiet") {
            options.accessLog = false;
        } else if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        } else {
            usage(stderr);
            return 2;
        }
    }

    // A share listener on a free port takes its memory listener on a free port too (tests, parallel runs).
    if (!memListenGiven && options.port == 0) options.mem.port = 0;

    // The signals are taken by sigwait below; every thread started from here on inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Must come before the server starts its threads: in a thread where SIGTERM is not blocked,
    // its default action would end the process without reaching server.stop(). sigwait also
    // expects its signals to be blocked.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // Writing to a connection the peer has closed would otherwise kill the process; now the write
    // fails with an error instead.
    std::signal(SIGPIPE, SIG_IGN);

    ShareServer server(options);
    server.start();
    std::printf("API base: %s\nShare pages: %s\nConsole: %s/console/docs\n", server.apiBase().c_str(),
                server.origin().c_str(), server.origin().c_str());
    if (server.memPort() > 0) std::printf("Memory API base: %s\n", server.memApiBase().c_str());
    std::printf("Data: %s\n", options.service.dataDir.c_str());
    // Into a pipe or file, stdout is buffered in full, and the process now waits in sigwait.
    // Without the flush a script reading the addresses would see nothing until the server stops.
    std::fflush(stdout);

    int received = 0;
    sigwait(&stopSignals, &received);
    // The set holds just two signals, so whatever is not SIGINT is SIGTERM.
    std::fprintf(stderr, "norv-share-server: %s received, stopping\n",
                 received == SIGINT ? "SIGINT" : "SIGTERM");
    server.stop();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    try {
        // "token" counts only as the first argument; everything else, including no arguments at
        // all, runs the server.
        if (argc > 1 && std::strcmp(argv[1], "token") == 0) return tokenCommand(argc, argv);
        return serveCommand(argc, argv);
    } catch (const std::exception& e) {
        // Exit code 1 marks a failure while running, as opposed to 2 for a wrong command line.
        std::fprintf(stderr, "norv-share-server: %s\n", e.what());
        return 1;
    }
}
