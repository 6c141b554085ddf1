// Share normalization from arbitrary inputs. A JSON object describes the share input (text, url, title,
// files and items with their declared sizes, chat, expiresIn, password, tags) and the context's retention
// bounds; any other input is split at NUL bytes into text, URL and title. A prepared share stays within
// the protocol limits; a refusal is a NorvShareError and nothing else.
#include "core/constants.h"
#include "core/error.h"
#include "core/normalize.h"
#include "fuzz/fuzz_support.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <limits>

using namespace norv::core;
using norv::fuzz::require;

namespace {

// A file of any declared size; normalization looks at sizes only and never reads.
class SizedSource final : public UploadSource {
public:
    SizedSource(std::int64_t size, QString mime, QString name) : m_size(size), m_mime(std::move(mime)), m_name(std::move(name)) {}
    std::int64_t size() const override { return m_size; }
    QString mime() const override { return m_mime; }
    QString name() const override { return m_name; }
    // Without co_await or co_return this is an ordinary function, so broken() aborts at the call
    // itself, even if the returned task would never be awaited.
    QCoro::Task<QByteArray> read(std::int64_t, std::int64_t) override { norv::fuzz::broken("normalization reads no file"); }

private:
    std::int64_t m_size;
    QString m_mime;
    QString m_name;
};

// A missing key and a value of another type both give nullopt, while an empty string stays a
// present value, so the two cases reach normalization separately.
std::optional<QString> optText(const QJsonObject& o, const char* key) {
    const QJsonValue v = o.value(QLatin1String(key));
    return v.isString() ? std::optional<QString>(v.toString()) : std::nullopt;
}
std::optional<double> optNumber(const QJsonObject& o, const char* key) {
    const QJsonValue v = o.value(QLatin1String(key));
    return v.isDouble() ? std::optional<double>(v.toDouble()) : std::nullopt;
}
std::optional<std::int64_t> optWhole(const QJsonObject& o, const char* key) {
    const auto number = optNumber(o, key);
    // The bounds come before the cast because converting a double outside the int64 range is
    // undefined. 9.0e15 lies below 2^53, so whole numbers in range are exact; the negated test
    // also turns away NaN. Fractions are cut toward zero: 2.9 gives 2.
    if (!number || !(*number >= -9.0e15 && *number <= 9.0e15)) return std::nullopt;
    return static_cast<std::int64_t>(*number);
}

// Lenient about shape: a value that is not an array gives no files, and an entry that is not an
// object still gives one. For example, [5] yields a single file with an empty name and a declared
// size of 0.
std::vector<FileInput> filesOf(const QJsonValue& list) {
    std::vector<FileInput> files;
    for (const QJsonValue& entry : list.toArray()) {
        const QJsonObject o = entry.toObject();
        FileInput file;
        file.name = o.value(QLatin1String("name")).toString();
        file.mime = optText(o, "mime");
        file.type = optText(o, "type");
        file.width = optWhole(o, "width");
        file.height = optWhole(o, "height");
        file.durationMs = optWhole(o, "durationMs");
        file.caption = optText(o, "caption");
        file.text = optText(o, "text");
        // A "bytes" string takes precedence over "size". Its UTF-8 encoding is the content, with
        // no further decoding, so "é" makes a file of two bytes.
        if (o.value(QLatin1String("bytes")).isString()) {
            file.data = Content(o.value(QLatin1String("bytes")).toString().toUtf8());
        } else {
            // A missing or out-of-range size becomes 0, but a negative one is kept: 1e16 gives 0
            // and -1 stays -1, which normalization then has to deal with.
            const std::int64_t declared = optWhole(o, "size").value_or(0);
            file.data = Content(std::make_shared<SizedSource>(declared, file.mime.value_or(QString()), file.name));
        }
        files.push_back(std::move(file));
    }
    return files;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    norv::fuzz::ensureApplication();
    const QByteArray bytes = norv::fuzz::bytesOf(data, size);
    ShareInput input;
    PrepareContext context;
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    // Valid JSON whose top level is an array also takes the other branch, so [1] is used as plain
    // text.
    if (parseError.error == QJsonParseError::NoError && document.isObject()) {
        const QJsonObject o = document.object();
        input.text = optText(o, "text");
        input.url = optText(o, "url");
        input.title = optText(o, "title");
        input.password = optText(o, "password");
        input.expiresIn = optNumber(o, "expiresIn");
        input.files = filesOf(o.value(QLatin1String("files")));
        input.items = filesOf(o.value(QLatin1String("items")));
        if (o.value(QLatin1String("chat")).isObject()) input.chat = o.value(QLatin1String("chat")).toObject();
        for (const QJsonValue& tag : o.value(QLatin1String("tags")).toArray())
            input.tags.append(tag.toString());
        context.defaultExpiresIn = optNumber(o, "defaultExpiresIn");
        context.maxExpiresIn = optNumber(o, "maxExpiresIn");
        // Runs outside the try block below, so an exception from here would end the run and not
        // count as a refusal.
        if (o.value(QLatin1String("chat")).isObject()) (void)validateChatPayload(o.value(QLatin1String("chat")).toObject());
    } else {
        const QList<QByteArray> parts = bytes.split('\0');
        // An empty first part leaves the text unset, whereas an empty URL or title is still set.
        // Parts "a", "" and "t" give text "a", an empty URL and title "t"; further parts are
        // ignored.
        if (!parts.value(0).isEmpty()) input.text = QString::fromUtf8(parts.value(0));
        if (parts.size() > 1) input.url = QString::fromUtf8(parts.value(1));
        if (parts.size() > 2) input.title = QString::fromUtf8(parts.value(2));
    }

    (void)isEmptyShare(input);
    // Other exception types escape and stop the run. A failed require() aborts and does not throw,
    // so the catch cannot hide it.
    try {
        const PreparedShare prepared = prepareShare(input, context);
        require(!prepared.kind.isEmpty(), "a prepared share has a kind");
        require(prepared.title.size() <= MAX_TITLE_CHARS, "the title is within its limit", prepared.title);
        require(static_cast<int>(prepared.files.size()) <= MAX_ITEMS, "the files are within their limit");
        // Measured in UTF-8 bytes, unlike the title, whose size() counts UTF-16 units.
        if (prepared.text) require(prepared.text->toUtf8().size() <= MAX_TEXT_BYTES, "the text is within its limit");
        for (const PreparedFile& file : prepared.files)
            require(file.size >= 0 && file.size <= MAX_FILE_BYTES, "a file size is within its limit",
                    QString::number(file.size));
        if (prepared.expiresIn) require(*prepared.expiresIn > 0, "a retention is positive", QString::number(*prepared.expiresIn));
    } catch (const NorvShareError& refused) {
        require(!refused.code().isEmpty() && !refused.message().isEmpty(), "a refusal has a code and a message");
    }
    return 0;
}
