// The share service in-process with its memory listener on a free loopback port (a fixed admin key, the
// clock of ServerTest), helpers that talk real HTTP to the memory origin, and checks of the record shapes
// that the client (MemApi) reads.
#pragma once

#include "server/mem_server.h"
#include "server_fixture.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QUrl>

#include <cmath>

#include <string>

namespace norv::server::test {

// Supplies what the memory service tests share: a server configured with the memory listener on,
// request helpers that turn each HTTP result into a Reply, and checkers that list the bad fields
// of a record. A test gets a token from an account, passes it with a path below the API base to a
// helper, and inspects the Reply or the parsed record. The key is set in the server options and is
// also the default that the admin helper sends, so the two agree unless a test passes another key.
inline constexpr const char* kTestMemAdminKey = "test-mem-admin-key-6f1d0c2b9a";

// Problems of a Memory record, empty when it has the shape the client reads.
inline std::vector<std::string> memoryShapeProblems(const QJsonValue& value) {
    // Collects the name of each failing field instead of stopping at the first, so one failed test
    // shows everything that is wrong. Only a value that isn't an object ends the check early.
    std::vector<std::string> p;
    if (!value.isObject()) return {"not an object"};
    const QJsonObject m = value.toObject();
    // The length of 24 demands milliseconds and the "Z" suffix, as in "2024-01-02T03:04:05.678Z".
    // The same time without milliseconds has 20 characters and is rejected.
    const auto isIso = [](const QJsonValue& v) {
        return v.isString() && v.toString().endsWith('Z') && v.toString().size() == 24 &&
               QDateTime::fromString(v.toString(), Qt::ISODateWithMs).isValid();
    };
    const auto isoOrNull = [&](const QJsonValue& v) { return v.isNull() || isIso(v); };
    if (!m["id"].isString() || m["id"].toString().isEmpty()) p.push_back("id");
    if (!m["user_id"].isString()) p.push_back("user_id");
    if (!m["content"].isString()) p.push_back("content");
    const QString type = m["memory_type"].toString();
    if (type != "semantic" && type != "episodic" && type != "procedural") p.push_back("memory_type");
    if (!m["importance"].isDouble() || m["importance"].toDouble() < 0 || m["importance"].toDouble() > 1)
        p.push_back("importance");
    // JSON has a single number type, so a whole number is recognised by being equal to its floor:
    // 3 passes and 3.5 doesn't.
    if (!m["access_count"].isDouble() ||
        m["access_count"].toDouble() != std::floor(m["access_count"].toDouble()))
        p.push_back("access_count");
    // The key has to be present even when there is no time to report. Null is accepted, but
    // leaving the field out is a problem, and the same goes for expires_at and superseded_by.
    if (!m.contains("last_accessed_at") || !isoOrNull(m["last_accessed_at"])) p.push_back("last_accessed_at");
    const QString ttl = m["ttl_level"].toString();
    if (ttl != "buffer" && ttl != "working" && ttl != "permanent") p.push_back("ttl_level");
    if (!m.contains("expires_at") || !isoOrNull(m["expires_at"])) p.push_back("expires_at");
    if (!m.contains("superseded_by") || !(m["superseded_by"].isNull() || m["superseded_by"].isString()))
        p.push_back("superseded_by");
    if (!m["metadata"].isObject()) p.push_back("metadata");
    if (!isIso(m["created_at"])) p.push_back("created_at");
    if (!isIso(m["updated_at"])) p.push_back("updated_at");
    return p;
}

// Works like the memory check, but any status other than "ready" is a problem, and created_at only
// has to parse as an ISO time, without the fixed length and "Z".
inline std::vector<std::string> documentShapeProblems(const QJsonValue& value) {
    std::vector<std::string> p;
    if (!value.isObject()) return {"not an object"};
    const QJsonObject d = value.toObject();
    if (!d["id"].isString() || d["id"].toString().isEmpty()) p.push_back("id");
    if (!d["user_id"].isString()) p.push_back("user_id");
    if (!d["filename"].isString()) p.push_back("filename");
    if (!d["mime_type"].isString()) p.push_back("mime_type");
    if (!d["size_bytes"].isDouble()) p.push_back("size_bytes");
    if (d["status"].toString() != "ready") p.push_back("status");
    if (!d["chunk_count"].isDouble()) p.push_back("chunk_count");
    if (!d["metadata"].isObject()) p.push_back("metadata");
    if (!d["created_at"].isString() ||
        !QDateTime::fromString(d["created_at"].toString(), Qt::ISODateWithMs).isValid())
        p.push_back("created_at");
    return p;
}

// Gives "id, status" for two problems and an empty string for none.
inline std::string joined(const std::vector<std::string>& problems) {
    std::string out;
    for (const std::string& s : problems)
        out += (out.empty() ? "" : ", ") + s;
    return out;
}

// The argument is evaluated again for the message when the check fails, so pass a stored value
// rather than a call that sends a request.
#define EXPECT_MEMORY_SHAPE(v) EXPECT_TRUE(memoryShapeProblems(v).empty()) << joined(memoryShapeProblems(v))
#define EXPECT_DOCUMENT_SHAPE(v)                                                                             \
    EXPECT_TRUE(documentShapeProblems(v).empty()) << joined(documentShapeProblems(v))

// Base for tests of the memory service. Its helpers assume that the server is already running with
// the options set in configure().
class MemTest : public ServerTest {
protected:
    void configure(ServerOptions& options) override {
        options.mem.enabled = true;
        // Port 0 lets the system pick a free port, so the real number is known only once the
        // listener is bound and has to be read through memPort().
        options.mem.port = 0;
        options.mem.threads = 8;
        options.mem.adminKey = kTestMemAdminKey;
    }

