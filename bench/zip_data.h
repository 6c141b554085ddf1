#pragma once
// The data set of the ZIP comparisons (zip_bench, publish_bench): 50 files of random bytes, 512 MiB
// in all, sizes mixed from about 3 to 17 MiB.
#include <QString>
#include <QStringList>
#include <cstdint>
#include <vector>

namespace norv::bench {

inline constexpr int kZipFiles = 50;
inline constexpr std::int64_t kZipTotalBytes = std::int64_t(512) << 20;

// Writes the files into dir (which exists); throws std::runtime_error when a write fails.
void makeZipData(const QString& dir);
// Reads every file of dir once, so that the timed runs find them in the page cache.
void warmCache(const QString& dir);
// The file names of dir, sorted.
QStringList dataFiles(const QString& dir);
double median(std::vector<double> values);

} // namespace norv::bench
