/*
 * Decides in which form a prepared share is published and builds the content for it.
 * decidePublishMode picks link, doc, message or zip, and buildPublishPlan follows that choice: a
 * link plan carries only a URL, while the others carry one file to upload. The same Markdown
 * summary serves as the whole file in message mode and as message.md inside an archive. Retention
 * is turned from seconds into whole days and held within the limits in the options.
 */
#include "core/publish_plan.h"

#include "core/constants.h"
#include "core/mime.h"
#include "core/text.h"

#include <QDateTime>
#include <QJsonArray>
#include <QTimeZone>

namespace norv::core {

namespace {
// Takes base by value because it is shortened in place. Removing all trailing slashes lets callers
// add exactly one, whether base ends in none or several.
QString withoutTrailingSlashes(QString base) {
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    return base;
}
} // namespace

// The first three modes each need one sort of content and nothing else. All other cases become an
// archive, among them a chat on its own, several files, or a single file whose MIME type is not
// allowed as a doc.
QString decidePublishMode(const PreparedShare& share) {
    const bool text = share.text && !isBlank(*share.text);
    const bool chat = share.chat.has_value();
    const bool url = share.url && !share.url->isEmpty();
    if (!text && !chat && !url && share.files.size() == 1 && isDocMimeAllowed(share.files.front().mime))
        return QStringLiteral("doc");
    if (url && !text && !chat && share.files.empty()) return QStringLiteral("link");
    if (text && !chat && !url && share.files.empty()) return QStringLiteral("message");
    return QStringLiteral("zip");
}

// Formatted in UTC, so the same instant gives the same name in every time zone: 0 gives
// 19700101-000000.
QString formatStamp(std::int64_t nowMs) {
    return QDateTime::fromMSecsSinceEpoch(nowMs, QTimeZone::utc())
        .toString(QStringLiteral("yyyyMMdd-HHmmss"));
}

QString zipFileName(std::int64_t nowMs) {
    return QStringLiteral("norv-share-") + formatStamp(nowMs) + QStringLiteral(".zip");
}

QString messageFileName(std::int64_t nowMs, const QString& ext, const ShareWordingPtr& wording) {
    return wordingOr(wording)->text(share_text::textFileName,
                                    {{QStringLiteral("stamp"), formatStamp(nowMs)}}) +
           QLatin1Char('.') + ext;
}

QString buildMessageMarkdown(const PreparedShare& share, const ShareWordingPtr& wordingGiven) {
    const ShareWordingPtr wording = wordingOr(wordingGiven);
    const auto text = [&wording](const QString& key, const ShareWording::Values& values = {}) {
        return wording->text(key, values);
    };
    // Each block is followed by an empty entry, which becomes a blank line when the list is joined
    // and keeps Markdown blocks apart.
    QStringList lines;
    lines << QStringLiteral("# ") + share.title << QString();
    if (share.text && !isBlank(*share.text)) lines << trimmed(*share.text) << QString();
    if (share.url && !share.url->isEmpty())
        lines << text(share_text::link, {{QStringLiteral("url"), *share.url}}) << QString();
    if (share.chat) {
        const QJsonObject& chat = *share.chat;
        const QJsonObject conv = chat.value("conversation").toObject();
        const QJsonArray messages = chat.value("messages").toArray();
        QString name;
        if (conv.contains("name"))
            name = conv.value("name").toString();
        else if (conv.contains("id"))
            name = conv.value("id").toString();
        else
            name = text(share_text::untitledConversation);
        lines << QStringLiteral("## ") +
                     text(share_text::chat, {{QStringLiteral("provider"), chat.value("provider").toString()}})
              << QString();
        lines << QStringLiteral("- ") + text(share_text::conversation,
                                             {{QStringLiteral("name"), name},
                                              {QStringLiteral("type"), conv.value("type").toString()}});
        lines << QStringLiteral("- ") +
                     text(share_text::messageCount, {{QStringLiteral("count"), qint64(messages.size())}});
        if (!chat.value("note").toString().isEmpty())
            lines << QStringLiteral("- ") +
                         text(share_text::note, {{QStringLiteral("note"), chat.value("note").toString()}});
        lines << QString();
        for (const QJsonValue& v : messages) {
            const QJsonObject m = v.toObject();
            QString prefix;
            // sentAt is in milliseconds since the epoch. A missing value and 0 both leave the time
            // out; 1000 is shown as 1970-01-01T00:00:01.000Z.
            const double sentAt = m.value("sentAt").toDouble();
            if (m.contains("sentAt") && sentAt != 0)
                prefix = QLatin1Char('[') +
                         QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(sentAt), QTimeZone::utc())
                             .toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ")) +
                         QStringLiteral("] ");
            QString body = trimmed(m.value("text").toString());
            // A message without text still gets a line, which names its type instead.
            if (body.isEmpty())
                body = text(share_text::withoutText, {{QStringLiteral("type"), m.value("type").toString()}});
            lines << QStringLiteral("- ") + prefix +
                         text(share_text::chatLine, {{QStringLiteral("sender"), m.value("sender").toString()},
                                                     {QStringLiteral("text"), body}});
        }
        lines << QString();
    }
    if (!share.files.empty()) {
        lines << QStringLiteral("## ") + text(share_text::attachments) << QString();
        for (const PreparedFile& f : share.files) {
            // MIME type and size are each left out when empty. With neither, the line is just the
            // file name, so no empty details are shown.
            QStringList details;
            if (!f.mime.isEmpty()) details << f.mime;
            const QString size = wording->fileSize(f.size);
            if (!size.isEmpty()) details << size;
            lines << QStringLiteral("- ") + (details.isEmpty()
                                                 ? f.name
                                                 : text(share_text::attachment,
                                                        {{QStringLiteral("name"), f.name},
                                                         {QStringLiteral("details"),
                                                          details.join(text(share_text::detailSeparator))}}));
        }
        lines << QString();
    }
    QString out = lines.join(QLatin1Char('\n'));
    // Strips the blank lines that the last block leaves behind, so the result ends in exactly one
    // line break whichever blocks were written.
    qsizetype end = out.size();
    while (end > 0 && out.at(end - 1).isSpace())
        --end;
    out.truncate(end);
    return out + QLatin1Char('\n');
}

