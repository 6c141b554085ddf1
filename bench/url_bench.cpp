// URL parser throughput over the inputs of urltestdata.json (web-platform-tests), each parsed
// against its base as new URL(input, base) does. The data is the repository's tests/data/url.
#include "core/url/url.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

namespace {

using norv::core::url::Url;

struct Case {
    QString input;
    std::optional<QString> base;   // the base as written in the data
    std::optional<Url> parsedBase; // the base parsed once (unset when absent or invalid)
};

QString dataDir() { return QStringLiteral(NORV_TEST_DATA_DIR); }

const std::vector<Case>& cases() {
    static const std::vector<Case> all = [] {
        std::vector<Case> out;
        const QString path = dataDir() + QStringLiteral("/url/urltestdata.json");
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "url_bench: cannot read %s\n", qPrintable(path));
            std::exit(1);
        }
        const QJsonArray array = QJsonDocument::fromJson(file.readAll()).array();
        for (const QJsonValue& value : array) {
            if (!value.isObject()) continue;
            const QJsonObject t = value.toObject();
            Case c;
            c.input = t.value(QStringLiteral("input")).toString();
            const QJsonValue base = t.value(QStringLiteral("base"));
            if (base.isString()) {
                c.base = base.toString();
                c.parsedBase = norv::core::url::parse(*c.base);
            }
            out.push_back(std::move(c));
        }
        if (out.empty()) {
            std::fprintf(stderr, "url_bench: no cases in %s\n", qPrintable(path));
            std::exit(1);
        }
        return out;
    }();
    return all;
}

// Every input against its base given as a string: the base is parsed too, as new URL(input, base).
void BM_ParseWithBaseString(benchmark::State& state) {
    const auto& all = cases();
    for (auto _ : state) {
        for (const Case& c : all) {
            auto url = c.base ? norv::core::url::parse(c.input, *c.base) : norv::core::url::parse(c.input);
            benchmark::DoNotOptimize(url);
        }
    }
    state.SetItemsProcessed(state.iterations() * std::int64_t(all.size()));
}
BENCHMARK(BM_ParseWithBaseString);

// Every input against its already parsed base (inputs whose base is invalid are parsed without one).
void BM_ParseWithParsedBase(benchmark::State& state) {
    const auto& all = cases();
    for (auto _ : state) {
        for (const Case& c : all) {
            auto url = norv::core::url::parse(c.input, c.parsedBase ? &*c.parsedBase : nullptr);
            benchmark::DoNotOptimize(url);
        }
    }
    state.SetItemsProcessed(state.iterations() * std::int64_t(all.size()));
}
BENCHMARK(BM_ParseWithParsedBase);

// Parsing and serializing again: parse, then href().
void BM_ParseAndSerialize(benchmark::State& state) {
    const auto& all = cases();
    for (auto _ : state) {
        for (const Case& c : all) {
            const auto url = norv::core::url::parse(c.input, c.parsedBase ? &*c.parsedBase : nullptr);
            if (url) {
                QString href = url->href();
                benchmark::DoNotOptimize(href);
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * std::int64_t(all.size()));
}
BENCHMARK(BM_ParseAndSerialize);

} // namespace

BENCHMARK_MAIN();
