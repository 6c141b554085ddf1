// The memory service's searches and duplicate check at the largest plan's quotas, against the way they were
// answered before the search index: every text of the account read from the database and scored one by one.
//
//   mem_search_bench [--work DIR] [--runs N]
//
// One account of the pro plan holds 99,000 of its 100,000 memories and 1,000 documents of 100,000,000
// characters in all (100,000 chunks), Latin words and Han runs mixed; another account holds a few memories.
// Measured over loopback:
//   * each search (memories and documents; a 1,000-character Han query, a 1,000-character query of words,
//     a three-word query) N times over HTTP, after a first search that builds the index, and a creation
//     (which runs the duplicate check);
//   * the same searches the former way (the peer), once each, in-process;
//   * the other account's small requests (create, list, searches), from another address, while eight clients
//     of the first account send its heaviest requests without pause.
// The service is the real executable on the prepared data folder. Prints
// "mem_search ratio=R peak_rss_mib=M worst_ms=W other_account_max_ms=O": R = our speed divided by the peer's
// (geometric mean over the searches, medians), M the server's peak resident memory, W the slowest of our
// requests once the index was built, O the longest a request of the other account took.
// Details go to standard error.
#include "server/database.h"
#include "server/mem_store.h"
#include "server/mem_text.h"
#include "server/share_service.h"

#include "bench/proc_status.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrl>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace norv::server;