std::vector<ZipStreamEntry> buildZipStreamEntries(const PreparedShare& share,
                                                  const ShareWordingPtr& wording) {
    std::vector<ZipStreamEntry> entries;
    entries.reserve(share.files.size() + 1);
    // A new source is made from the raw data for each file, instead of reusing the one stored in
    // the prepared file. Files come first in the archive and message.md last.
    for (const PreparedFile& f : share.files)
        entries.push_back(ZipStreamEntry{f.name, contentSource(f.raw, f.mime, f.name), std::nullopt});
    const QString message = buildMessageMarkdown(share, wording);
    if (!isBlank(message))
        entries.push_back(
            ZipStreamEntry{QStringLiteral("message.md"),
                           std::make_shared<BufferSource>(message.toUtf8(), QStringLiteral("text/markdown"),
                                                          QStringLiteral("message.md")),
                           std::nullopt});
    return entries;
}

// The same entries in the same order as buildZipStreamEntries, but with the bytes of every file
// held in memory at once. The parameters are taken by value because a coroutine can outlive the
// caller's objects while it is suspended.
QCoro::Task<std::vector<ZipEntry>> buildZipEntries(PreparedShare share, ShareWordingPtr wording) {
    std::vector<ZipEntry> entries;
    for (const PreparedFile& f : share.files) {
        auto bytesTask = contentBytes(f.raw);
        QByteArray bytes = co_await bytesTask;
        entries.push_back(ZipEntry{f.name, bytes, std::nullopt});
    }
    const QString message = buildMessageMarkdown(share, wording);
    if (!isBlank(message)) entries.push_back(ZipEntry{QStringLiteral("message.md"), message, std::nullopt});
    co_return entries;
}

