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
// Writes as much as the data set into a file of dir and removes it again. Called before every timed
// run: on this kind of virtual machine, writing is up to four times slower right after some other
// writer's large file was removed (dd after 7z: 0.45 s against 0.12 s), so that whoever ran second would
// pay for whoever ran first. With this step every run starts from the same state.
void settleWrites(const QString& dir);
// The file names of dir, sorted.
QStringList dataFiles(const QString& dir);
double median(std::vector<double> values);
// "fastest–slowest" of the values, in seconds with three decimals.
QString spread(std::vector<double> values);

} // namespace norv::bench
