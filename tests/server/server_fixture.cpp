/*
 * Gives the tests a running share service and ways to talk to it over loopback TCP. SetUp starts
 * the service in-process on a port the system picks. The request helpers then go through a new
 * HTTP client and come back as a Reply, while rawExchange writes bytes straight to a socket for
 * requests a proper client would not send. The data directory and clock offset belong to the
 * fixture, not the server, so they outlast a stop and a new start. ServerProcess instead launches
 * the executable and learns its ports from the banner.
 */
#include "server_fixture.h"

#include <QJsonDocument>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace norv::server::test {

// A body that does not parse or is not an object gives an empty object, so lookups yield undefined
// instead of failing.
const QJsonObject Reply::json() const {
    return QJsonDocument::fromJson(QByteArray::fromStdString(body)).object();
}

// Undefined marks a body that is neither object nor array, which keeps it apart from an empty
// object.
QJsonValue Reply::value() const {
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(body));
    if (doc.isObject()) return doc.object();
    if (doc.isArray()) return doc.array();
    return QJsonValue::Undefined;
}

std::string Reply::header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

namespace {
// A transport failure leaves the default status 0, so a status check fails instead of reading a
// response that is not there.
Reply toReply(const httplib::Result& result) {
    Reply r;
    if (!result) return r;
    r.status = result->status;
    r.body = result->body;
    r.headers = result->headers;
    return r;
}

// An empty token adds no Authorization header at all; this is how the helpers send anonymous
// requests.
httplib::Headers withToken(httplib::Headers headers, const std::string& token) {
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
    return headers;
}
} // namespace

void ServerTest::SetUp() {
    ASSERT_TRUE(dir_.isValid());
    startServer();
}

void ServerTest::TearDown() {
    stopServer();
}

void ServerTest::startServer() {
    ServerOptions options;
    options.service.dataDir = dataDir();
    options.service.adminEmails = {kAdminEmail};
    // Service time is the system time in milliseconds plus the test's offset, so advance(60) adds
    // 60000. The offset is atomic because server threads can read it while the test moves it.
    options.service.clock = [this] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count() +
               offsetMs_.load();
    };
    options.port = 0;
    options.threads = 8;
    options.sweepInterval = std::chrono::hours(1);
    // Comes after the defaults and before the server is built, so an override can replace any
    // value set above.
    configure(options);
    server_ = std::make_unique<ShareServer>(options);
    port_ = server_->start();
}

// Does nothing without a server, so a test may stop it early and TearDown can still run.
void ServerTest::stopServer() {
    if (server_) server_->stop();
    server_.reset();
}

Tokens ServerTest::account(const std::string& email, const std::string& plan) {
    const Account a = service().store().ensureAccount(email, plan, false, service().nowSeconds());
    // Like `token --admin`: the administrator's tokens carry the rights.
    const TokenPair pair = service().issueTokens(a, email == kAdminEmail);
    return {pair.accessToken, pair.refreshToken, a.uid};
}

// A new client for each request means no connection is carried over from one request to the next,
// or across a restart on another port.
httplib::Client ServerTest::client() const {
    httplib::Client cli("127.0.0.1", port_);
    cli.set_connection_timeout(5, 0);
    cli.set_read_timeout(30, 0);
    cli.set_write_timeout(30, 0);
    return cli;
}

Reply ServerTest::get(const std::string& path, const std::string& token, httplib::Headers headers) {
    return toReply(client().Get(path, withToken(std::move(headers), token)));
}

// Sends the body unchanged, so a test can post malformed JSON; the QJsonObject overload can only
// produce valid text.
Reply ServerTest::postJson(const std::string& path, const std::string& body, const std::string& token,
                           httplib::Headers headers) {
    return toReply(client().Post(path, withToken(std::move(headers), token), body, "application/json"));
}

Reply ServerTest::postJson(const std::string& path, const QJsonObject& body, const std::string& token,
                           httplib::Headers headers) {
    return postJson(path, QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString(), token,
                    std::move(headers));
}

Reply ServerTest::putJson(const std::string& path, const QJsonObject& body, const std::string& token) {
    return toReply(client().Put(path, withToken({}, token),
                                QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString(),
                                "application/json"));
}

Reply ServerTest::del(const std::string& path, const std::string& token) {
    return toReply(client().Delete(path, withToken({}, token)));
}

Reply ServerTest::postForm(const std::string& path, const httplib::Params& form, httplib::Headers headers) {
    return toReply(client().Post(path, headers, form));
}