namespace {

constexpr int kMemories = 99'000; // the plan's 100,000 less room for the creations measured
constexpr int kDocuments = 1'000;
constexpr int kDocumentChars = 100'000; // 1,000 documents: the plan's 100,000,000 characters

double msSince(const std::chrono::steady_clock::time_point& start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// One request on a connection of its own from another loopback address (another client, to the service),
// as a second user on another machine would make it; gives the status.
int requestFrom(const char* from, int port, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buf[65536];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
            answer.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return answer.size() > 12 ? std::atoi(answer.substr(9, 3).c_str()) : 0;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Texts with the shape of real ones: words of a skewed vocabulary (a few very common, many rare), and
// now and then a run of Han characters.
class TextMaker {
public:
    explicit TextMaker(unsigned seed) : random_(seed) {
        const char* syllables[] = {"ka", "ri", "to", "men", "sa", "lo", "ven", "tar", "mi", "del",
                                   "po", "nu", "es", "ral", "qui", "bo", "fen", "ga", "lin", "dor"};
        for (int i = 0; i < 20000; ++i) {
            std::string word;
            for (int k = i, n = 0; n < 2 || k > 0; k /= 20, ++n)
                word += syllables[k % 20];
            words_.push_back(word);
        }
    }
    QString word() {
        const double u = unit_(random_);
        return QString::fromStdString(words_[static_cast<size_t>(std::pow(u, 3.0) * (words_.size() - 1))]);
    }
    QString han(int length) {
        QString run;
        for (int i = 0; i < length; ++i)
            run += QChar(0x4E00 + static_cast<int>(std::pow(unit_(random_), 2.0) * 3000));
        return run;
    }
    QString sentence(int words, double hanShare) {
        QString s;
        for (int i = 0; i < words; ++i) {
            if (unit_(random_) < hanShare) s += han(4 + static_cast<int>(random_() % 12)) + "。";
            else s += word() + ' ';
        }
        return s.trimmed() + ". ";
    }
    QString text(int units, double hanShare) {
        QString t;
        while (t.size() < units) {
            t += sentence(8 + static_cast<int>(random_() % 12), hanShare);
            if (random_() % 6 == 0) t += "\n\n";
        }
        return t.left(units);
    }
    unsigned next() { return random_(); }

private:
    std::mt19937 random_;
    std::uniform_real_distribution<double> unit_{0.0, 1.0};
    std::vector<std::string> words_;
};

void fill(const std::string& database, const std::string& uid, TextMaker& maker) {
    { MemStore schema(database); } // the service's own tables
    Database db(database);
    db.exec("PRAGMA journal_mode=WAL");
    db.exec("PRAGMA synchronous=OFF");
    Database::Transaction tx(db);
    const int64_t now = QDateTime::currentMSecsSinceEpoch();
    for (int i = 0; i < kMemories; ++i) {
        const QString content = maker.text(120 + static_cast<int>(maker.next() % 200), 0.2);
        db.prepare("INSERT INTO memories(id, uid, version, content, terms, memory_type, importance_ppm, ttl_level, "
                   "ttl_since, created_at, updated_at, content_since) VALUES(?1, ?2, 1, ?3, ?4, 'semantic', "
                   "500000, 'permanent', ?5, ?5, ?5, ?5)")
            .bind(1, "mem_bench" + std::to_string(i))
            .bind(2, uid)
            .bind(3, content.toStdString())
            .bind(4, mem::joinTerms(mem::textTerms(content)))
            .bind(5, now)
            .run();
    }
    for (int d = 0; d < kDocuments; ++d) {
        const QString content = maker.text(kDocumentChars, 0.15);
        const std::vector<QString> chunks = mem::chunkText(content);
        const std::string id = "doc_bench" + std::to_string(d);
        db.prepare("INSERT INTO documents(id, uid, filename, mime_type, size_bytes, char_count, chunk_count, status, "
                   "created_at, updated_at) VALUES(?1, ?2, ?3, 'text/plain', ?4, ?5, ?6, 'ready', ?7, ?7)")
            .bind(1, id)
            .bind(2, uid)
            .bind(3, "doc" + std::to_string(d) + ".txt")
            .bind(4, static_cast<int64_t>(content.toUtf8().size()))
            .bind(5, static_cast<int64_t>(content.size()))
            .bind(6, static_cast<int64_t>(chunks.size()))
            .bind(7, now)
            .run();
        for (size_t c = 0; c < chunks.size(); ++c)
            db.prepare("INSERT INTO chunks(id, document_id, uid, chunk_index, content, terms, token_count, created_at) "
                       "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)")
                .bind(1, id + "_" + std::to_string(c))
                .bind(2, id)
                .bind(3, uid)
                .bind(4, static_cast<int64_t>(c))
                .bind(5, chunks[c].toStdString())
                .bind(6, mem::joinTerms(mem::textTerms(chunks[c])))
                .bind(7, mem::tokenCount(chunks[c]))
                .bind(8, now)
                .run();
    }
    tx.commit();
}

// The former way: every searchable text of the account read and scored.
double peerSearch(const std::string& database, const std::string& uid, bool documents, const QString& query) {
    const auto start = std::chrono::steady_clock::now();
    Database db(database);
    auto s = db.prepare(documents ? "SELECT c.terms FROM chunks c JOIN documents d ON d.id = c.document_id WHERE "
                                    "c.uid = ?1 ORDER BY d.seq DESC, c.chunk_index"
                                  : "SELECT terms FROM memories WHERE uid = ?1 AND version_of IS NULL AND "
                                    "superseded_by IS NULL");
    s.bind(1, uid);
    std::vector<std::vector<std::string>> sets;
    while (s.step())
        sets.push_back(mem::splitTerms(s.text(0)));
    std::vector<const std::vector<std::string>*> corpus;
    for (const auto& set : sets)
        corpus.push_back(&set);
    const mem::Scorer scorer(mem::queryTerms(query), corpus);
    std::vector<std::pair<double, size_t>> hits;
    for (size_t i = 0; i < sets.size(); ++i)
        if (const double score = scorer.score(sets[i]); score > 0 && score >= 0.4) hits.emplace_back(score, i);
    std::stable_sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    return msSince(start);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QString work = QDir::tempPath();
    int runs = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (QString(argv[i]) == "--work") work = argv[i + 1];
        if (QString(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    }
    QTemporaryDir dir(work + "/mem-search-bench-XXXXXX");
    const std::string dataDir = dir.path().toStdString();
    TextMaker maker(20240611);

    std::string heavyUid, lightToken, heavyToken;
    {
        ShareService service(ServiceOptions{dataDir, {}, {}, {}});
        const Account heavy = service.store().ensureAccount("heavy@example.com", "pro", false, service.nowSeconds());
        const Account light = service.store().ensureAccount("light@example.com", "pro", false, service.nowSeconds());
        heavyUid = heavy.uid;
        heavyToken = service.issueTokens(heavy).accessToken;
        lightToken = service.issueTokens(light).accessToken;
    }
    auto start = std::chrono::steady_clock::now();
    const std::string database = dataDir + "/norv-mem.db";
    fill(database, heavyUid, maker);
    std::fprintf(stderr, "mem_search: %d memories and %d documents (%d characters) made in %.0f ms\n", kMemories,
                 kDocuments, kDocuments * kDocumentChars, msSince(start));

    // The real executable, so that its memory is its own.
    QProcess server;
    server.start(NORV_SERVER_EXE, {"--listen", "127.0.0.1:0", "--mem-listen", "127.0.0.1:0", "--data",
                                   QString::fromStdString(dataDir), "--quiet"});
    QString banner;
    while (!banner.contains("Data: ") && server.waitForReadyRead(30000))
        banner += QString::fromUtf8(server.readAllStandardOutput());
    int port = 0;
    for (const QString& line : banner.split('\n'))
        if (line.startsWith("Memory API base: ")) port = line.section(':', -1).section('/', 0, 0).toInt();
    if (port <= 0) {
        std::fprintf(stderr, "mem_search: the server did not start: %s\n", server.readAllStandardError().constData());
        return 1;
    }
    const auto client = [&] {
        httplib::Client cli("127.0.0.1", port);
        cli.set_read_timeout(600, 0);
        return cli;
    };
    const auto get = [&](const std::string& path, const std::string& token) {
        httplib::Client cli = client();
        const auto at = std::chrono::steady_clock::now();
        const auto r = cli.Get(path, {{"Authorization", "Bearer " + token}});
        if (!r || r->status != 200) std::fprintf(stderr, "mem_search: %s answered %d\n", path.c_str(), r ? r->status : 0);
        return msSince(at);
    };
    const auto post = [&](const std::string& path, const QJsonObject& body, const std::string& token) {
        httplib::Client cli = client();
        const auto at = std::chrono::steady_clock::now();
        const auto r = cli.Post(path, {{"Authorization", "Bearer " + token}},
                                QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString(), "application/json");
        if (!r || r->status != 201) std::fprintf(stderr, "mem_search: %s answered %d\n", path.c_str(), r ? r->status : 0);
        return msSince(at);
    };

    const QString hanQuery = maker.han(1000);
    const QString wordQuery = maker.text(1000, 0.0);
    const QString shortQuery = maker.word() + ' ' + maker.word() + ' ' + maker.word();
    const struct {
        const char* name;
        bool documents;
        QString query;
    } searches[] = {
        {"memories, 1,000 Han characters", false, hanQuery}, {"memories, 1,000 characters of words", false, wordQuery},
        {"memories, three words", false, shortQuery},        {"documents, 1,000 Han characters", true, hanQuery},
        {"documents, 1,000 characters of words", true, wordQuery}, {"documents, three words", true, shortQuery},
    };
    const auto path = [](bool documents, const QString& query) {
        return std::string(documents ? "/api/v1/documents" : "/api/v1/memories") +
               "/search?threshold=0.4&q=" + QUrl::toPercentEncoding(query).toStdString();
    };

    std::fprintf(stderr, "mem_search: first searches (they build the index): memories %.0f ms, documents %.0f ms\n",
                 get(path(false, shortQuery), heavyToken), get(path(true, shortQuery), heavyToken));
    double worst = 0;
    std::vector<double> ours;
    for (const auto& s : searches) {
        std::vector<double> times;
        for (int r = 0; r < runs; ++r)
            times.push_back(get(path(s.documents, s.query), heavyToken));
        worst = std::max(worst, *std::max_element(times.begin(), times.end()));
        ours.push_back(median(times));
        std::fprintf(stderr, "mem_search: ours, %s: median %.1f ms, slowest %.1f ms\n", s.name, ours.back(),
                     *std::max_element(times.begin(), times.end()));
    }
    std::vector<double> creates;
    for (int r = 0; r < runs; ++r)
        creates.push_back(post("/api/v1/memories", QJsonObject{{"content", maker.text(2000, 0.2)}}, heavyToken));
    worst = std::max(worst, *std::max_element(creates.begin(), creates.end()));
    std::fprintf(stderr, "mem_search: ours, a creation of 2,000 characters (duplicate check): median %.1f ms, slowest %.1f ms\n",
                 median(creates), *std::max_element(creates.begin(), creates.end()));

    // The other account's small requests, from another address, while the first one keeps eight clients
    // busy with its heaviest requests.
    std::atomic<bool> busy{true};
    std::vector<std::thread> heavyClients;
    for (int c = 0; c < 8; ++c)
        heavyClients.emplace_back([&, c] {
            for (int n = 0; busy; ++n) {
                if (c == 0)
                    post("/api/v1/memories", QJsonObject{{"content", hanQuery.left(500) + QString::number(n)}}, heavyToken);
                else
                    get(path(c % 2 == 0, c % 3 == 0 ? wordQuery : hanQuery), heavyToken);
            }
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::vector<double> otherTimes;
    const auto other = [&](const std::string& method, const std::string& target, const std::string& body = {}) {
        const std::string request = method + " " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
                                    "Authorization: Bearer " + lightToken + "\r\n" +
                                    (body.empty() ? std::string()
                                                  : "Content-Type: application/json\r\nContent-Length: " +
                                                        std::to_string(body.size()) + "\r\n") +
                                    "\r\n" + body;
        const auto at = std::chrono::steady_clock::now();
        const int status = requestFrom("127.0.0.2", port, request);
        otherTimes.push_back(msSince(at));
        if (status / 100 != 2) std::fprintf(stderr, "mem_search: the other account's %s answered %d\n", target.c_str(), status);
    };
    for (int n = 0; n < 30; ++n) {
        other("POST", "/api/v1/memories",
              QJsonDocument(QJsonObject{{"content", "Note " + QString::number(n) + " " + shortQuery}})
                  .toJson(QJsonDocument::Compact)
                  .toStdString());
        other("GET", "/api/v1/memories?limit=20");
        other("GET", path(false, shortQuery));
        other("GET", path(true, shortQuery));
    }
    busy = false;
    for (auto& t : heavyClients)
        t.join();
    const double otherWorst = *std::max_element(otherTimes.begin(), otherTimes.end());
    std::fprintf(stderr, "mem_search: the other account's requests meanwhile: median %.1f ms, slowest %.1f ms\n",
                 median(otherTimes), otherWorst);
    const long serverPeakKiB = procStatus(server.processId(), "VmHWM:");
    server.terminate();
    server.waitForFinished(30000);

    double logRatio = 0;
    for (size_t i = 0; i < std::size(searches); ++i) {
        const double peer = peerSearch(database, heavyUid, searches[i].documents, searches[i].query);
        std::fprintf(stderr, "mem_search: peer, %s: %.1f ms\n", searches[i].name, peer);
        logRatio += std::log(peer / std::max(ours[i], 0.001));
    }
    std::printf("mem_search ratio=%.2f peak_rss_mib=%.0f worst_ms=%.0f other_account_max_ms=%.0f\n",
                std::exp(logRatio / static_cast<double>(std::size(searches))), serverPeakKiB / 1024.0, worst,
                otherWorst);
    return 0;
}