// Rounds up so that a share is not kept for less time than asked: 86400 seconds give 1 day and
// 90000 give 2. A missing, zero or negative value uses the default retention.
std::int64_t wholeDays(std::optional<std::int64_t> seconds) {
    const std::int64_t s = seconds && *seconds > 0 ? *seconds : DEFAULT_EXPIRES_IN;
    return std::max<std::int64_t>(1, s / 86400 + (s % 86400 != 0 ? 1 : 0)); // no overflow near the top
}

std::int64_t clampDays(std::int64_t days, std::optional<std::int64_t> maximum) {
    // The limit is raised to at least 1 because std::clamp needs its lower bound not above the
    // upper one. With no maximum, 45 days become 30; with a maximum of 0 they become 1.
    const std::int64_t limit = std::max<std::int64_t>(1, maximum.value_or(30));
    return std::clamp<std::int64_t>(days, 1, limit);
}

QCoro::Task<PublishPlan> buildPublishPlan(PreparedShare share, PublishPlanOptions options) {
    PublishPlan plan;
    plan.mode = decidePublishMode(share);
    plan.title = share.title;
    const QString comment = trimmed(share.title);
    // Returns early because a link has no file, and the lines after the branches dereference
    // plan.file. This mode is chosen only when share.url is set, so reading it here is valid.
    if (plan.mode == QLatin1String("link")) {
        plan.url = *share.url;
        plan.keepDays =
            options.anonymous ? 1 : clampDays(wholeDays(share.expiresIn), options.maxLinkKeepDays);
        plan.totalBytes = 0;
        co_return plan;
    }
    const std::int64_t days =
        options.anonymous ? 1 : clampDays(wholeDays(share.expiresIn), options.maxDocExpDays);
    if (!comment.isEmpty()) plan.metadata.comment = comment.left(safeCut(comment, 2048));
    // An anonymous plan gets neither days nor a password in its metadata; its keepDays is still
    // set to 1 below.
    if (!options.anonymous) {
        plan.metadata.expDays = days;
        if (share.password && !share.password->isEmpty()) plan.metadata.password = share.password;
    }
    if (plan.mode == QLatin1String("doc")) {
        // doc mode is chosen only for exactly one file, so front() exists.
        const PreparedFile& f = share.files.front();
        plan.file = DocFile{f.name, f.mime, contentSource(f.raw, f.mime, f.name)};
    } else if (plan.mode == QLatin1String("message")) {
        const QString name = messageFileName(options.now, QStringLiteral("md"), options.wording);
        plan.file =
            DocFile{name, QStringLiteral("text/markdown"),
                    std::make_shared<BufferSource>(buildMessageMarkdown(share, options.wording).toUtf8(),
                                                   QStringLiteral("text/markdown"), name)};
    } else {
        const QString name = zipFileName(options.now);
        // The only branch that suspends. The archive must be finished before the size is read
        // below.
        auto pending = buildZipStream(buildZipStreamEntries(share, options.wording), options.onPreparing,
                                      options.cancel);
        UploadSourcePtr archive = co_await pending;
        plan.file = DocFile{name, QStringLiteral("application/zip"), archive};
    }
    plan.keepDays = days;
    // Each of the three branches above has set plan.file, so the dereference holds.
    plan.totalBytes = plan.file->data->size();
    co_return plan;
}

// A base with or without a trailing slash gives the same result: "base/" and "abc" give
// "base/abc".
QString shortUrlFor(const QString& slug, const QString& base) {
    return withoutTrailingSlashes(base) + QLatin1Char('/') + slug;
}

// Any kind other than "doc" leads to the links page, so a new kind would land there too.
QString consoleUrlFor(const QString& kind, const QString& base) {
    return withoutTrailingSlashes(base) + (kind == QLatin1String("doc") ? QStringLiteral("/console/docs")
                                                                        : QStringLiteral("/console/links"));
}

} // namespace norv::core
