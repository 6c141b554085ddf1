/*
 * Turns raw share input into a prepared share that fits the protocol limits, or throws a reasoned
 * error at the first thing that cannot be accepted. prepareShare takes files, text, URL, chat,
 * title, password and retention in that order, because the title falls back on what the earlier
 * steps produced. Excess that can be cut is cut, mostly with an entry in the shared warnings list;
 * the rest goes through refuse. A chat passes trimChat first and then validateChatPayload, which
 * gathers its violations instead of stopping at the first. The emptiness check and decideKind come
 * last, once the surviving parts are known.
 */
#include "core/normalize.h"

#include "core/constants.h"
#include "core/error.h"
#include "core/ids.h"
#include "core/mime.h"
#include "core/text.h"
#include "core/url/url.h"

#include <QJsonArray>
#include <cmath>

namespace norv::core {

namespace {

// An invalid URL is named in the refusal up to this length.
constexpr int kShownUrlChars = 120;

// Because this never returns, the code after a failed check can rely on the condition it tested.
// The params repeat the limit or offending value apart from the message text.
[[noreturn]] void refuse(const QString& code, const QString& why, const QString& message,
                         const Details& params = {}) {
    throw reasonedError(code, why, message, params);
}

QString number(std::int64_t value) {
    return QString::number(value);
}

bool isWholeNumber(const QJsonValue& v) {
    if (!v.isDouble()) return false;
    const double d = v.toDouble();
    return std::isfinite(d) && std::trunc(d) == d;
}

// Collects violations with their field paths.
class ChatValidator {
public:
    QStringList violations;

    // Adding a violation does not stop the run, so one pass can report several faults. An empty
    // path is shown as "(root)".
    void add(const QString& path, const QString& rule) {
        violations.append((path.isEmpty() ? QStringLiteral("(root)") : path) + QStringLiteral(": ") + rule);
    }

    // Checks an optional or required string member; copies it to out when valid.
    void string(const QJsonObject& in, QJsonObject& out, const QString& key, const QString& path, int minLen,
                int maxLen, bool required) {
        if (!in.contains(key)) {
            if (required) add(path, QStringLiteral("is required"));
            return;
        }
        const QJsonValue v = in.value(key);
        if (!v.isString()) {
            add(path, QStringLiteral("must be a string"));
            return;
        }
        // Length is counted in UTF-16 units, so a character outside the basic plane, such as most
        // emoji, counts as two. With minLen 0 an empty string is valid and copied; with minLen 1,
        // as for a sender, it is a violation.
        const qsizetype n = v.toString().size();
        if (n < minLen) add(path, QStringLiteral("must have at least %1 characters").arg(minLen));
        else if (n > maxLen) add(path, QStringLiteral("must have at most %1 characters").arg(maxLen));
        else out.insert(key, v);
    }

    void enumValue(const QJsonObject& in, QJsonObject& out, const QString& key, const QString& path,
                   const QStringList& values, bool required) {
        if (!in.contains(key)) {
            if (required) add(path, QStringLiteral("is required"));
            return;
        }
        const QJsonValue v = in.value(key);
        // A value of another JSON type gets the same message as an unknown word, and that message
        // lists the accepted values. The comparison is case-sensitive.
        if (!v.isString() || !values.contains(v.toString()))
            add(path, QStringLiteral("must be one of ") + values.join(QStringLiteral(", ")));
        else out.insert(key, v);
    }