Reply ServerTest::upload(const std::string& path, const std::string& filename, const std::string& mime,
                         const std::string& data, const std::string& metadata, const std::string& token,
                         const std::string& userAgent) {
    httplib::MultipartFormDataItems items{{"file", data, filename, mime}};
    // Without metadata the part is left out entirely, not sent empty.
    if (!metadata.empty()) items.push_back({"metadata", metadata, "", ""});
    httplib::Headers headers = withToken({}, token);
    headers.emplace("User-Agent", userAgent);
    return toReply(client().Post(path, headers, items));
}

std::string ServerTest::rawExchange(const std::string& bytes, bool halfClose, const char* from) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The local port stays 0, so bind fixes only the source address and the system picks the port.
    if (from) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &local.sin_addr);
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return {};
    }
    // Ten seconds without progress ends a send or receive, so a server that keeps the connection
    // open cannot hang the test.
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    size_t sent = 0;
    while (sent < bytes.size()) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return instead of a SIGPIPE that would end the test process.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break; // the server may stop reading once it has refused the request
        sent += static_cast<size_t>(n);
    }
    // Closes only the sending side: the server sees the end of input, but its answer can still be
    // read.
    if (halfClose) ::shutdown(fd, SHUT_WR);
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // Zero is an orderly close, a negative value an error or timeout; either way the bytes
        // received so far are returned.
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

std::string ServerTest::rawHeader(const std::string& path, const std::string& name) {
    const std::string answer =
        rawExchange("GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    // The leading line break ties the match to the start of a line, and the name must match in
    // letter case. For "Location", the line "Location: /x" gives "/x".
    const std::string key = "\r\n" + name + ": ";
    const auto start = answer.find(key);
    if (start == std::string::npos) return {};
    const auto end = answer.find("\r\n", start + key.size());
    return answer.substr(start + key.size(), end - start - key.size());
}

QString serverExecutable() {
    return QStringLiteral(NORV_SERVER_EXE);
}

ServerProcess::ServerProcess(const QString& dataDir, const QStringList& extraArgs) {
    process_.setProcessChannelMode(QProcess::SeparateChannels);
    process_.start(serverExecutable(),
                   QStringList{"--listen", "127.0.0.1:0", "--data", dataDir, "--quiet"} + extraArgs);
    // The port stays 0 here, so started() reports false.
    if (!process_.waitForStarted(10000)) return;
    // The first line names the API base; the port is the number before "/api/v1". The banner ends with the
    // data folder's line (after the memory API base, when the memory listener runs).
    const auto bannerDone = [this] {
        // The newline after "Data: " is required because a read can end in the middle of that
        // line.
        const qsizetype data = output_.indexOf("Data: ");
        return data >= 0 && output_.indexOf('\n', data) >= 0;
    };
    while (process_.state() == QProcess::Running && !bannerDone()) {
        if (!process_.waitForReadyRead(10000)) break;
        output_ += QString::fromUtf8(process_.readAllStandardOutput());
    }
    const QString first = output_.section('\n', 0, 0);
    const qsizetype api = first.indexOf("/api/v1");
    const qsizetype colon = first.lastIndexOf(':', api);
    if (api > 0 && colon > 0) port_ = first.mid(colon + 1, api - colon - 1).toInt();
    for (const QString& line : output_.split('\n')) {
        if (!line.startsWith("Memory API base: ")) continue;
        const qsizetype memApi = line.indexOf("/api/v1");
        const qsizetype memColon = line.lastIndexOf(':', memApi);
        if (memApi > 0 && memColon > 0) memPort_ = line.mid(memColon + 1, memApi - memColon - 1).toInt();
    }
}

ServerProcess::~ServerProcess() {
    if (process_.state() != QProcess::NotRunning) {
        process_.kill();
        process_.waitForFinished(5000);
    }
}

int ServerProcess::stop(int signal) {
    if (process_.state() == QProcess::NotRunning) return -1;
    ::kill(static_cast<pid_t>(process_.processId()), signal);
    if (!process_.waitForFinished(15000)) return -1;
    // Picks up what was printed after the banner, so output() also holds the shutdown lines.
    output_ += QString::fromUtf8(process_.readAllStandardOutput());
    return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
}

// Needs the process to be running, since its /proc entry goes away with it; otherwise the result
// is -1. From "VmHWM: 5120 kB" stol skips the blanks and stops before the unit, giving 5120.
long ServerProcess::peakRssKiB() const {
    std::ifstream status("/proc/" + std::to_string(process_.processId()) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

QStringList runTokenCommand(const QStringList& args, int* exitCode) {
    QProcess p;
    p.start(serverExecutable(), QStringList{"token"} + args);
    p.waitForFinished(30000);
    // Set before the failure return, so a caller can tell a failed command from one that printed
    // nothing.
    if (exitCode) *exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) return {};
    return QString::fromUtf8(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
}

} // namespace norv::server::test
