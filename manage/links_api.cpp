/*
 * Builds the requests for short links and turns the loosely shaped answers into plain records.
 * Calls fill in a method, path, query and optional body, await the one transport and, deletes
 * apart, read the answer: object() demands an object, unwrapLink() finds a link at one of three
 * places, toLinkListPage() reads a page. Exceptions from the transport pass through to the caller,
 * and shape errors are added here. The administrator's calls mirror the user's, with the owner's
 * uid sent where the route takes it.
 */
#include "manage/links_api.h"

#include <QJsonArray>
#include <cmath>

namespace norv::manage {

namespace {

core::NorvShareError shapeError(const QString& message) {
    return core::NorvShareError(QStringLiteral("internal"), message);
}

// Gives the object inside "result" when there is one, else the reply itself, so
// {"result":{"plan":"x"}} and {"plan":"x"} read alike. A missing or non-object reply gives an
// empty object instead of throwing.
QJsonObject resultOf(const std::optional<QJsonValue>& reply) {
    if (!reply || !reply->isObject()) return {};
    const QJsonValue result = reply->toObject().value(QLatin1String("result"));
    return result.isObject() ? result.toObject() : reply->toObject();
}

// A missing member, a string such as "30", or a non-finite number counts as 0, which callers can
// take as not reported.
double finiteOr0(const QJsonValue& value) {
    return value.isDouble() && std::isfinite(value.toDouble()) ? value.toDouble() : 0;
}

// Only the slug is encoded; prefix and suffix are route text and keep their slashes.
QString slugPath(const QString& prefix, const QString& slug, const QString& suffix = QString()) {
    return prefix + encodeSlugSegment(slug) + suffix;
}

// An absent value becomes an invalid QVariant, which stays distinct from an empty string.
QVariant optionalText(const std::optional<QString>& value) { return value ? QVariant(*value) : QVariant(); }

} // namespace

// Looks for the link at "link", then at "result.link", and otherwise takes the whole reply as the
// link. Throws when there is no reply or the reply is not an object, for example an array. A plain
// object without a slug still passes, so callers must check the fields they need.
QJsonObject unwrapLink(const std::optional<QJsonValue>& reply, const QString& what) {
    QJsonValue candidate;
    if (reply && reply->isObject()) {
        const QJsonObject object = reply->toObject();
        const QJsonValue link = object.value(QLatin1String("link"));
        // toObject() on a missing or non-object "result" gives an empty object, so the chained
        // lookup cannot fail.
        const QJsonValue resultLink = object.value(QLatin1String("result")).toObject().value(QLatin1String("link"));
        if (link.isObject())
            candidate = link;
        else if (resultLink.isObject())
            candidate = resultLink;
        else
            candidate = *reply;
    } else if (reply) {
        candidate = *reply;
    }
    if (!candidate.isObject()) throw shapeError(QStringLiteral("the answer to %1 has no link").arg(what));
    return candidate.toObject();
}

LinkListPage toLinkListPage(const std::optional<QJsonValue>& reply, const QString& what) {
    if (!reply || !reply->isObject())
        throw shapeError(QStringLiteral("the answer to %1 is not an object").arg(what));
    const QJsonObject object = reply->toObject();
    LinkListPage page;
    // Entries that are not objects are skipped, and a missing "links" reads as an empty page.
    for (const QJsonValue& link : object.value(QLatin1String("links")).toArray())
        if (link.isObject()) page.links.append(link.toObject());
    const QJsonValue cursor = object.value(QLatin1String("cursor"));
    if (cursor.isString() && !cursor.toString().isEmpty()) page.cursor = cursor.toString();
    const QJsonValue complete = object.value(QLatin1String("list_complete"));
    // Without a boolean "list_complete" the cursor decides: a page with cursor "abc" counts as
    // incomplete, one with none or an empty one as complete.
    page.listComplete = complete.isBool() ? complete.toBool() : !page.cursor.has_value();
    return page;
}

LinksApi::LinksApi(ManageClientOptions options) : m_http(std::move(options)) {}

// For answers whose object is itself the result, such as the account or statistics; "what" goes
// into the error text.
QCoro::Task<QJsonObject> LinksApi::object(ManageRequest request, QString what) {
    auto replyTask = m_http.request(std::move(request));
    const std::optional<QJsonValue> reply = co_await replyTask;
    if (!reply || !reply->isObject())
        throw shapeError(QStringLiteral("the answer to %1 is not an object").arg(what));
    const QJsonObject out = reply->toObject();
    co_return out;
}

QCoro::Task<QJsonObject> LinksApi::me() {
    auto meTask = object({QStringLiteral("GET"), QStringLiteral("/me"), {}, std::nullopt}, QStringLiteral("GET /me"));
    const QJsonObject out = co_await meTask;
    co_return out;
}

QCoro::Task<LinkListPage> LinksApi::listLinks(std::optional<QString> cursor) {
    // Without a cursor this asks for the first page; the cursor of a page is passed back here to
    // get the next one.
    auto replyTask = m_http.request({QStringLiteral("GET"), QStringLiteral("/links"),
                                     {{QStringLiteral("cursor"), optionalText(cursor)}}, std::nullopt});
    const std::optional<QJsonValue> reply = co_await replyTask;
    const LinkListPage page = toLinkListPage(reply, QStringLiteral("GET /links"));
    co_return page;
}

QCoro::Task<QJsonObject> LinksApi::getLink(QString slug) {
    auto replyTask = m_http.request({QStringLiteral("GET"), slugPath(QStringLiteral("/links/"), slug), {}, std::nullopt});
    const std::optional<QJsonValue> reply = co_await replyTask;
    const QJsonObject link = unwrapLink(reply, QStringLiteral("GET /links/:slug"));
    co_return link;
}

QCoro::Task<QJsonObject> LinksApi::createLink(CreateLinkInput input) {
    // The url is sent in any case; the optional members are left out when unset, so absence
    // differs from an empty value on the wire.
    QJsonObject body{{QStringLiteral("url"), input.url}};
    if (input.slug) body.insert(QStringLiteral("slug"), *input.slug);
    if (input.keepDays) body.insert(QStringLiteral("keep_days"), *input.keepDays);
    if (input.password) body.insert(QStringLiteral("password"), *input.password);
    auto replyTask = m_http.request({QStringLiteral("POST"), QStringLiteral("/links"), {}, QJsonValue(body)});
    const std::optional<QJsonValue> reply = co_await replyTask;
    const QJsonObject link = unwrapLink(reply, QStringLiteral("POST /links"));
    co_return link;
}

QCoro::Task<QJsonObject> LinksApi::updateLink(QString slug, UpdateLinkInput input) {
    // A set but empty password is written as "", while an unset one leaves the key out of the body
    // and so says nothing about the password. An input with nothing set sends an empty object;
    // UpdateLinkInput::isEmpty() lets the caller avoid that.
    QJsonObject body;
    if (input.url) body.insert(QStringLiteral("url"), *input.url);
    if (input.password) body.insert(QStringLiteral("password"), *input.password);
    auto replyTask =
        m_http.request({QStringLiteral("PUT"), slugPath(QStringLiteral("/links/"), slug), {}, QJsonValue(body)});
    const std::optional<QJsonValue> reply = co_await replyTask;
    const QJsonObject link = unwrapLink(reply, QStringLiteral("PUT /links/:slug"));
    co_return link;
}

QCoro::Task<LinkRenewal> LinksApi::renewLink(QString slug) {
    auto replyTask = m_http.request(
        {QStringLiteral("POST"), slugPath(QStringLiteral("/links/"), slug, QStringLiteral("/renew")), {}, std::nullopt});
    const std::optional<QJsonValue> reply = co_await replyTask;
    // plan and renewed_days are read next to the link, so the "result" wrapper comes off first and
    // unwrapLink() then works on its content.
    const QJsonObject result = resultOf(reply);
    LinkRenewal renewal;
    renewal.link = unwrapLink(QJsonValue(result), QStringLiteral("POST /links/:slug/renew"));
    renewal.plan = result.value(QLatin1String("plan")).toString();
    renewal.renewedDays = finiteOr0(result.value(QLatin1String("renewed_days")));
    co_return renewal;
}

QCoro::Task<LinkExpiration> LinksApi::setLinkExpiration(QString slug, int expDays) {
    auto replyTask = m_http.request({QStringLiteral("POST"),
                                     slugPath(QStringLiteral("/links/"), slug, QStringLiteral("/expiration")),
                                     {},
                                     QJsonValue(QJsonObject{{QStringLiteral("exp_days"), expDays}})});
    const std::optional<QJsonValue> reply = co_await replyTask;
    const QJsonObject result = resultOf(reply);
    LinkExpiration expiration;
    expiration.link = unwrapLink(QJsonValue(result), QStringLiteral("POST /links/:slug/expiration"));
    expiration.plan = result.value(QLatin1String("plan")).toString();
    // 0 here means that the answer named no usable number of days.
    expiration.expDays = finiteOr0(result.value(QLatin1String("exp_days")));
    co_return expiration;
}

QCoro::Task<> LinksApi::deleteLink(QString slug) {
    auto replyTask =
        m_http.request({QStringLiteral("DELETE"), slugPath(QStringLiteral("/links/"), slug), {}, std::nullopt});
    // The answer is not read: returning without an exception is the success.
    co_await replyTask;
}

QCoro::Task<QJsonObject> LinksApi::getLinkStats(QString slug, QString period) {
    auto statsTask = object({QStringLiteral("GET"),
                             slugPath(QStringLiteral("/link_stat/"), slug),
                             {{QStringLiteral("period"), period}},
                             std::nullopt},
                            QStringLiteral("GET /link_stat/:slug"));
    const QJsonObject stats = co_await statsTask;
    co_return stats;
}

QCoro::Task<LinkListPage> LinksApi::adminListLinks(std::optional<QString> uid, std::optional<QString> cursor,
                                                   std::optional<int> limit) {
    // The three filters are independent; an unset uid asks for no particular owner.
    auto replyTask = m_http.request({QStringLiteral("GET"),
                                     QStringLiteral("/admin/links"),
                                     {{QStringLiteral("uid"), optionalText(uid)},
                                      {QStringLiteral("cursor"), optionalText(cursor)},
                                      {QStringLiteral("limit"), limit ? QVariant(*limit) : QVariant()}},
                                     std::nullopt});
    const std::optional<QJsonValue> reply = co_await replyTask;
    const LinkListPage page = toLinkListPage(reply, QStringLiteral("GET /admin/links"));
    co_return page;
}

QCoro::Task<QJsonObject> LinksApi::adminGetLink(QString slug, QString uid) {
    auto replyTask = m_http.request({QStringLiteral("GET"), slugPath(QStringLiteral("/admin/links/"), slug),
                                     {{QStringLiteral("uid"), uid}}, std::nullopt});
    const std::optional<QJsonValue> reply = co_await replyTask;
    const QJsonObject link = unwrapLink(reply, QStringLiteral("GET /admin/links/:slug"));
    co_return link;
}

QCoro::Task<QJsonObject> LinksApi::adminGetLinkStats(QString slug, QString uid, QString period) {
    auto statsTask = object({QStringLiteral("GET"),
                             slugPath(QStringLiteral("/admin/links/"), slug, QStringLiteral("/stats")),
                             {{QStringLiteral("uid"), uid}, {QStringLiteral("period"), period}},
                             std::nullopt},
                            QStringLiteral("GET /admin/links/:slug/stats"));
    const QJsonObject stats = co_await statsTask;
    co_return stats;
}

QCoro::Task<LinkRenewal> LinksApi::adminRenewLink(QString slug, QString uid) {
    auto replyTask = m_http.request({QStringLiteral("POST"),
                                     slugPath(QStringLiteral("/admin/links/"), slug, QStringLiteral("/renew")),
                                     {{QStringLiteral("uid"), uid}},
                                     std::nullopt});
    const std::optional<QJsonValue> reply = co_await replyTask;
    const QJsonObject result = resultOf(reply);
    LinkRenewal renewal;
    renewal.link = unwrapLink(QJsonValue(result), QStringLiteral("POST /admin/links/:slug/renew"));
    renewal.plan = result.value(QLatin1String("plan")).toString();
    renewal.renewedDays = finiteOr0(result.value(QLatin1String("renewed_days")));
    co_return renewal;
}

QCoro::Task<LinkExpiration> LinksApi::adminSetLinkExpiration(QString slug, QString uid, int expDays) {
    // Unlike the administrator's other calls with a uid, this one puts it in the body beside the
    // days. The link of the result stays unset, so the caller has to update its own record.
    auto replyTask =
        m_http.request({QStringLiteral("POST"),
                        slugPath(QStringLiteral("/admin/links/"), slug, QStringLiteral("/expiration")),
                        {},
                        QJsonValue(QJsonObject{{QStringLiteral("uid"), uid}, {QStringLiteral("exp_days"), expDays}})});
    const std::optional<QJsonValue> reply = co_await replyTask;
    const QJsonObject result = resultOf(reply);
    LinkExpiration expiration;
    expiration.plan = result.value(QLatin1String("plan")).toString();
    expiration.expDays = finiteOr0(result.value(QLatin1String("exp_days")));
    co_return expiration;
}

QCoro::Task<> LinksApi::adminDeleteLink(QString slug) {
    // The slug alone names the link here; no uid is sent.
    auto replyTask =
        m_http.request({QStringLiteral("DELETE"), slugPath(QStringLiteral("/admin/links/"), slug), {}, std::nullopt});
    co_await replyTask;
}

} // namespace norv::manage