    // Bounds are doubles because JSON numbers arrive as doubles, and both ends are inclusive.
    // Passing nullopt as max leaves the range open at the top, as for sentAt. The original JSON
    // value is copied, not a converted one.
    void integer(const QJsonObject& in, QJsonObject& out, const QString& key, const QString& path, double min,
                 std::optional<double> max, bool required) {
        if (!in.contains(key)) {
            if (required) add(path, QStringLiteral("is required"));
            return;
        }
        const QJsonValue v = in.value(key);
        if (!isWholeNumber(v)) {
            add(path, QStringLiteral("must be an integer"));
            return;
        }
        const double d = v.toDouble();
        if (d < min) add(path, QStringLiteral("must be at least %1").arg(jsonNumberText(min)));
        else if (max && d > *max) add(path, QStringLiteral("must be at most %1").arg(jsonNumberText(*max)));
        else out.insert(key, v);
    }
};

// Builds dotted field paths step by step: "messages" and "0" give "messages.0", and adding "text"
// gives "messages.0.text".
QString join(const QString& base, const QString& key) { return base.isEmpty() ? key : base + QLatin1Char('.') + key; }

} // namespace

// Builds a new object from the members that pass, instead of editing the input. The result is
// returned even when checks failed and may then lack members, so a caller must find violations
// empty before using chat.
ChatValidation validateChatPayload(const QJsonObject& chat) {
    ChatValidator check;
    QJsonObject out;
    static const QStringList topLevel{"provider", "conversation", "captureMethod", "messages", "note"};
    for (auto it = chat.begin(); it != chat.end(); ++it)
        if (!topLevel.contains(it.key())) check.add(it.key(), QStringLiteral("unknown field"));

    check.enumValue(chat, out, "provider", "provider", enums::chatProvider(), true);

    // A missing member and one of the wrong type each give a single violation, and the members
    // inside are then not checked.
    if (!chat.contains("conversation")) check.add("conversation", QStringLiteral("is required"));
    else if (!chat.value("conversation").isObject()) check.add("conversation", QStringLiteral("must be an object"));
    else {
        // Only the members named here are copied to conv, which is how unknown ones drop out. A
        // new conversation field has to be added here or it is lost without a violation.
        const QJsonObject in = chat.value("conversation").toObject();
        QJsonObject conv;
        check.string(in, conv, "id", "conversation.id", 0, 128, false);
        check.string(in, conv, "name", "conversation.name", 0, 128, false);
        check.enumValue(in, conv, "type", "conversation.type", enums::conversationType(), true);
        check.integer(in, conv, "participantCount", "conversation.participantCount", 1, 100000, false);
        out.insert("conversation", conv);
    }

    check.enumValue(chat, out, "captureMethod", "captureMethod", enums::captureMethod(), true);

    if (!chat.contains("messages")) check.add("messages", QStringLiteral("is required"));
    else if (!chat.value("messages").isArray()) check.add("messages", QStringLiteral("must be an array"));
    else {
        const QJsonArray messages = chat.value("messages").toArray();
        // A wrong count does not end the check: the entries are still walked, so their own faults
        // are reported beside it. Through prepareShare the upper limit is already met, since
        // trimChat has cut the list.
        if (messages.isEmpty()) check.add("messages", QStringLiteral("must have at least 1 entry"));
        else if (messages.size() > MAX_CHAT_MESSAGES)
            check.add("messages", QStringLiteral("must have at most %1 entries").arg(MAX_CHAT_MESSAGES));
        QJsonArray outMessages;
        for (qsizetype i = 0; i < messages.size(); ++i) {
            const QString path = join("messages", QString::number(i));
            // A skipped entry makes outMessages shorter than the input, but only in a result that
            // carries a violation. The path uses the input index, so later entries keep their
            // right numbers.
            if (!messages.at(i).isObject()) {
                check.add(path, QStringLiteral("must be an object"));
                continue;
            }
            const QJsonObject in = messages.at(i).toObject();
            QJsonObject msg;
            check.string(in, msg, "id", join(path, "id"), 0, 128, false);
            // The sender is the only string required in a message. trimChat fills in a missing or
            // blank one beforehand, so on that route this mainly catches a sender that is not a
            // string.
            check.string(in, msg, "sender", join(path, "sender"), 1, 128, true);
            check.integer(in, msg, "sentAt", join(path, "sentAt"), 0, std::nullopt, false);
            check.enumValue(in, msg, "type", join(path, "type"), enums::messageType(), true);
            check.string(in, msg, "text", join(path, "text"), 0, MAX_MESSAGE_CHARS, false);
            // The highest value is MAX_ITEMS - 1 because indexes start at 0, so it is the last
            // position in a full list of items.
            check.integer(in, msg, "itemIndex", join(path, "itemIndex"), 0, MAX_ITEMS - 1, false);
            check.string(in, msg, "replyToId", join(path, "replyToId"), 0, 128, false);
            if (in.contains("meta")) {
                const QJsonValue meta = in.value("meta");
                if (!meta.isObject()) check.add(join(path, "meta"), QStringLiteral("must be an object"));
                else {
                    const QJsonObject m = meta.toObject();
                    // meta is a flat map of strings and is copied whole or not at all: one bad
                    // value withholds it. Every bad key is still reported under its own path, such
                    // as "messages.0.meta.lang".
                    bool ok = true;
                    for (auto it = m.begin(); it != m.end(); ++it) {
                        if (!it.value().isString()) {
                            check.add(join(join(path, "meta"), it.key()), QStringLiteral("must be a string"));
                            ok = false;
                        }
                    }
                    if (ok) msg.insert("meta", m);
                }
            }
            outMessages.append(msg);
        }
        out.insert("messages", outMessages);
    }

    check.string(chat, out, "note", "note", 0, 2000, false);
    return {out, check.violations};
}

namespace {

// Name, MIME type and item type are settled in this order because each feeds the next: resolveMime
// gets the cleaned name, and classifyMime gets the resolved MIME type. Refusals throw out of
// prepareShare, so one bad file refuses the whole share.
PreparedFile prepareFile(const FileInput& file, QList<ShareWarning>& warnings) {
    PreparedFile out;
    out.name = sanitizeFileName(file.name.isEmpty() ? QStringLiteral("file") : file.name);
    out.mime = resolveMime(out.name, file.mime.value_or(QString()));
    // A type given by the caller wins over the one derived from the MIME type. It is taken as it
    // stands, which is why the list check follows.
    out.type = file.type ? *file.type : classifyMime(out.mime);
    if (!enums::itemType().contains(out.type))
        refuse(QStringLiteral("invalid_request"), reason::unknownItemType,
               QStringLiteral("unknown item type: ") + out.type, {{QStringLiteral("type"), out.type}});
    out.size = contentSize(file.data);
    // A source that cannot tell its size (a negative count) is refused, never sent with a size the
    // service would misread.
    if (out.size < 0)
        refuse(QStringLiteral("invalid_request"), reason::fileSizeInvalid,
               QStringLiteral("the size of a file is unknown"), {{QStringLiteral("name"), out.name}});
    if (out.size > MAX_FILE_BYTES)
        refuse(QStringLiteral("payload_too_large"), reason::fileTooLarge,
               QStringLiteral("a file is larger than %1 bytes").arg(MAX_FILE_BYTES),
               {{QStringLiteral("limit"), number(MAX_FILE_BYTES)}});
    // A file of zero bytes is accepted and only warned about. Negative sizes have been refused
    // above, so zero here really means empty.
    if (out.size == 0) warnings.append({warning::emptyFile, {{QStringLiteral("name"), out.name}}});
    out.clientItemId = newClientItemId();
    // A width or height of 0 is treated as not given, while a duration of 0 is kept.
    if (file.width && *file.width != 0) out.width = file.width;
    if (file.height && *file.height != 0) out.height = file.height;
    if (file.durationMs) out.durationMs = file.durationMs;
    // The two limits use different units: the caption is cut by characters, the text by UTF-8
    // bytes. Neither cut adds a warning.
    if (file.caption && !file.caption->isEmpty()) out.caption = truncateChars(*file.caption, 1000);
    if (file.text && !file.text->isEmpty()) out.text = truncateUtf8(*file.text, 20000);
    out.source = contentSource(file.data, out.mime, out.name);
    // The raw data is kept beside the source so that later steps can make a source of their own
    // from it, as buildZipStreamEntries does.
    out.raw = file.data;
    return out;
}

// Shortens messages and fills in senders before the chat is validated.
QJsonObject trimChat(const QJsonObject& chat, const ShareWording& wording, QList<ShareWarning>& warnings) {
    // Works on a copy and repairs only what can be repaired. If messages is missing or not an
    // array, the chat is returned unchanged and validateChatPayload reports the fault.
    QJsonObject out = chat;
    if (!chat.value("messages").isArray()) return out;
    const QJsonArray messages = chat.value("messages").toArray();
    if (messages.size() > MAX_CHAT_MESSAGES)
        warnings.append({warning::chatTruncated, {{QStringLiteral("max"), number(MAX_CHAT_MESSAGES)}}});
    QJsonArray kept;
    // Keeps the first MAX_CHAT_MESSAGES entries and drops those after them. The warning is added
    // once, however many are dropped.
    for (qsizetype i = 0; i < messages.size() && i < MAX_CHAT_MESSAGES; ++i) {
        QJsonValue value = messages.at(i);
        // An entry that is not an object is kept as it is, so the validator can name it by its
        // index.
        if (value.isObject()) {
            QJsonObject msg = value.toObject();
            if (msg.value("text").isString() && !msg.value("text").toString().isEmpty())
                msg.insert("text", truncateChars(msg.value("text").toString(), MAX_MESSAGE_CHARS));
            const QJsonValue sender = msg.value("sender");
            // Undefined means the key is missing, and toString then gives an empty string. So a
            // missing sender and one of only spaces both get the wording for an unknown sender,
            // while a null or a number is left for the validator to refuse.
            if (sender.isString() || sender.isUndefined()) {
                QString s = trimmed(sender.toString());
                if (s.isEmpty()) s = wording.text(share_text::unknownSender);
                // 128 matches the sender limit in validateChatPayload. Raising it here alone would
                // turn long senders into violations instead of cutting them.
                msg.insert("sender", truncateChars(s, 128));
            }
            value = msg;
        }
        kept.append(value);
    }
    out.insert("messages", kept);
    return out;
}

// A chat, text or URL alone gives "chat", "text" or "link", and files alone give their common
// type. Any mix of these sorts gives "mixed". Text and URL are read from the raw input, where
// blank ones count as absent.
QString decideKind(const ShareInput& input, bool hasChat, const std::vector<PreparedFile>& files) {
    const bool hasText = input.text && !isBlank(*input.text);
    const bool hasUrl = input.url && !isBlank(*input.url);
    if (hasChat) return (files.empty() && !hasText && !hasUrl) ? QStringLiteral("chat") : QStringLiteral("mixed");
    if (files.size() == 1) return (hasText || hasUrl) ? QStringLiteral("mixed") : files.front().type;
    if (files.size() > 1) {
        if (hasText || hasUrl) return QStringLiteral("mixed");
        // Files of one type share that type as the kind; a single file that differs from the first
        // makes it "mixed".
        for (const auto& f : files)
            if (f.type != files.front().type) return QStringLiteral("mixed");
        return files.front().type;
    }
    if (hasText && hasUrl) return QStringLiteral("mixed");
    if (hasUrl) return QStringLiteral("link");
    // Reached with text alone. With nothing at all it would give "text" too, but prepareShare
    // refuses an empty share before calling this.
    return QStringLiteral("text");
}

} // namespace

PreparedShare prepareShare(const ShareInput& input, const PrepareContext& context) {
    PreparedShare out;
    // An alias into the result, so what prepareFile and trimChat append ends up in out.warnings in
    // the order of the steps.
    QList<ShareWarning>& warnings = out.warnings;
    const ShareWordingPtr wording = wordingOr(context.wording);

    // The limit counts both lists together and is checked before any file is prepared.
    const std::size_t fileCount = input.items.size() + input.files.size();
    if (fileCount > static_cast<std::size_t>(MAX_ITEMS))
        refuse(QStringLiteral("invalid_request"), reason::tooManyFiles,
               QStringLiteral("more than %1 files").arg(MAX_ITEMS),
               {{QStringLiteral("max"), number(MAX_ITEMS)}});

    out.files.reserve(fileCount);
    // Entries of items come before those of files, and this order is kept in out.files. The first
    // one also gives its name to the title of a share with several files.
    for (const auto* list : {&input.items, &input.files})
        for (const FileInput& file : *list) out.files.push_back(prepareFile(file, warnings));

    // Body text.
    if (input.text) {
        // The limit is in UTF-8 bytes, so text outside ASCII reaches it with fewer characters. If
        // nothing is left after normalizing, out.text stays unset and the share may be refused as
        // empty below.
        QString text = normalizeWhitespace(*input.text);
        if (utf8Bytes(text) > MAX_TEXT_BYTES) {
            text = truncateUtf8(text, MAX_TEXT_BYTES);
            warnings.append({warning::textTruncated, {{QStringLiteral("max"), number(MAX_TEXT_BYTES)}}});
        }
        if (!text.isEmpty()) out.text = text;
    }

    // URL.
    std::optional<url::Url> parsedUrl;
    if (input.url && !isBlank(*input.url)) {
        const QString raw = trimmed(*input.url);
        parsedUrl = url::parse(raw);
        // Captures raw by reference and names at most kShownUrlChars of it. refuse throws, so
        // parsedUrl is only dereferenced below when it holds a value.
        const auto invalid = [&raw] {
            refuse(QStringLiteral("invalid_request"), reason::urlInvalid, QStringLiteral("not a valid URL"),
                   {{QStringLiteral("url"), truncateChars(raw, kShownUrlChars)}});
        };
        if (!parsedUrl) invalid();
        // Tested before the stricter check below, so that a parsable URL with another scheme, such
        // as ftp, gets its own reason instead of the general one for invalid URLs.
        if (parsedUrl->scheme != QLatin1String("http") && parsedUrl->scheme != QLatin1String("https"))
            refuse(QStringLiteral("invalid_request"), reason::urlSchemeRefused,
                   QStringLiteral("only http and https URLs are taken"));
        if (raw.size() > MAX_URL_CHARS)
            refuse(QStringLiteral("invalid_request"), reason::urlTooLong,
                   QStringLiteral("the URL is longer than %1 characters").arg(MAX_URL_CHARS),
                   {{QStringLiteral("max"), number(MAX_URL_CHARS)}});
        // The service takes a link only as a valid URL string: refuse here what it would refuse.
        if (!url::isValidHttpUrl(raw)) invalid();
        out.url = parsedUrl->href();
    }

    // Chat.
    if (input.chat) {
        // Trimming has to come first: without it, surplus messages and missing senders would be
        // violations and refuse the share, where now they are cut or filled in.
        const QJsonObject trimmedChat = trimChat(*input.chat, *wording, warnings);
        ChatValidation validation = validateChatPayload(trimmedChat);
        if (!validation.violations.isEmpty()) {
            const QString violations = validation.violations.join(QStringLiteral("; "));
            refuse(QStringLiteral("invalid_request"), reason::chatInvalid,
                   QStringLiteral("the chat record is not valid: ") + violations,
                   {{QStringLiteral("issues"), QString::number(validation.violations.size())},
                    {QStringLiteral("violations"), violations}});
        }
        out.chat = validation.chat;
    }

    // Title, first match wins.
    QString title;
    const QString givenTitle = input.title ? normalizeWhitespace(*input.title) : QString();
    // The order is the given title, the conversation name, then a title made from the text. A
    // given title that is empty after normalizing counts as not given.
    if (!givenTitle.isEmpty()) title = givenTitle;
    else if (out.chat && !out.chat->value("conversation").toObject().value("name").toString().isEmpty())
        title = out.chat->value("conversation").toObject().value("name").toString();
    else if (out.text) title = makeTitle(*out.text);
    // Also reached when the text yields no title. A single file lends its name, several share a
    // wording with the first name and the count, and a URL gives its host name.
    if (title.isEmpty()) {
        if (out.files.size() == 1) title = out.files.front().name;
        else if (out.files.size() > 1)
            title =
                wording->text(share_text::filesTitle, {{QStringLiteral("first"), out.files.front().name},
                                                       {QStringLiteral("count"), qint64(out.files.size())}});
        else if (parsedUrl && !parsedUrl->hostname().isEmpty()) title = parsedUrl->hostname();
        else
            title = wording->text(share_text::untitled);
    }
    // Applies to a title from any source, so a long file name or conversation name can bring this
    // warning too.
    if (title.size() > MAX_TITLE_CHARS) {
        title = truncateChars(title, MAX_TITLE_CHARS);
        warnings.append({warning::titleTruncated, {}});
    }
    out.title = title;

    // Password.
    if (input.password) {
        // The password is measured and stored exactly as given, without trimming, so spaces at
        // either end count.
        const qsizetype n = input.password->size();
        if (n < MIN_PASSWORD_CHARS || n > MAX_PASSWORD_CHARS)
            refuse(QStringLiteral("invalid_request"), reason::passwordLength,
                   QStringLiteral("the access password must have %1 to %2 characters")
                       .arg(MIN_PASSWORD_CHARS)
                       .arg(MAX_PASSWORD_CHARS),
                   {{QStringLiteral("min"), number(MIN_PASSWORD_CHARS)},
                    {QStringLiteral("max"), number(MAX_PASSWORD_CHARS)}});
        out.password = *input.password;
    }

    // Retention in seconds.
    auto usable = [](const std::optional<double>& v) { return v && !std::isnan(*v); };
    double expires = usable(input.expiresIn)          ? *input.expiresIn
                     : usable(context.defaultExpiresIn) ? *context.defaultExpiresIn
                                                        : static_cast<double>(DEFAULT_EXPIRES_IN);
    // Retention stays a whole number of seconds that an int64 holds, whatever limit a plan names.
    constexpr double kLargestRetention = 9007199254740992.0; // 2^53
    // A limit under one second (zero, negative) names no retention a share could have: it is ignored
    // like a missing one, instead of making every retention zero or negative.
    const bool usableMaximum = usable(context.maxExpiresIn) && *context.maxExpiresIn >= 1;
    const double maximum =
        std::min(usableMaximum ? *context.maxExpiresIn : static_cast<double>(MAX_EXPIRES_IN), kLargestRetention);
    // Out-of-range values are moved to the nearest bound, not refused, and the warning carries the
    // value applied.
    if (expires < MIN_EXPIRES_IN) {
        expires = MIN_EXPIRES_IN;
        warnings.append({warning::retentionRaised, {{QStringLiteral("seconds"), number(MIN_EXPIRES_IN)}}});
    } else if (expires > maximum) {
        expires = maximum;
        warnings.append({warning::retentionLowered, {{QStringLiteral("seconds"), jsonNumberText(maximum)}}});
    }
    // Rounds to the nearest second with halves going up: 3600.4 becomes 3600 and 3600.5 becomes
    // 3601.
    out.expiresIn = static_cast<std::int64_t>(std::floor(expires + 0.5));

    // Checked on the prepared parts, not the input, since normalizing can leave a text empty. A
    // file of zero bytes still counts as content.
    if (!out.text && !out.url && !out.chat && out.files.empty())
        refuse(QStringLiteral("invalid_request"), reason::shareEmpty, QStringLiteral("the share is empty"));

    out.kind = decideKind(input, out.chat.has_value(), out.files);
    return out;
}

// Lists the warning codes that the steps above can append. A new warning has to be added here as
// well, or users of this list will not know it.
const QStringList& warningReasons() {
    static const QStringList all{warning::textTruncated,   warning::emptyFile,
                                 warning::chatTruncated,   warning::titleTruncated,
                                 warning::retentionRaised, warning::retentionLowered};
    return all;
}

// Looks at the raw input only, so it can be called without preparing anything and does not throw
// for a bad URL or chat. A chat counts by its presence, even when it would fail validation.
bool isEmptyShare(const ShareInput& input) {
    return (!input.text || isBlank(*input.text)) && (!input.url || isBlank(*input.url)) && input.items.empty() &&
           input.files.empty() && !input.chat;
}

} // namespace norv::core
