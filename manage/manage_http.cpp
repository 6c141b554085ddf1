#include "manage/manage_http.h"

#include "core/error.h"
#include "core/text.h"
#include "core/url/url.h"
#include "manage/log.h"

#include <QCoro/QCoroNetworkReply>
#include <QIODevice>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>
#include <cstring>
#include <stdexcept>

namespace norv::manage {

namespace {

constexpr qsizetype kMaxMessageUnits = 300;

core::NorvShareError timeoutError(int ms) {
    qCInfo(lcTransport) << "request timed out after" << ms << "ms";
    return core::NorvShareError(QStringLiteral("timeout"),
                                QStringLiteral("request timed out (%1 ms)").arg(ms), 0, true);
}

core::NorvShareError transportError(const QString& why) {
    qCInfo(lcTransport).noquote() << "request failed:" << core::logText(why);
    return core::NorvShareError(QStringLiteral("unavailable"), QStringLiteral("network request failed"), 0,
                                true, std::nullopt, std::nullopt,
                                std::make_exception_ptr(std::runtime_error(why.toStdString())));
}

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

// Network-level failures of a reply (connection, reset, a body cut short), as opposed to the HTTP
// statuses that Qt also reports through error().
// A request body that can be read once. Qt sends a request again on its own when the connection is
// reset while it waits for the answer; with a body it cannot rewind it fails the request instead
// (ContentReSendError), so a write the service may already have made is never made twice.
class OnceDevice final : public QIODevice {
public:
    explicit OnceDevice(QByteArray data) : m_data(std::move(data)) { open(QIODevice::ReadOnly | QIODevice::Unbuffered); }
    bool isSequential() const override { return true; }
    qint64 size() const override { return m_data.size(); }
    qint64 bytesAvailable() const override { return m_data.size() - m_at; }
    bool atEnd() const override { return m_at >= m_data.size(); }
    bool reset() override { return m_at == 0; }

protected:
    qint64 readData(char* out, qint64 maxSize) override {
        const qint64 n = std::min<qint64>(maxSize, m_data.size() - m_at);
        if (n > 0) std::memcpy(out, m_data.constData() + m_at, static_cast<size_t>(n));
        m_at += std::max<qint64>(n, 0);
        return n;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    QByteArray m_data;
    qint64 m_at = 0;
};

bool isTransportFailure(QNetworkReply::NetworkError error) {
    return error != QNetworkReply::NoError && error < QNetworkReply::ContentAccessDenied &&
           error != QNetworkReply::OperationCanceledError;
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
        if (!value.isValid() || value.isNull()) continue;
        const QString text = valueText(value);
        if (text.isEmpty()) continue;
        bool replaced = false;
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
    if (slug.isEmpty() || slug == QLatin1String(".") || slug == QLatin1String(".."))
        throw core::NorvShareError(QStringLiteral("invalid_request"),
                                   QStringLiteral("not a valid short link name"), 0, false);
    // encodeURIComponent: RFC 3986 unreserved characters plus !*'() stay.
    return QString::fromLatin1(slug.toUtf8().toPercentEncoding(QByteArrayLiteral("!*'()")));
}

QString cutText(const QString& text, qsizetype maxUnits) { return text.left(core::safeCut(text, maxUnits)); }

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
    if (!details && !retryAfter.trimmed().isEmpty())
        details = core::Details{{QStringLiteral("retryAfter"), QString::fromLatin1(retryAfter.trimmed())}};
    const bool retryable = core::isRetryableCode(code) || status == 429 || status >= 500;
    return core::NorvShareError(code, message, status, retryable, serverCode, details);
}

ManageHttpClient::ManageHttpClient(ManageClientOptions options, std::optional<QString> base)
    : m_options(std::move(options)), m_base(normalizeBaseUrl(base.value_or(m_options.apiBase))) {
    if (m_options.network) {
        m_network = m_options.network;
    } else {
        m_ownNetwork = std::make_unique<QNetworkAccessManager>();
        m_network = m_ownNetwork.get();
    }
}

ManageHttpClient::~ManageHttpClient() = default;

QCoro::Task<std::optional<QJsonValue>> ManageHttpClient::request(ManageRequest request) {
    const QString address = m_base + request.path + buildQueryString(request.query);

    std::optional<QString> token;
    try {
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
    QNetworkRequest req(url);
    // A redirect is an answer like any other: the bearer token never follows it to another origin.
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    req.setRawHeader("Accept", "application/json");
    // In place of the compression Qt asks for on its own: Qt unpacks such an answer itself and then hides a
    // body cut short (a reset or an early close unpacks without an error, and the announced length is
    // dropped), so a cut answer would read as invalid JSON or, worse, as a shorter valid one.
    req.setRawHeader("Accept-Encoding", "identity");
    if (token && !token->isEmpty()) req.setRawHeader("Authorization", "Bearer " + token->toUtf8());

    const QByteArray verb = request.method.toLatin1();
    std::unique_ptr<OnceDevice> upload;
    QNetworkReply* reply = nullptr;
    if (request.json) {
        req.setRawHeader("Content-Type", "application/json");
        const QJsonValue body = withoutAbsentMembers(*request.json);
        QByteArray data;
        if (body.isObject())
            data = QJsonDocument(body.toObject()).toJson(QJsonDocument::Compact);
        else if (body.isArray())
            data = QJsonDocument(body.toArray()).toJson(QJsonDocument::Compact);
        else // a bare scalar: wrapped in an array by Qt's writer, so cut back to the value itself
            data = QJsonDocument(QJsonArray{body}).toJson(QJsonDocument::Compact).mid(1).chopped(1);
        upload = std::make_unique<OnceDevice>(data);
    } else if (verb == "POST" || verb == "PATCH") {
        upload = std::make_unique<OnceDevice>(QByteArray());
    }
    if (upload) {
        req.setHeader(QNetworkRequest::ContentLengthHeader, QVariant::fromValue<qint64>(upload->size()));
        req.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
        reply = m_network->sendCustomRequest(req, verb, upload.get());
    } else {
        reply = m_network->sendCustomRequest(req, verb);
    }
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> owner(reply, [](QNetworkReply* r) { r->deleteLater(); });

    // The head limit covers sending and the wait for the response head; after that the body must keep
    // coming (idle limit) and end in time (answer limit), so a service that sends a head and stalls, or
    // drips a byte now and then, cannot hold the page forever.
    std::optional<int> timedOutAfter;
    QTimer head;
    head.setSingleShot(true);
    QTimer idle;
    idle.setSingleShot(true);
    QTimer answer;
    answer.setSingleShot(true);
    const int headMs = m_options.timeoutMs;
    const int idleMs = m_options.bodyIdleTimeoutMs;
    const int answerMs = m_options.answerTimeoutMs;
    QObject::connect(&head, &QTimer::timeout, reply, [&timedOutAfter, reply, headMs] {
        timedOutAfter = headMs;
        reply->abort();
    });
    QObject::connect(&idle, &QTimer::timeout, reply, [&timedOutAfter, reply, idleMs] {
        timedOutAfter = idleMs;
        reply->abort();
    });
    QObject::connect(&answer, &QTimer::timeout, reply, [&timedOutAfter, reply, answerMs] {
        timedOutAfter = answerMs;
        reply->abort();
    });
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [&head, &idle, &answer, reply, idleMs, answerMs] {
        if (!reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()) return;
        head.stop();
        idle.start(idleMs);
        if (!answer.isActive()) answer.start(answerMs);
    });
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [&idle, idleMs](qint64, qint64) {
        if (idle.isActive()) idle.start(idleMs);
    });
    head.start(headMs);
    if (!reply->isFinished()) co_await reply;
    head.stop();
    idle.stop();
    answer.stop();

