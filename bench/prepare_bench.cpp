// prepareShare on a 16 KiB text with 50 file references (sources that only report their size).
#include "core/normalize.h"

#include <QCoreApplication>
#include <benchmark/benchmark.h>

using namespace norv::core;

namespace {

// Stands in for a real file: it reports a size but holds no bytes, so 50 files of about 1 MB cost
// almost no memory.
class SizedSource final : public UploadSource {
public:
    explicit SizedSource(std::int64_t size) : m_size(size) {}
    std::int64_t size() const override { return m_size; }
    QString mime() const override { return QStringLiteral("application/octet-stream"); }
    QString name() const override { return QStringLiteral("file.bin"); }
    // Yields an empty array whatever range is asked for, so code that reads the content gets fewer
    // bytes than size() promises.
    QCoro::Task<QByteArray> read(std::int64_t, std::int64_t) override { co_return QByteArray(); }

private:
    std::int64_t m_size;
};

ShareInput makeInput() {
    ShareInput in;
    QString text;
    while (text.size() < 16384) text += QStringLiteral("Line of text with some words, \u4e2d\u6587 and emoji \U0001F600.\r\n");
    // Counted in UTF-16 units: a line is 48, so 342 lines give 16416 and the cut leaves 341 whole
    // lines plus 16 ASCII characters, splitting no surrogate pair.
    in.text = text.left(16384);
    in.title = QStringLiteral("Benchmark share");
    in.url = QStringLiteral("https://Example.COM/path/to/page?q=1#frag");
    for (int i = 0; i < 50; ++i) {
        FileInput f;
        f.name = QStringLiteral("C:\\Users\\me\\Documents\\photo %1.JPG").arg(i);
        f.data = Content(UploadSourcePtr(std::make_shared<SizedSource>(1'000'000 + i)));
        f.caption = QStringLiteral("caption %1").arg(i);
        in.files.push_back(f);
    }
    return in;
}

void BM_PrepareShare(benchmark::State& state) {
    // Built once outside the loop, so its cost is not timed.
    const ShareInput input = makeInput();
    for (auto _ : state) {
        PreparedShare prepared = prepareShare(input);
        // Keeps the compiler from dropping the otherwise unused result.
        benchmark::DoNotOptimize(prepared);
    }
}
BENCHMARK(BM_PrepareShare)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // Must precede the run, since it applies the benchmark flags from argv.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