    int memPort() { return server_->memPort(); }

    // Gives a new client for each call, so no connection or header carries over between requests.
    // The timeouts make a hanging server fail the test instead of blocking it.
    httplib::Client memClient() {
        httplib::Client cli("127.0.0.1", memPort());
        cli.set_connection_timeout(5, 0);
        cli.set_read_timeout(30, 0);
        cli.set_write_timeout(30, 0);
        return cli;
    }

    // An empty token adds no Authorization header at all, which is how tests send an
    // unauthenticated request. Extra headers from the caller are kept.
    static httplib::Headers auth(const std::string& token, httplib::Headers headers = {}) {
        if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
        return headers;
    }

    static Reply reply(const httplib::Result& result) {
        Reply r;
        // A request that got no response has nothing to read, so a default Reply is returned and
        // the test fails on its own expectations instead of dereferencing an empty result.
        if (!result) return r;
        r.status = result->status;
        r.body = result->body;
        r.headers = result->headers;
        return r;
    }

    static std::string text(const QJsonObject& body) {
        return QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString();
    }

    // Paths below the memory API base ("/memories", …).
    Reply memGet(const std::string& path, const std::string& token, httplib::Headers headers = {}) {
        return reply(memClient().Get("/api/v1" + path, auth(token, std::move(headers))));
    }
    // Takes the body as raw text, so a test can send malformed JSON such as "{". The overload for
    // objects serialises its body and ends up here.
    Reply memPost(const std::string& path, const std::string& body, const std::string& token) {
        return reply(memClient().Post("/api/v1" + path, auth(token), body, "application/json"));
    }
    Reply memPost(const std::string& path, const QJsonObject& body, const std::string& token) {
        return memPost(path, text(body), token);
    }
    Reply memPatch(const std::string& path, const QJsonObject& body, const std::string& token) {
        return reply(memClient().Patch("/api/v1" + path, auth(token), text(body), "application/json"));
    }
    Reply memDel(const std::string& path, const std::string& token) {
        return reply(memClient().Delete("/api/v1" + path, auth(token)));
    }
    // Authenticates with the admin key header instead of a bearer token. Pass a different key to
    // test a refusal.
    Reply memAdminGet(const std::string& path, const std::string& key = kTestMemAdminKey) {
        return reply(memClient().Get("/api/v1/admin" + path, {{kMemAdminKeyHeader, key}}));
    }

    // Creates a memory and gives its record.
    QJsonObject remember(const std::string& token, const QString& content, const QString& type = "semantic",
                         QJsonObject extra = {}) {
        // Content and type replace whatever extra holds under those names, while importance and
        // ttl_level are filled in only if the caller left them out.
        extra.insert("content", content);
        extra.insert("memory_type", type);
        if (!extra.contains("importance")) extra.insert("importance", 0.5);
        if (!extra.contains("ttl_level")) extra.insert("ttl_level", "working");
        const Reply r = memPost("/memories", extra, token);
        // ASSERT macros need a function that returns void, so a failed creation is recorded here
        // but the caller continues with whatever JSON came back.
        EXPECT_EQ(r.status, 201) << r.body;
        return r.json();
    }

    // Sends all four fields with each upload, so a test of missing or invalid fields has to use
    // memPost() directly. A status other than 201 marks the test as failed but doesn't stop it.
    QJsonObject uploadDoc(const std::string& token, const QString& filename, const QString& content,
                          const QString& mime = "text/plain") {
        const Reply r = memPost(
            "/documents",
            QJsonObject{
                {"filename", filename}, {"mime_type", mime}, {"encoding", "utf-8"}, {"content", content}},
            token);
        EXPECT_EQ(r.status, 201) << r.body.substr(0, 300);
        return r.json();
    }

    // Encodes the UTF-8 bytes for use in a query string: "launch march" becomes "launch%20march",
    // and an "&" in the value can't start a new parameter.
    static std::string pct(const QString& value) { return QUrl::toPercentEncoding(value).toStdString(); }
};

} // namespace norv::server::test