    if (timedOutAfter) throw timeoutError(*timedOutAfter);
    const QVariant statusAttr = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!statusAttr.isValid()) throw transportError(reply->errorString());
    const int status = statusAttr.toInt();
    if (status == 204) co_return std::nullopt;

    // A body that could not be read whole (reset mid-way, shorter than announced) is no answer: on a
    // success it would pass for an empty or truncated result.
    bool bodyBroken = isTransportFailure(reply->error());
    QByteArray body = bodyBroken ? QByteArray() : reply->readAll();
    // A connection closed early is not always reported as an error: the announced length decides
    // (it counts encoded bytes, so it is compared only when the body came unencoded).
    const QVariant announced = reply->header(QNetworkRequest::ContentLengthHeader);
    if (!bodyBroken && announced.isValid() && !reply->hasRawHeader("Content-Encoding") &&
        body.size() < announced.toLongLong()) {
        bodyBroken = true;
        body.clear();
    }
    if (status < 200 || status > 299) throw manageErrorFor(status, body, reply->rawHeader("Retry-After"));
    if (bodyBroken) throw transportError(reply->errorString());
    if (body.isEmpty()) co_return std::nullopt;

    QJsonParseError parseError;
    // Qt's reader takes only objects and arrays at the top; a bare scalar is read inside an array.
    QJsonDocument doc = QJsonDocument::fromJson(body, &parseError);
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
