#pragma once
// Maps a prepared share onto one publication: a short link, a single document, a Markdown
// message or a store-only ZIP archive of everything. Nothing is sent here.
#include "core/api.h"
#include "core/constants.h"
#include "core/model.h"
#include "core/zip.h"
#include "core/zip_stream.h"

namespace norv::core {

struct PublishPlanOptions {
    bool anonymous = false;
    std::int64_t now = 0; // Unix milliseconds, for file names
    std::optional<std::int64_t> maxDocExpDays;
    std::optional<std::int64_t> maxLinkKeepDays;
    // Progress of the pass that reads files before a ZIP is sent, and its cancellation.
    ZipProgress onPreparing;
    CancelToken cancel;
    // The words of the Markdown message and of a text file's name; the default wording when absent.
    ShareWordingPtr wording;
};

struct PublishPlan {
    QString mode; // "link", "doc", "message" or "zip"
    QString title;
    QString url;
    std::optional<DocFile> file; // streamed: files are never held whole
    DocMetadata metadata;
    std::int64_t keepDays = 1;
    std::int64_t totalBytes = 0;
};

QString decidePublishMode(const PreparedShare& share);
QString formatStamp(std::int64_t nowMs);
QString zipFileName(std::int64_t nowMs);
// The name of a text share's file, in the sender's language ("message-20231114-221320.md").
QString messageFileName(std::int64_t nowMs, const QString& ext = QStringLiteral("md"),
                        const ShareWordingPtr& wording = {});
QString buildMessageMarkdown(const PreparedShare& share, const ShareWordingPtr& wording = {});
// The archive's entries with their contents read whole (small shares, and checks).
QCoro::Task<std::vector<ZipEntry>> buildZipEntries(PreparedShare share, ShareWordingPtr wording = {});
// The same entries over the files' upload sources, for the streamed archive.
std::vector<ZipStreamEntry> buildZipStreamEntries(const PreparedShare& share,
                                                  const ShareWordingPtr& wording = {});
std::int64_t wholeDays(std::optional<std::int64_t> seconds);
std::int64_t clampDays(std::int64_t days, std::optional<std::int64_t> maximum);
QCoro::Task<PublishPlan> buildPublishPlan(PreparedShare share, PublishPlanOptions options);

QString shortUrlFor(const QString& slug, const QString& base = sharePageBase());
QString consoleUrlFor(const QString& kind, const QString& base = consoleBase());

} // namespace norv::core
