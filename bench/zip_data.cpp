/*
 * Writes files of pseudo-random bytes whose sizes add up to exactly kZipTotalBytes, and readies
 * the machine for timed runs over them. makeZipData fills the directory; warmCache then reads back
 * the names that dataFiles lists, and settleWrites writes and removes a throwaway file of the same
 * total. median and spread condense the measured times. Failed opens and writes end in die, which
 * throws.
 */
#include "bench/zip_data.h"

#include <QByteArray>
#include <QDir>
#include <QFile>

#include <algorithm>
#include <stdexcept>

namespace norv::bench {

namespace {

[[noreturn]] void die(const QString& message) {
    throw std::runtime_error(message.toStdString());
}

// Random bytes, quickly: xorshift64*, eight bytes at a time.
void fillRandom(QByteArray& block, std::uint64_t& state) {
    auto* words = reinterpret_cast<std::uint64_t*>(block.data());
    // The block length must be a multiple of 8, as a remainder would stay unfilled; state must not
    // be 0, since xorshift never leaves it.
    for (qsizetype i = 0; i < block.size() / 8; ++i) {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        words[i] = state * 0x2545F4914F6CDD1DULL;
    }
}

} // namespace

void makeZipData(const QString& dir) {
    // Sizes from 1 to 5 parts of a fixed unit, so that small and large files mix; the last file
    // takes what is left so that the total is exact.
    std::vector<std::int64_t> weights;
    std::int64_t weightSum = 0;
    for (int i = 0; i < kZipFiles; ++i) {
        // Five files in a row get the weights 1, 3, 5, 2, 4, so 50 files sum to 150.
        weights.push_back(1 + (i * 37) % 5);
        weightSum += weights.back();
    }
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    QByteArray block(1 << 20, Qt::Uninitialized);
    std::int64_t written = 0;
    for (int i = 0; i < kZipFiles; ++i) {
        // Weight 1 gives 536870912 / 150 = 3579139 bytes plus an offset below 65536; the last file
        // absorbs the rounding and the offsets.
        const std::int64_t size = i == kZipFiles - 1
                                      ? kZipTotalBytes - written
                                      : kZipTotalBytes * weights[i] / weightSum + (i * 4099) % 65536;
        QFile file(QDir(dir).filePath(QStringLiteral("file%1.bin").arg(i + 1, 2, 10, QLatin1Char('0'))));
        if (!file.open(QIODevice::WriteOnly)) die(file.errorString());
        for (std::int64_t left = size; left > 0;) {
            fillRandom(block, state);
            const std::int64_t n = std::min<std::int64_t>(left, block.size());
            if (file.write(block.constData(), n) != n) die(file.errorString());
            left -= n;
        }
        written += size;
    }
}

void warmCache(const QString& dir) {
    QByteArray buffer(4 << 20, Qt::Uninitialized);
    for (const QString& name : dataFiles(dir)) {
        QFile file(QDir(dir).filePath(name));
        if (!file.open(QIODevice::ReadOnly)) die(file.errorString());
        while (file.read(buffer.data(), buffer.size()) > 0) {
        }
    }
}

void settleWrites(const QString& dir) {
    const QString path = QDir(dir).filePath(QStringLiteral("settle.bin"));
    {
        // The inner scope closes the file before it is removed.
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) die(file.errorString());
        const QByteArray block(1 << 20, '\0');
        for (std::int64_t written = 0; written < kZipTotalBytes; written += block.size())
            if (file.write(block) != block.size()) die(file.errorString());
    }
    QFile::remove(path);
}

QStringList dataFiles(const QString& dir) {
    return QDir(dir).entryList(QDir::Files, QDir::Name);
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    // Four values 1, 2, 3, 4 give 2.5; no values give 0.
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

QString spread(std::vector<double> values) {
    if (values.empty()) return QString();
    std::sort(values.begin(), values.end());
    return QStringLiteral("%1–%2").arg(values.front(), 0, 'f', 3).arg(values.back(), 0, 'f', 3);
}

} // namespace norv::bench
