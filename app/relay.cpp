/*
 * Sends the shares an extension has left pending with the host, and hands that extension the
 * sign-in token. relayExtensionPending() scans the host's entries, parses each manifest, passes
 * over those that are not due, builds a ShareInput from the staged part and sends it, then has the
 * host remove the entry or record the failure. listExtensionPending() reads the same manifests for
 * display only. No state is kept here between calls: the attempt count and the next attempt time
 * are read from the manifests on each pass.
 */
#include "app/relay.h"

#include "core/content.h"
#include "core/error.h"
#include "core/queue_storage.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <cmath>

namespace norv::app {

namespace {

// Accepts a JSON number only if it is finite and within 2^53, the range in which a double holds
// whole numbers exactly; this also keeps the cast in range. Fractions are cut, so 1.9 gives 1.
// Anything else gives nullopt, and callers choose their own default.
std::optional<std::int64_t> number(const QJsonValue& v) {
    if (!v.isDouble() || !std::isfinite(v.toDouble()) || std::fabs(v.toDouble()) > 9007199254740992.0)
        return std::nullopt;
    return static_cast<std::int64_t>(v.toDouble());
}

// A missing value or one of another type becomes "", so callers need a single isEmpty() test.
QString nonEmptyString(const QJsonValue& v) { return v.isString() ? v.toString() : QString(); }

// Builds the text that goes into the result and back to the host. One level of cause is added, as
// in "send failed [Error: timeout]"; a cause of an unknown type adds nothing.
QString failureText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const core::NorvShareError& e) {
        QString message = e.message();
        if (e.cause()) {
            try {
                std::rethrow_exception(e.cause());
            } catch (const core::NorvShareError& cause) {
                message += QStringLiteral(" [NorvShareError: %1]").arg(cause.message());
            } catch (const std::exception& cause) {
                message += QStringLiteral(" [Error: %1]").arg(QString::fromUtf8(cause.what()));
            } catch (...) {
            }
        }
        return message;
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

} // namespace

bool isMacHost(HostCommands& host) {
    try {
        // If the host cannot answer, the platform this was built for decides.
        return host.getPlatform() == QLatin1String("macos");
    } catch (...) {
#if defined(Q_OS_MACOS)
        return true;
#else
        return false;
#endif
    }
}

TokenTiming tokenTiming(const QString& accessToken, std::optional<double> expiresInSeconds, std::int64_t nowMs) {
    TokenTiming timing;
    const QStringList parts = accessToken.split(QLatin1Char('.'));
    if (parts.size() >= 2) {
        // The second dot-separated part of a JWT is its payload. If it does not decode to a JSON
        // object, the object here is empty, the lookups below find nothing and the expiry falls
        // back to expiresInSeconds.
        const QByteArray payload = QByteArray::fromBase64(parts[1].toLatin1(), QByteArray::Base64UrlEncoding);
        const QJsonObject o = QJsonDocument::fromJson(payload).object();
        const QJsonValue exp = o.value(QStringLiteral("exp"));
        // A lifetime beyond a century is not one; reading it would overflow a time stamp.
        if (exp.isDouble() && std::isfinite(exp.toDouble()) && exp.toDouble() > 0 && exp.toDouble() < 4.0e9)
            timing.expiresAtMs = static_cast<std::int64_t>(exp.toDouble()) * 1000;
        // The first name that is present and not null decides, even if its value is unusable: with
        // a numeric "sub" and a string "uid" the user id stays unset.
        for (const char* name : {"sub", "uid", "user_id", "userId"}) {
            const QJsonValue v = o.value(QLatin1String(name));
            if (v.isUndefined() || v.isNull()) continue;
            if (v.isString() && !v.toString().isEmpty()) timing.userId = v.toString();
            break;
        }
    }
    // Used only when the token gave no expiry of its own. With nowMs 1000 and 3600 seconds the
    // result is 3601000. The cap of 3.2e8 seconds, about ten years, keeps the conversion from
    // overflowing.
    if (!timing.expiresAtMs && expiresInSeconds && std::isfinite(*expiresInSeconds) && *expiresInSeconds > 0)
        timing.expiresAtMs = nowMs + static_cast<std::int64_t>(std::min(*expiresInSeconds, 3.2e8) * 1000.0);
    return timing;
}

bool mirrorTokenToAppGroup(HostCommands& host, const QString& accessToken, const std::optional<QString>& refreshToken,
                           const TokenTiming& timing) {
    try {
        // True means that the write did not throw and that the host reports its storage as
        // available afterwards; an exception from either call gives false.
        host.extensionWriteToken(ExtensionToken{accessToken, refreshToken, timing.expiresAtMs, timing.userId});
        return host.extensionStorageStatus().available;
    } catch (...) {
        return false;
    }
}

void clearAppGroupToken(HostCommands& host) {
    try {
        // Clearing is writing a default-constructed token. A failure is swallowed, so the caller
        // cannot tell whether it took effect.
        host.extensionWriteToken(ExtensionToken{});
    } catch (...) {
    }
}

// Text that is not a JSON object, or has no "staged" object, is refused, so both readers below can
// take "staged" without checking it again.
std::optional<QJsonObject> parsePending(const QString& text) {
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
    if (!doc.isObject() || !doc.object().value(QStringLiteral("staged")).isObject()) return std::nullopt;
    return doc.object();
}

QString attachmentPath(const QString& dir, const QString& fileName, const std::function<QString(const QString&)>& invalidText) {
    QString name = fileName;
    // Backslashes are turned first, so "..\x" is split like "../x" and refused. Only a whole ".."
    // segment counts: "a..b" is accepted.
    name.replace(QLatin1Char('\\'), QLatin1Char('/'));
    const bool escapes = name.isEmpty() || name.startsWith(QLatin1Char('/')) ||
                         name.split(QLatin1Char('/')).contains(QStringLiteral(".."));
    if (escapes) throw core::NorvShareError(QStringLiteral("invalid_request"), invalidText(fileName));
    // Trailing slashes are cut before joining: "/q/1//" and "a/b.png" give "/q/1/a/b.png".
    QString base = dir;
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    return base + QLatin1Char('/') + name;
}

QList<ExtensionPendingItem> listExtensionPending(HostCommands& host) {
    QList<ExtensionPendingEntry> entries;
    try {
        entries = host.extensionPendingScan();
    } catch (...) {
        // A failed scan looks the same to the caller as having nothing pending.
        return {};
    }
    QList<ExtensionPendingItem> items;
    for (const ExtensionPendingEntry& entry : entries) {
        const std::optional<QJsonObject> manifest = parsePending(entry.shareJson);
        // Unreadable entries are left out silently here, while the relay reports them, so this
        // list can be shorter than the relay's scanned count.
        if (!manifest) continue;
        const QJsonObject staged = manifest->value(QStringLiteral("staged")).toObject();
        const QJsonObject envelope = staged.value(QStringLiteral("envelope")).toObject();
        ExtensionPendingItem item;
        item.id = entry.id;
        item.dir = entry.dir;
        item.state = nonEmptyString(manifest->value(QStringLiteral("state")));
        item.attempts = static_cast<int>(number(manifest->value(QStringLiteral("attempts"))).value_or(0));
        if (manifest->value(QStringLiteral("lastError")).isString()) item.lastError = manifest->value(QStringLiteral("lastError")).toString();
        // Falls back to the manifest's last update and then to 0 when no creation time was staged.
        item.createdAtMs = number(staged.value(QStringLiteral("createdAt")))
                               .value_or(number(manifest->value(QStringLiteral("updatedAtMs"))).value_or(0));
        // Tries the staged title, then the envelope's, then the first eight characters of the id,
        // so a row has a label whenever the entry has an id.
        item.displayTitle = nonEmptyString(staged.value(QStringLiteral("displayTitle")));
        if (item.displayTitle.isEmpty()) item.displayTitle = nonEmptyString(envelope.value(QStringLiteral("title")));
        if (item.displayTitle.isEmpty()) item.displayTitle = entry.id.left(8);
        if (staged.value(QStringLiteral("displayPreview")).isString())
            item.displayPreview = staged.value(QStringLiteral("displayPreview")).toString();
        item.totalBytes = number(staged.value(QStringLiteral("totalBytes"))).value_or(0);
        item.attachmentCount = static_cast<int>(staged.value(QStringLiteral("attachments")).toArray().size());
        items.append(item);
    }
    return items;
}

// Parses the entries instead of counting the scan, so the number agrees with the list.
int extensionPendingCount(HostCommands& host) { return static_cast<int>(listExtensionPending(host).size()); }

// The client and the options are taken by value and live in the coroutine, but the host is a
// reference and must outlive the whole pass.
QCoro::Task<RelayResult> relayExtensionPending(HostCommands& host, std::shared_ptr<core::NorvShareClient> client,
                                               RelayOptions options) {
    RelayResult result;
    QList<ExtensionPendingEntry> entries;
    try {
        entries = host.extensionPendingScan();
    } catch (...) {
        co_return result;
    }
    result.scanned = static_cast<int>(entries.size());
    // Zero means the system clock. The time is read once, so later entries are judged by the start
    // of the pass even if earlier uploads took long.
    const std::int64_t now = options.now ? options.now : core::systemNowMs();
    const auto text = [&options](const char* key, const TextVars& vars) {
        return options.text ? options.text(QLatin1String(key), vars) : t(DEFAULT_UI_LOCALE, QLatin1String(key), vars);
    };

    for (const ExtensionPendingEntry& entry : entries) {
        // Tested between entries, and those not reached stay as they are. A running send gets the
        // same token through its options.
        if (options.cancel && options.cancel->isCancelled()) break;
        const std::optional<QJsonObject> manifest = parsePending(entry.shareJson);
        if (!manifest) {
            ++result.skipped;
            result.errors.append(text("extension.shareJsonUnparsable", {{QStringLiteral("id"), entry.id}}));
            continue;
        }
        const QJsonObject staged = manifest->value(QStringLiteral("staged")).toObject();
        // An entry marked as uploading may belong to a pass still at work, so it is left alone for
        // 300,000 ms even when force is set. With a last attempt at 1,000,000 it is skipped at
        // 1,299,999 and taken up again at 1,300,000. Without a last attempt the creation time
        // counts.
        if (manifest->value(QStringLiteral("state")).toString() == QLatin1String("uploading")) {
            const std::int64_t last = number(manifest->value(QStringLiteral("lastAttemptAtMs")))
                                          .value_or(number(staged.value(QStringLiteral("createdAt"))).value_or(0));
            if (now - last < 300'000) {
                ++result.skipped;
                continue;
            }
        }
        // Force overrides only this waiting time. A missing or zero time means the entry is due,
        // and so does one equal to now.
        if (!options.force) {
            const std::int64_t next = number(manifest->value(QStringLiteral("nextAttemptAtMs"))).value_or(0);
            if (next != 0 && next > now) {
                ++result.skipped;
                continue;
            }
        }

        // Filled only by the handler below. Success and empty content both continue inside the
        // try, so the code after it runs for failures alone.
        std::exception_ptr failure;
        try {
            const QJsonObject envelope = staged.value(QStringLiteral("envelope")).toObject();
            core::ShareInput input;
            if (const QString v = nonEmptyString(envelope.value(QStringLiteral("text"))); !v.isEmpty()) input.text = v;
            if (const QString v = nonEmptyString(envelope.value(QStringLiteral("url"))); !v.isEmpty()) input.url = v;
            const QString envelopeTitle = nonEmptyString(envelope.value(QStringLiteral("title")));
            const QString displayTitle = nonEmptyString(staged.value(QStringLiteral("displayTitle")));
            // The envelope's title wins here, whereas the list prefers the staged display title.
            if (!envelopeTitle.isEmpty() || !displayTitle.isEmpty())
                input.title = envelope.contains(QStringLiteral("title")) && !envelopeTitle.isEmpty() ? envelopeTitle : displayTitle;
            if (envelope.value(QStringLiteral("chat")).isObject()) input.chat = envelope.value(QStringLiteral("chat")).toObject();
            for (const QJsonValue& av : staged.value(QStringLiteral("attachments")).toArray()) {
                const QJsonObject a = av.toObject();
                const QString fileName = a.value(QStringLiteral("fileName")).toString();
                // A refused name throws, which fails the entire entry; it is not sent with that
                // attachment left out.
                const QString path = attachmentPath(entry.dir, fileName, [&](const QString& name) {
                    return text("extension.invalidAttachmentName", {{QStringLiteral("name"), name}});
                });
                QString mime = a.value(QStringLiteral("mime")).toString();
                if (mime.isEmpty()) mime = QStringLiteral("application/octet-stream");
                QString name = nonEmptyString(a.value(QStringLiteral("originalName")));
                if (name.isEmpty()) name = fileName;
                core::FileInput file;
                file.name = name;
                file.mime = mime;
                const QString type = a.value(QStringLiteral("type")).toString();
                // A type outside these four is sent as a plain file.
                file.type = QStringList{QStringLiteral("image"), QStringLiteral("audio"), QStringLiteral("video"), QStringLiteral("file")}.contains(type)
                                ? type
                                : QStringLiteral("file");
                if (auto w = number(a.value(QStringLiteral("width")))) file.width = w;
                if (auto h = number(a.value(QStringLiteral("height")))) file.height = h;
                if (auto d = number(a.value(QStringLiteral("durationMs")))) file.durationMs = d;
                // Read from the staged path but sent under the original name. An exception here
                // counts as a failed attempt for the entry.
                file.data = core::Content(core::UploadSourcePtr(core::FileSource::open(path, mime, name)));
                input.items.push_back(std::move(file));
            }
            // A title alone is not content. Such an entry is skipped, not failed: it is not
            // removed and its attempt count does not rise, so a later scan can meet it again.
            if (!input.text && !input.url && input.items.empty() && !input.chat) {
                ++result.skipped;
                result.errors.append(text("extension.emptyContent", {{QStringLiteral("id"), entry.id}}));
                continue;
            }
            if (options.onProgress)
                options.onProgress(text("extension.relayProgress",
                                        {{QStringLiteral("title"), displayTitle.isEmpty() ? entry.id.left(8) : displayTitle}}));
            core::SendOptions send;
            send.allowAnonymous = true;
            // The host's pending entry is what a later pass retries, so the send is told not to
            // queue on failure.
            send.queueOnFailure = false;
            send.cancel = options.cancel;
            auto sending = client->send(std::move(input), send);
            co_await sending;
            // Runs only after the send has ended without an exception, so a failed upload keeps
            // its entry.
            host.extensionPendingRemove(entry.id);
            ++result.uploaded;
            continue;
        } catch (...) {
            failure = std::current_exception();
        }
        const QString message = failureText(failure);
        ++result.failed;
        result.errors.append(entry.id + QStringLiteral(": ") + message);
        try {
            // Stores the raised count: 2 becomes 3, and a missing count becomes 1. If the host
            // cannot record it, the pass still goes on to the next entry.
            host.extensionPendingFail(entry.id, message, number(manifest->value(QStringLiteral("attempts"))).value_or(0) + 1);
        } catch (...) {
        }
    }
    co_return result;
}

} // namespace norv::app
