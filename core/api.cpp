/*
 * Speaks the service's HTTP API. An endpoint method builds a body, passes it to request, checks
 * the answer against a rule from records and copies the fields into a plain struct. request adds
 * the user's token, repeats the call once after a 401 if a renewal succeeds, and turns refusals
 * and unusable answers into NorvShareError, while send performs a single exchange. Since validated
 * throws on a mismatch, the copying code does not check the fields again. Calls share the renewed
 * token in m_renewed, which stands in for an outdated one from the provider.
 */
#include "core/api.h"

#include "core/http_exchange.h"
#include "core/ids.h"
#include "core/json_fields.h"
#include "core/log.h"
#include "core/records.h"

#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QUrl>

namespace norv::core {

namespace {

// Any JSON text, scalars included.
std::optional<QJsonValue> parseJson(const QByteArray& body) {
    QJsonParseError error;
    // QJsonDocument accepts only an object or an array at the top level, so the text is wrapped in
    // brackets and the single element taken out again: 42 is parsed as [42]. The size check turns
    // away "1,2", which the wrapping makes a valid array of two, and an empty body, which gives an
    // array of none.
    const QJsonDocument doc = QJsonDocument::fromJson("[" + body + "]", &error);
    if (error.error != QJsonParseError::NoError || !doc.isArray() || doc.array().size() != 1)
        return std::nullopt;
    return doc.array().at(0);
}

// Returns the value as validation left it, or throws an error that is not retryable. The details
// carry the label, the number of violations and the first of them; the status is 0 even though the
// service did answer.
QJsonValue validated(const QString& label, const records::Rule& rule, const QJsonValue& value) {
    const records::Outcome outcome = records::validate(rule, value);
    if (!outcome.ok()) {
        qCWarning(lcApi).noquote() << "the answer to" << label
                                   << "does not follow the protocol:" << logText(outcome.violations.first());
        NorvShareError error(QStringLiteral("internal"),
                             QStringLiteral("the answer to %1 does not follow the protocol").arg(label), 0,
                             false, std::nullopt,
                             Details{{QStringLiteral("issues"), QString::number(outcome.violations.size())},
                                     {QStringLiteral("path"), outcome.violations.first()},
                                     {QStringLiteral("label"), label}});
        error.setReason(reason::answerMismatch);
        throw error;
    }
    return outcome.value;
}

// Members of validated answers: present with the right type, or absent.
std::optional<QString> optionalString(const QJsonObject& o, const QString& key) {
    return stringOf(o.value(key));
}
std::optional<std::int64_t> optionalInt(const QJsonObject& o, const QString& key) {
    return intOf(o.value(key));
}

DeviceInfo deviceFromJson(const QJsonObject& o) {
    DeviceInfo d;
    d.id = o.value("id").toString();
    d.name = o.value("name").toString();
    d.platform = o.value("platform").toString();
    for (const QJsonValue& c : o.value("capabilities").toArray())
        d.capabilities.append(c.toString());
    // JSON numbers arrive as doubles, which hold whole numbers exactly up to 2^53.
    d.createdAt = static_cast<std::int64_t>(o.value("created_at").toDouble());
    // Stays empty when the field is absent, so a device without the field is not given a time of
    // 0.
    d.lastSeenAt = optionalInt(o, "last_seen_at");
    return d;
}

} // namespace

// Gives a retryable error with status 0. The cause goes to the log and into the nested exception,
// while the message itself stays general. request also uses it for a successful answer that broke
// off halfway.
NorvShareError networkError(const QString& why) {
    qCInfo(lcApi).noquote() << "request failed:" << logText(why);
    NorvShareError error(QStringLiteral("unavailable"), QStringLiteral("network request failed"), 0, true,
                         std::nullopt, std::nullopt,
                         std::make_exception_ptr(std::runtime_error(why.toStdString())));
    error.setReason(reason::network);
    return error;
}

NorvShareError oversizedAnswerError(std::int64_t limit) {
    // The limit is put in the details as well as in the message, so code that handles the error
    // need not parse the text.
    return reasonedError(QStringLiteral("internal"), reason::answerTooLarge,
                         QStringLiteral("the service's answer is larger than %1 bytes").arg(limit),
                         {{QStringLiteral("limit"), QString::number(limit)}});
}

// Fields that are not set are left out instead of being written as null. buildDocForm drops the
// whole metadata part when isEmpty holds.
QJsonObject DocMetadata::toJson() const {
    QJsonObject o;
    if (comment) o.insert("comment", *comment);
    if (expDays) o.insert("exp_days", static_cast<double>(*expDays));
    if (password) o.insert("password", *password);
    return o;
}

// A quote would end the quoted file name early and a line break would end the header line, so
// these are percent-encoded the way browsers do it in forms: a"b.txt becomes a%22b.txt. A percent
// sign already in the name is left as it is.
QString escapeFormFileName(const QString& name) {
    QString out = name;
    out.replace(QLatin1Char('"'), QStringLiteral("%22"));
    out.replace(QLatin1Char('\r'), QStringLiteral("%0D"));
    out.replace(QLatin1Char('\n'), QStringLiteral("%0A"));
    return out;
}

// Lays the form out as three sources in a row: the opening headers, the file's data and the
// closing text. The file is passed on as its own source, so its bytes are not copied into the head
// or tail buffers.
MultipartBody buildDocForm(const DocFile& file, const DocMetadata& metadata, const QString& boundaryGiven) {
    // The receiver splits the form at this string, so it must not occur inside the file. The
    // random part makes that very unlikely; a boundary given by the caller is used as it stands.
    const QString boundary =
        boundaryGiven.isEmpty() ? QStringLiteral("----NorvShareFormBoundary") + randomId(24) : boundaryGiven;
    const QByteArray b = boundary.toLatin1();
    // A type with line breaks would forge part headers: keep it on one line.
    QString mime = file.mime;
    mime.remove(QLatin1Char('\r'));
    mime.remove(QLatin1Char('\n'));
    QByteArray head = "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                      escapeFormFileName(file.name).toUtf8() + "\"\r\nContent-Type: " + mime.toUtf8() +
                      "\r\n\r\n";
    // This line break belongs to the delimiter that follows, not to the file's content. It is
    // needed whether or not a metadata part comes next.
    QByteArray tail = "\r\n";
    if (!metadata.isEmpty()) {
        tail += "--" + b + "\r\nContent-Disposition: form-data; name=\"metadata\"\r\n\r\n" +
                QJsonDocument(metadata.toJson()).toJson(QJsonDocument::Compact) + "\r\n";
    }
    // The two dashes after the boundary mark the end of the form.
    tail += "--" + b + "--\r\n";
    std::vector<UploadSourcePtr> parts{std::make_shared<BufferSource>(head, QString(), QString()), file.data,
                                       std::make_shared<BufferSource>(tail, QString(), QString())};
    return {std::make_shared<ConcatSource>(std::move(parts), QString(), file.name),
            QStringLiteral("multipart/form-data; boundary=") + boundary};
}

// Turns a refusal into an error, taking what the body offers and filling the gaps from the status.
// A 502 with an HTML page, for example, has no server code, so the code comes from
// codeForStatus(502), the message is the first 300 characters of the page, and the error is
// retryable because the status is at least 500.
NorvShareError errorFromResponse(const ApiResponse& response) {
    const QString text = QString::fromUtf8(response.body);
    std::optional<QJsonValue> body;
    if (!text.isEmpty()) body = parseJson(response.body);
    // A body that is not an object leaves this empty, so the lookups below find nothing and the
    // raw text or the status takes over.
    const QJsonObject object = body && body->isObject() ? body->toObject() : QJsonObject();
    std::optional<QString> serverCode;
    // A code is 1 to 64 characters; anything else (an empty "error", a page of text) is no code at all,
    // and the status names the failure instead.
    if (body && body->isObject() && object.value("error").isString()) {
        const QString given = object.value("error").toString();
        if (!given.isEmpty() && given.size() <= 64) serverCode = given;
    }
    QString message;
    if (object.value("message").isString() && !object.value("message").toString().isEmpty())
        message = object.value("message").toString();
    else if (!text.isEmpty())
        message = text.left(300);
    else
        message = QStringLiteral("HTTP ") + QString::number(response.status);
    const QString code = serverCode ? *serverCode : codeForStatus(response.status);
    std::optional<Details> details;
    if (body && body->isObject()) details = normalizeParams(object.value("params"));
    // The Retry-After header fills the details only when the body brought no usable params; the
    // two are not merged.
    if (!details && !response.retryAfter.isNull())
        details = Details{{QStringLiteral("retryAfter"), response.retryAfter}};
    // The status counts alongside the code: a 503 is retryable even if the service gave it a code
    // that is not.
    const bool retryable = isRetryableCode(code) || response.status == 429 || response.status >= 500;
    // The service's own words are for the log: the user reads the catalog's text of the code.
    qCInfo(lcApi).noquote() << "the service refused with" << response.status << code << "-"
                            << logText(message);
    return NorvShareError(code, message, response.status, retryable, serverCode, details);
}

NorvApi::NorvApi(NorvApiConfig config) : m_config(std::move(config)) {
    m_apiBase = m_config.apiBase;
    // request joins base and path without a separator and the paths bring their own leading slash,
    // so trailing slashes are cut to avoid a double one.
    while (m_apiBase.endsWith(QLatin1Char('/')))
        m_apiBase.chop(1);
    // A network manager from the config is used without taking ownership, so it must outlive this
    // object. Otherwise one is created and owned here.
    if (m_config.network)
        m_network = m_config.network;
    else {
        m_ownNetwork = std::make_unique<QNetworkAccessManager>();
        m_network = m_ownNetwork.get();
    }
}

NorvApi::~NorvApi() = default;

// The reference parameters must stay alive until the task ends; request holds the arguments in its
// own frame and awaits the task there.
QCoro::Task<ApiResponse> NorvApi::send(const QString& method, const QString& url,
                                       const std::optional<QString>& token, const Body& body,
                                       const QList<QPair<QByteArray, QByteArray>>& headers,
                                       const CancelToken& cancel, const UploadProgress& onProgress) {
    // A call that was cancelled beforehand ends here, before anything is sent.
    throwIfCancelled(cancel);
    HttpExchangeRequest request;
    request.method = method.toLatin1();
    request.url = QUrl(url);
    request.headers.emplaceBack("Accept", "application/json");
    request.headers.append(headers);
    if (token) request.headers.emplaceBack("Authorization", "Bearer " + token->toUtf8());
    // A stream takes precedence over JSON if both are set. With neither, the request has no body
    // and no Content-Type.
    if (body.stream) {
        request.body = body.stream;
        request.headers.emplaceBack("Content-Type", body.contentType.toUtf8());
    } else if (body.json) {
        // The JSON must be an object or an array, the two forms a QJsonDocument can hold at the
        // top level.
        const QByteArray data = body.json->isObject()
                                    ? QJsonDocument(body.json->toObject()).toJson(QJsonDocument::Compact)
                                    : QJsonDocument(body.json->toArray()).toJson(QJsonDocument::Compact);
        request.body = std::make_shared<BufferSource>(data, QStringLiteral("application/json"), QString());
        request.headers.emplaceBack("Content-Type", "application/json");
    }
    request.headMs = m_config.requestTimeoutMs;
    request.idleMs = m_config.bodyIdleTimeoutMs;
    request.answerMs = m_config.answerTimeoutMs;
    request.maxAnswerBytes = m_config.maxAnswerBytes;
    request.cancel = cancel;
    request.onProgress = onProgress;
    request.network = m_network;
    auto exchangeTask = exchange(std::move(request));
    const HttpExchangeResult result = co_await exchangeTask;
    // Only an exchange without an answer throws here. A refusal such as 404 is an answer too and
    // is returned, leaving request to judge the status.
    if (!result.answered()) {
        const NorvShareError error = *result.error;
        throw error;
    }
    ApiResponse response;
    response.status = result.status;
    response.body = result.body;
    // Passed on as a flag instead of thrown, so that request can look at the status first.
    response.bodyCut = result.bodyCut;
    if (!result.retryAfter.isNull()) response.retryAfter = QString::fromLatin1(result.retryAfter);
    co_return response;
}

// Takes its parameters by value: a coroutine may be resumed after the caller's temporaries are
// gone, and references to them would dangle. An Undefined result means that the service succeeded
// without sending content.
QCoro::Task<QJsonValue> NorvApi::request(QString method, QString path, Auth auth, Body body,
                                         QList<QPair<QByteArray, QByteArray>> headers, CancelToken cancel,
                                         UploadProgress onProgress) {
    std::optional<QString> token;
    // With Auth::None no token is asked for or sent, even if the user is signed in.
    if (auth == Auth::User) {
        if (m_config.tokenProvider) {
            // A provider that fails (a stored sign-in that cannot be read) fails the request: sending it
            // without a token would act as someone else than the user is.
            auto pending = m_config.tokenProvider();
            token = co_await pending;
        }
        // Once A has been renewed to B, a provider that still hands out A gets B sent in its
        // place, which saves another 401. As soon as the provider returns something other than A,
        // the held token is out of date and is dropped.
        if (m_renewed && m_renewed->replaced == token)
            token = m_renewed->token;
        else
            m_renewed.reset();
    }
    // A path that is already a full address is used unchanged; others are appended to the API
    // base.
    const QString url = path.startsWith(QLatin1String("http")) ? path : m_apiBase + path;
    auto responseTask = send(method, url, token, body, headers, cancel, onProgress);
    ApiResponse response = co_await responseTask;

    // Runs at most once per request: if the repeated call is answered with 401 too, that answer
    // goes on to the status check below. Without a refresh provider the first 401 is final.
    if (response.status == 401 && auth == Auth::User && m_config.refreshTokenProvider) {
        std::optional<AuthTokens> tokens;
        try {
            auto pending = m_config.refreshTokenProvider();
            tokens = co_await pending;
        } catch (...) {
            // The 401 stands: the caller is told to sign in again.
            qCInfo(lcApi).noquote() << "token renewal failed:"
                                    << logText(toError(std::current_exception()).message());
            tokens.reset();
        }
        // A renewal that yields nothing or an empty access token counts as failed, and the first
        // answer is kept.
        if (tokens && !tokens->accessToken.isEmpty()) {
            const std::optional<QString> renewed = tokens->accessToken;
            // Hands over the same body a second time, so the source of an upload has to be
            // readable from its start again. Progress may accordingly be reported from the
            // beginning once more.
            auto retryTask = send(method, url, renewed, body, headers, cancel, onProgress);
            response = co_await retryTask;
            // Held only for the sign-in it renewed; see m_renewed. The provider's token is read again,
            // as a sign-out during the renewal must not be undone by it.
            if (m_config.tokenProvider) {
                auto pending = m_config.tokenProvider();
                const std::optional<QString> current = co_await pending;
                // If A was sent and renewed to B, B is kept only while the provider still returns
                // A. After a sign-out it returns nothing, and if it has stored B itself there is
                // no need to hold a copy; in both cases the comparison fails.
                if (current == token) m_renewed = Renewed{token, tokens->accessToken};
            } else {
                m_renewed = Renewed{token, tokens->accessToken};
            }
        }
    }

    if (response.status == 204) co_return QJsonValue(QJsonValue::Undefined);
    // Comes before the check for a cut body, so a refusal whose text broke off is still reported
    // with its own status and not as a network failure.
    if (response.status < 200 || response.status > 299) throw errorFromResponse(response);
    if (response.bodyCut) throw networkError(QStringLiteral("the connection ended inside the answer"));
    // Treated like a 204. revokeDevice looks for Undefined and skips validation then.
    if (response.body.isEmpty()) co_return QJsonValue(QJsonValue::Undefined);
    const std::optional<QJsonValue> parsed = parseJson(response.body);
    if (!parsed) {
        qCWarning(lcApi).noquote() << "the answer to" << method << path << "is not JSON";
        throw reasonedError(QStringLiteral("internal"), reason::answerInvalid,
                            QStringLiteral("the service's answer is not valid JSON"));
    }
    co_return *parsed;
}

// The common path of both document uploads. The anonymous flag decides whether the user's token is
// sent and which rule the answer has to meet; label only names the endpoint in validation errors.
QCoro::Task<DocCreated> NorvApi::uploadDoc(QString path, QString label, bool anonymous, DocFile file,
                                           DocMetadata metadata, CancelToken cancel,
                                           UploadProgress onProgress) {
    const MultipartBody form = buildDocForm(file, metadata);
    Body body;
    body.stream = form.body;
    body.contentType = form.contentType;
    auto answerTask = request(QStringLiteral("POST"), path, anonymous ? Auth::None : Auth::User, body, {},
                            cancel, onProgress);
    const QJsonValue value = co_await answerTask;
    const QJsonObject result =
        validated(label, records::docCreateResponse(anonymous), value).toObject().value("result").toObject();
    // A missing claim_token leaves the field empty here; whether it may be missing is for the rule
    // to decide.
    co_return DocCreated{result.value("doc").toObject(), optionalString(result, "claim_token")};
}

// Uploads as the signed-in user, so a 401 can lead to a renewal and a second upload.
QCoro::Task<DocCreated> NorvApi::createDoc(DocFile file, DocMetadata metadata, CancelToken cancel,
                                           UploadProgress onProgress) {
    auto documentTask = uploadDoc(QStringLiteral("/docs"), QStringLiteral("POST /docs"), false, std::move(file),
                              std::move(metadata), std::move(cancel), std::move(onProgress));
    co_return co_await documentTask;
}

// Uploads without a token even when a user is signed in. The claim token in the answer is what
// bindAnon later needs to attach the share to an account.
QCoro::Task<DocCreated> NorvApi::createAnonDoc(DocFile file, DocMetadata metadata, CancelToken cancel,
                                               UploadProgress onProgress) {
    auto documentTask = uploadDoc(QStringLiteral("/anon/docs"), QStringLiteral("POST /anon/docs"), true,
                              std::move(file), std::move(metadata), std::move(cancel), std::move(onProgress));
    co_return co_await documentTask;
}

QCoro::Task<LinkCreated> NorvApi::createLink(LinkInput input, CancelToken cancel) {
    QJsonObject json{{"url", input.url}};
    // Options that were not given stay out of the JSON.
    if (input.keepDays) json.insert("keep_days", static_cast<double>(*input.keepDays));
    if (input.password) json.insert("password", *input.password);
    Body body;
    body.json = json;
    auto answerTask = request(QStringLiteral("POST"), QStringLiteral("/links"), Auth::User, body, {}, cancel);
    const QJsonValue value = co_await answerTask;
    const QJsonObject out =
        validated(QStringLiteral("POST /links"), records::linkCreateResponse(false), value).toObject();
    co_return LinkCreated{out.value("link").toObject(), optionalString(out, "claim_token")};
}

// Sends the address alone and without a token; unlike createLink it has no keep_days or password
// to pass on.
QCoro::Task<LinkCreated> NorvApi::createAnonLink(QString url, CancelToken cancel) {
    Body body;
    body.json = QJsonObject{{"url", url}};
    auto answerTask =
        request(QStringLiteral("POST"), QStringLiteral("/anon/links"), Auth::None, body, {}, cancel);
    const QJsonValue value = co_await answerTask;
    const QJsonObject out =
        validated(QStringLiteral("POST /anon/links"), records::linkCreateResponse(true), value).toObject();
    co_return LinkCreated{out.value("link").toObject(), optionalString(out, "claim_token")};
}

// Sends all items in a single request, and the answer sorts them into bound and failed. A normal
// return therefore does not mean that each item was bound: callers have to look at failed, where
// the error of each refused item is kept.
QCoro::Task<BindResult> NorvApi::bindAnon(QList<BindItem> items, CancelToken cancel) {
    QJsonArray list;
    for (const BindItem& item : items)
        list.append(QJsonObject{{"kind", item.kind}, {"slug", item.slug}, {"claim_token", item.claimToken}});
    Body body;
    body.json = QJsonObject{{"items", list}};
    auto answerTask =
        request(QStringLiteral("POST"), QStringLiteral("/anon/bind"), Auth::User, body, {}, cancel);
    const QJsonValue value = co_await answerTask;
    const QJsonObject result = validated(QStringLiteral("POST /anon/bind"), records::bindResponse(), value)
                                   .toObject()
                                   .value("result")
                                   .toObject();
    BindResult out;
    for (const QJsonValue& v : result.value("bound").toArray()) {
        const QJsonObject o = v.toObject();
        out.bound.append(
            {o.value("kind").toString(), o.value("slug").toString(), o.value("short_url").toString()});
    }
    for (const QJsonValue& v : result.value("failed").toArray()) {
        const QJsonObject o = v.toObject();
        out.failed.append(
            {o.value("kind").toString(), o.value("slug").toString(), o.value("error").toString()});
    }
    co_return out;
}

QCoro::Task<MeResponse> NorvApi::getMe(CancelToken cancel) {
    auto answerTask = request(QStringLiteral("GET"), QStringLiteral("/me"), Auth::User, {}, {}, cancel);
    const QJsonValue value = co_await answerTask;
    // The service writes "unlimited" as null where the protocol leaves the field out.
    const QJsonObject o =
        validated(QStringLiteral("GET /me"), records::meResponseRule(), records::dropNulls(value)).toObject();
    MeResponse me;
    me.plan = o.value("plan").toString();
    me.planName = optionalString(o, "planName");
    const QJsonObject limits = o.value("planLimits").toObject();
    // A limit that is absent stays empty, which stands for unlimited; reading it as 0 would turn
    // it into the opposite.
    me.planLimits.slugMinLength = optionalInt(limits, "slugMinLength");
    me.planLimits.bulkBatchSize = optionalInt(limits, "bulkBatchSize");
    me.planLimits.docFileSizeMB = optionalInt(limits, "docFileSizeMB");
    me.planLimits.docMaxExpDays = optionalInt(limits, "docMaxExpDays");
    me.planLimits.linkMaxExpirationDays = optionalInt(limits, "linkMaxExpirationDays");
    me.planLimits.linkMaxKeepDays = optionalInt(limits, "linkMaxKeepDays");
    const QJsonObject usage = o.value("usage").toObject();
    // The names of the counters are not fixed here: whatever the validated answer holds is copied
    // under its own key. A counter without a limit keeps an empty one.
    for (auto it = usage.begin(); it != usage.end(); ++it) {
        const QJsonObject u = it.value().toObject();
        me.usage.insert(it.key(), PlanUsage{static_cast<std::int64_t>(u.value("used").toDouble()),
                                            optionalInt(u, "limit")});
    }
    // Taken from the answer itself and not from the validated copy, so it does not depend on what
    // validation keeps. Nulls are dropped here as well, which makes absent and unlimited look the
    // same in raw too.
    QJsonObject raw = records::dropNulls(value).toObject();
    me.raw = raw;
    co_return me;
}

// Starts a pairing as the signed-in user and returns the code that pairClaim expects, with its
// expiry time. Without a name and a platform the body is an empty object, not a missing one.
QCoro::Task<PairStartResult> NorvApi::pairStart(std::optional<QString> name, std::optional<QString> platform,
                                                CancelToken cancel) {
    QJsonObject json;
    if (name) json.insert("name", *name);
    if (platform) json.insert("platform", *platform);
    Body body;
    body.json = json;
    auto answerTask =
        request(QStringLiteral("POST"), QStringLiteral("/devices/pair/start"), Auth::User, body, {}, cancel);
    const QJsonValue value = co_await answerTask;
    const QJsonObject result =
        validated(QStringLiteral("POST /devices/pair/start"), records::pairStartResponse(), value)
            .toObject()
            .value("result")
            .toObject();
    co_return PairStartResult{result.value("code").toString(),
                              static_cast<std::int64_t>(result.value("expires_at").toDouble())};
}

// Sends no token, since the device being paired receives its own in this answer. The code from
// pairStart is what ties the request to an account.
QCoro::Task<PairClaimResult> NorvApi::pairClaim(QString code, QString name, QString platform,
                                                QStringList capabilities, CancelToken cancel) {
    QJsonObject json{{"code", code}, {"name", name}, {"platform", platform}};
    // An empty list is left out instead of being sent as an empty array.
    if (!capabilities.isEmpty()) json.insert("capabilities", QJsonArray::fromStringList(capabilities));
    Body body;
    body.json = json;
    auto answerTask =
        request(QStringLiteral("POST"), QStringLiteral("/devices/pair/claim"), Auth::None, body, {}, cancel);
    const QJsonValue value = co_await answerTask;
    const QJsonObject result =
        validated(QStringLiteral("POST /devices/pair/claim"), records::pairClaimResponse(), value)
            .toObject()
            .value("result")
            .toObject();
    co_return PairClaimResult{deviceFromJson(result.value("device").toObject()),
                              result.value("device_token").toString(), result.value("uid").toString()};
}

// Keeps the devices in the order in which the service lists them; an empty list is a valid result.
QCoro::Task<QList<DeviceInfo>> NorvApi::listDevices(CancelToken cancel) {
    auto answerTask = request(QStringLiteral("GET"), QStringLiteral("/devices"), Auth::User, {}, {}, cancel);
    const QJsonValue value = co_await answerTask;
    const QJsonObject result =
        validated(QStringLiteral("GET /devices"), records::listDevicesResponse(), value)
            .toObject()
            .value("result")
            .toObject();
    QList<DeviceInfo> devices;
    for (const QJsonValue& v : result.value("devices").toArray())
        devices.append(deviceFromJson(v.toObject()));
    co_return devices;
}

QCoro::Task<> NorvApi::revokeDevice(QString id, CancelToken cancel) {
    // Encoding keeps the id within one path segment: a/b becomes a%2Fb and cannot address a
    // different path.
    const QString path = QStringLiteral("/devices/") + QString::fromLatin1(QUrl::toPercentEncoding(id));
    auto answerTask = request(QStringLiteral("DELETE"), path, Auth::User, {}, {}, cancel);
    const QJsonValue value = co_await answerTask;
    // An answer without content counts as success. If there is a body, it still has to meet the
    // rule, and a mismatch throws although the status was 2xx.
    if (!value.isUndefined()) validated(QStringLiteral("DELETE /devices/:id"), records::successOnly(), value);
}

// Needs no sign-in, so the result says nothing about the user's token, only that the service
// answered in the expected form.
QCoro::Task<HealthResult> NorvApi::health(CancelToken cancel) {
    auto answerTask = request(QStringLiteral("GET"), QStringLiteral("/health"), Auth::None, {}, {}, cancel);
    const QJsonValue value = co_await answerTask;
    const QJsonObject o =
        validated(QStringLiteral("GET /health"), records::healthResponse(), value).toObject();
    co_return HealthResult{o.value("service").toString(), static_cast<std::int64_t>(o.value("v").toDouble())};
}

} // namespace norv::core
