// Runs the share service in-process on a free loopback port, with a clock the test can move, and talks
// real HTTP to it. Also starts the real executable for the tests that need a separate process.
#pragma once

#include "server/share_server.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <memory>
#include <string>

namespace norv::server::test {

struct Reply {
    int status = 0; // 0: no response at all
    std::string body;
    httplib::Headers headers;

    const QJsonObject json() const; // const: so that json()["a"]["b"] reads nested members
    QJsonValue value() const;
    std::string header(const std::string& name) const;
};

struct Tokens {
    std::string access;
    std::string refresh;
    std::string uid;
};

class ServerTest : public ::testing::Test {
protected:
    static constexpr const char* kAdminEmail = "admin@example.com";

    void SetUp() override;
    void TearDown() override;

    void startServer();
    void stopServer();
    // Adjusts the options before each start (limits, access log, the memory listener).
    virtual void configure(ServerOptions&) {}
    ShareService& service() { return server_->service(); }
    int port() const { return port_; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string dataDir() const { return dir_.path().toStdString(); }

    // Moves the service's clock forward.
    void advance(int64_t seconds) { offsetMs_ += seconds * 1000; }

    // An account with a fresh token pair, made directly in the store.
    Tokens account(const std::string& email, const std::string& plan = "hobby");

    Reply get(const std::string& path, const std::string& token = {}, httplib::Headers headers = {});
    Reply postJson(const std::string& path, const std::string& body, const std::string& token = {},
                   httplib::Headers headers = {});
    Reply postJson(const std::string& path, const QJsonObject& body, const std::string& token = {},
                   httplib::Headers headers = {});
    Reply putJson(const std::string& path, const QJsonObject& body, const std::string& token = {});
    Reply del(const std::string& path, const std::string& token = {});
    Reply postForm(const std::string& path, const httplib::Params& form, httplib::Headers headers = {});
    // A document upload as the client sends it: part "file" and, when not empty, part "metadata".
    Reply upload(const std::string& path, const std::string& filename, const std::string& mime,
                 const std::string& data, const std::string& metadata = {}, const std::string& token = {},
                 const std::string& userAgent = "norv-test");

    // Sends raw bytes on one connection and reads everything until the server closes it; from another
    // loopback address (another client, to the service) when `from` is given.
    std::string rawExchange(const std::string& bytes, bool halfClose = false, const char* from = nullptr);
    // A header of the answer to GET `path`, exactly as sent (the HTTP client library percent-decodes
    // header values on receipt).
    std::string rawHeader(const std::string& path, const std::string& name);

    QTemporaryDir dir_;
    std::atomic<int64_t> offsetMs_{0};
    std::unique_ptr<ShareServer> server_;
    int port_ = 0;

private:
    httplib::Client client() const;
};

// The real executable, started with `--listen 127.0.0.1:0`; the port is read from its first line.
class ServerProcess {
public:
    explicit ServerProcess(const QString& dataDir, const QStringList& extraArgs = {});
    ~ServerProcess();
    bool started() const { return port_ > 0; }
    int port() const { return port_; }
    // Port of the memory listener, when the banner names one ("Memory API base: …").
    int memPort() const { return memPort_; }
    qint64 pid() const { return process_.processId(); }
    QString output() const { return output_; }
    // Sends the signal and waits; gives the exit code, or -1 when the process did not exit by itself.
    int stop(int signal);
    // Peak resident memory of the process so far, in KiB (VmHWM).
    long peakRssKiB() const;

private:
    QProcess process_;
    QString output_;
    int port_ = 0;
    int memPort_ = 0;
};

QString serverExecutable();
// Runs `norv-share-server token ...`; gives its output lines, empty on failure.
QStringList runTokenCommand(const QStringList& args, int* exitCode = nullptr);

} // namespace norv::server::test
