/*
 * Sends one JSON request to a service and gives back its parsed answer, with failures turned into
 * NorvShareError. A request joins base, path and query, awaits a token, checks the URL, builds
 * headers and body, then awaits the exchange and sorts the outcome: transport failure first, then
 * HTTP status, then a cut body, then JSON parsing. The free helpers hold no state and prepare the
 * parts of the request or read an error answer. The client keeps only its options, its base and
 * the network manager, which it either borrows or owns.
 */
#include "manage/manage_http.h"

#include "core/error.h"
#include "core/http_exchange.h"
#include "core/text.h"
#include "core/url/url.h"
#include "manage/log.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QNetworkAccessManager>
#include <QUrl>
#include <stdexcept>

namespace norv::manage {

namespace {

constexpr qsizetype kMaxMessageUnits = 300;

// Status 0 marks a failure without an HTTP answer, and the error is retryable. ms is the limit
// that ran out, not the time measured.
core::NorvShareError timeoutError(int ms) {
    qCInfo(lcTransport) << "request timed out after" << ms << "ms";
    return core::NorvShareError(QStringLiteral("timeout"),
                                QStringLiteral("request timed out (%1 ms)").arg(ms), 0, true);
}

// The detailed reason goes to the log and into the error's cause; the message stays the same for
// every transport failure.
core::NorvShareError transportError(const QString& why) {
    qCInfo(lcTransport).noquote() << "request failed:" << core::logText(why);
    return core::NorvShareError(QStringLiteral("unavailable"), QStringLiteral("network request failed"), 0,
                                true, std::nullopt, std::nullopt,
                                std::make_exception_ptr(std::runtime_error(why.toStdString())));
}

// Booleans and numbers get a JSON-like spelling. A false is the text "false", not an empty one, so
// buildQueryString still sends it.
QString valueText(const QVariant& value) {
    switch (value.typeId()) {
    case QMetaType::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float:
        return core::jsonNumberText(value.toDouble());
    default:
        return value.toString();
    }
}

} // namespace

QString normalizeBaseUrl(const QString& base) {
    QString out = base;
    while (out.endsWith(QLatin1Char('/')))
        out.chop(1);
    return out;
}

QString buildQueryString(const ManageQuery& query) {
    core::url::FormPairs pairs;
    for (const auto& [name, value] : query) {
        // Absent values are skipped before the duplicate check, so a later empty value does not
        // erase an earlier one of the same name.
        if (!value.isValid() || value.isNull()) continue;
        const QString text = valueText(value);
        if (text.isEmpty()) continue;
        bool replaced = false;
        // A repeated name keeps its first position and takes the last value: a="1", b="2", a="3"
        // gives ?a=3&b=2.
        for (auto& pair : pairs)
            if (pair.first == name) {
                pair.second = text;
                replaced = true;
            }
        if (!replaced) pairs.append({name, text});
    }
    if (pairs.isEmpty()) return QString();
    return QLatin1Char('?') + core::url::serializeFormUrlencoded(pairs);
}

bool isRecord(const QJsonValue& value) { return value.isObject(); }

// Rebuilds the value recursively. Array items are kept even when null, because dropping them would
// shift the positions: {"a":null,"b":[null,{"c":null}]} becomes {"b":[null,{}]}.
QJsonValue withoutAbsentMembers(const QJsonValue& value) {
    if (value.isObject()) {
        QJsonObject out;
        const QJsonObject in = value.toObject();
        for (auto it = in.constBegin(); it != in.constEnd(); ++it) {
            if (it.value().isNull() || it.value().isUndefined()) continue;
            out.insert(it.key(), withoutAbsentMembers(it.value()));
        }
        return out;
    }
    if (value.isArray()) {
        QJsonArray out;
        for (const QJsonValue& item : value.toArray())
            out.append(withoutAbsentMembers(item));
        return out;
    }
    return value;
}

QString encodeSlugSegment(const QString& slug) {
    // Percent-encoding leaves dots as they are, so the dot segments have to be refused here. Other
    // slugs are encoded from UTF-8: "a/b" becomes "a%2Fb" and "é" becomes "%C3%A9".
    if (slug.isEmpty() || slug == QLatin1String(".") || slug == QLatin1String(".."))
        throw core::NorvShareError(QStringLiteral("invalid_request"),
                                   QStringLiteral("not a valid short link name"), 0, false);
    // encodeURIComponent: RFC 3986 unreserved characters plus !*'() stay.
    return QString::fromLatin1(slug.toUtf8().toPercentEncoding(QByteArrayLiteral("!*'()")));
}

QString cutText(const QString& text, qsizetype maxUnits) { return text.left(core::safeCut(text, maxUnits)); }

// Reads what it can from the body and never fails on a malformed one. Code, message and details
// fall back separately: a 404 with {"error":"gone"} keeps the code "gone", while its message is
// the raw body text, since there is no "message" member.
core::NorvShareError manageErrorFor(int status, const QByteArray& body, const QByteArray& retryAfter) {
    const QString text = QString::fromUtf8(body);
    QJsonObject object;
    bool isObject = false;
    if (!text.isEmpty()) {
        QJsonParseError parseError;
        const QJsonDocument doc = QJsonDocument::fromJson(body, &parseError);
        if (parseError.error == QJsonParseError::NoError && doc.isObject()) {
            object = doc.object();
            isObject = true;
        }
    }
    // Kept apart from the final code, so that the error still shows whether the service named a
    // code itself or the status supplied it.
    std::optional<QString> serverCode;
    if (isObject) {
        const QJsonValue code = object.value(QLatin1String("error"));
        if (code.isString() && !code.toString().isEmpty()) serverCode = code.toString();
    }
    std::optional<QString> serverMessage;
    if (isObject) {
        const QJsonValue message = object.value(QLatin1String("message"));
        if (message.isString() && !message.toString().isEmpty()) serverMessage = message.toString();
    }
    const QString code = serverCode.value_or(core::codeForStatus(status));
    QString message;
    if (serverMessage)
        message = *serverMessage;
    else if (const QString trimmedText = core::trimmed(text); !trimmedText.isEmpty())
        message = cutText(trimmedText, kMaxMessageUnits);
    else
        message = QStringLiteral("HTTP %1").arg(status);
    std::optional<core::Details> details;
    if (isObject) details = core::normalizeParams(object.value(QLatin1String("params")));
    // The Retry-After header is used only when the body's params gave no details. It is passed on
    // as trimmed text, not parsed.
    if (!details && !retryAfter.trimmed().isEmpty())
        details = core::Details{{QStringLiteral("retryAfter"), QString::fromLatin1(retryAfter.trimmed())}};
    // The status can make an error retryable whatever the service's code says: a 503 with an
    // unknown code is still worth repeating.
    const bool retryable = core::isRetryableCode(code) || status == 429 || status >= 500;
    return core::NorvShareError(code, message, status, retryable, serverCode, details);
}

// m_base reads m_options.apiBase, not the moved-from parameter, so m_options must stay declared
// before m_base. A given base replaces apiBase. A network manager passed in the options is
// borrowed and must outlive this client.
ManageHttpClient::ManageHttpClient(ManageClientOptions options, std::optional<QString> base)
    : m_options(std::move(options)), m_base(normalizeBaseUrl(base.value_or(m_options.apiBase))) {
    if (m_options.network) {
        m_network = m_options.network;
    } else {
        m_ownNetwork = std::make_unique<QNetworkAccessManager>();
        m_network = m_ownNetwork.get();
    }
}

// Defined here because the header only forward-declares QNetworkAccessManager, and unique_ptr
// needs the full type to delete it.
ManageHttpClient::~ManageHttpClient() = default;

// The request is taken by value so that it lives in the coroutine's frame across both waits.
// Members are read after the first wait too, which is why the client must outlive the task.
QCoro::Task<std::optional<QJsonValue>> ManageHttpClient::request(ManageRequest request) {
    const QString address = m_base + request.path + buildQueryString(request.query);

    std::optional<QString> token;
    try {
        // A missing provider, or one that yields nothing, leads to a request without
        // Authorization; only a provider that throws ends the call here, with its exception kept
        // as the cause.
        if (m_options.tokenProvider) {
            auto tokenTask = m_options.tokenProvider();
            token = co_await tokenTask;
        }
    } catch (...) {
        qCInfo(lcTransport).noquote() << "no sign-in for the request:"
                                      << core::logText(core::toError(std::current_exception()).message());
        throw core::NorvShareError(QStringLiteral("AUTH_REQUIRED"),
                                   QStringLiteral("the sign-in could not be read"), 0, false, std::nullopt,
                                   std::nullopt, std::current_exception());
    }

    // Encoded segments (%2F, %3F, %23) must reach the service as they are.
    const QUrl url = QUrl::fromEncoded(address.toUtf8(), QUrl::StrictMode);
    if (!url.isValid() || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")))
        throw transportError(QStringLiteral("invalid request URL"));
    core::HttpExchangeRequest outgoing;
    outgoing.method = request.method.toLatin1();
    outgoing.url = url;
    outgoing.headers.emplaceBack("Accept", "application/json");
    if (token && !token->isEmpty())
        outgoing.headers.emplaceBack("Authorization", "Bearer " + token->toUtf8());
    if (request.json) {
        outgoing.headers.emplaceBack("Content-Type", "application/json");
        // Members holding null are dropped at any depth, so a caller cannot send an explicit null
        // inside an object; a bare null body is still sent as null.
        const QJsonValue body = withoutAbsentMembers(*request.json);
        QByteArray data;
        if (body.isObject())
            data = QJsonDocument(body.toObject()).toJson(QJsonDocument::Compact);
        else if (body.isArray())
            data = QJsonDocument(body.toArray()).toJson(QJsonDocument::Compact);
        else // a bare scalar: wrapped in an array by Qt's writer, so cut back to the value itself
            data = QJsonDocument(QJsonArray{body}).toJson(QJsonDocument::Compact).mid(1).chopped(1);
        outgoing.body =
            std::make_shared<core::BufferSource>(data, QStringLiteral("application/json"), QString());
    }
    // A service that sends a head and stalls, or drips a byte now and then, or answers without end,
    // cannot hold the page forever nor fill the memory.
    outgoing.headMs = m_options.timeoutMs;
    // Each limit covers a different stall: the idle limit ends a silence, the answer limit ends a
    // body that keeps trickling, and the byte limit ends one that is merely too long.
    outgoing.idleMs = m_options.bodyIdleTimeoutMs;
    outgoing.answerMs = m_options.answerTimeoutMs;
    outgoing.maxAnswerBytes = m_options.maxAnswerBytes;
    outgoing.network = m_network;
    auto exchangeTask = core::exchange(std::move(outgoing));
    const core::HttpExchangeResult result = co_await exchangeTask;
    switch (result.failure) {
    case core::HttpFailure::None:
        break;
    case core::HttpFailure::TimedOut:
        throw timeoutError(result.expiredLimitMs);
    case core::HttpFailure::Network:
        throw transportError(result.why);
    // For these three the exchange must have set error, since it is dereferenced unchecked; it is
    // passed on unchanged.
    case core::HttpFailure::Oversized:
    case core::HttpFailure::Cancelled:
    case core::HttpFailure::Body:
        throw *result.error;
    }
    const int status = result.status;
    // Returned before any look at the body, so a 204 is a success without a value.
    if (status == 204) co_return std::nullopt;
    // A body that could not be read whole is no answer: on a success it would pass for an empty or
    // truncated result.
    if (status < 200 || status > 299) throw manageErrorFor(status, result.body, result.retryAfter);
    // Checked after the status, so a refused request whose body was cut still reports its HTTP
    // error. A cut success becomes a retryable transport error.
    if (result.bodyCut) throw transportError(QStringLiteral("the connection ended inside the answer"));
    const QByteArray body = result.body;
    if (body.isEmpty()) co_return std::nullopt;

    QJsonParseError parseError;
    // Qt's reader takes only objects and arrays at the top; a bare scalar is read inside an array.
    QJsonDocument doc = QJsonDocument::fromJson(body, &parseError);
    // For 42 the array [42] yields the scalar. The size check refuses text that is valid only
    // through the brackets: "1,2" gives two items and a blank body none. A JSON null comes back as
    // a null value, unlike the empty result of a 204.
    if (parseError.error != QJsonParseError::NoError) {
        const QJsonDocument wrapped = QJsonDocument::fromJson('[' + body + ']', &parseError);
        if (parseError.error != QJsonParseError::NoError || wrapped.array().size() != 1)
            throw core::NorvShareError(QStringLiteral("internal"),
                                       QStringLiteral("the service's answer is not valid JSON"), status);
        const QJsonValue scalar = wrapped.array().at(0);
        co_return scalar;
    }
    const QJsonValue value = doc.isObject() ? QJsonValue(doc.object()) : QJsonValue(doc.array());
    co_return value;
}

} // namespace norv::manage
