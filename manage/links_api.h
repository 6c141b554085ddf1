#pragma once
// The short-link client of the share service: the signed-in user's own links, the administrator's
// site-wide routes and GET /me, all through one management transport on the share service API base.
// Replies are read tolerantly; only a reply of the wrong shape fails (code "internal").
#include "manage/manage_http.h"

#include <QJsonObject>
#include <QList>

namespace norv::manage {

struct LinkListPage {
    bool listComplete = true;
    std::optional<QString> cursor;
    QList<QJsonObject> links;
};

struct LinkRenewal {
    QJsonObject link;
    QString plan;
    double renewedDays = 0;
};

struct LinkExpiration {
    std::optional<QJsonObject> link; // the administrator's call gets no record back
    QString plan;
    double expDays = 0;
};

struct CreateLinkInput {
    QString url;
    std::optional<QString> slug;
    std::optional<int> keepDays;
    std::optional<QString> password;
};

struct UpdateLinkInput {
    std::optional<QString> url;
    std::optional<QString> password; // "" removes the password
    bool isEmpty() const { return !url && !password; }
};

// Helpers for reading replies, exposed for their tests.
QJsonObject unwrapLink(const std::optional<QJsonValue>& reply, const QString& what);
LinkListPage toLinkListPage(const std::optional<QJsonValue>& reply, const QString& what);

class LinksApi {
public:
    explicit LinksApi(ManageClientOptions options);

    ManageHttpClient& transport() { return m_http; }

    QCoro::Task<QJsonObject> me();
    QCoro::Task<LinkListPage> listLinks(std::optional<QString> cursor = std::nullopt);
    QCoro::Task<QJsonObject> getLink(QString slug);
    QCoro::Task<QJsonObject> createLink(CreateLinkInput input);
    QCoro::Task<QJsonObject> updateLink(QString slug, UpdateLinkInput input);
    QCoro::Task<LinkRenewal> renewLink(QString slug);
    QCoro::Task<LinkExpiration> setLinkExpiration(QString slug, int expDays);
    QCoro::Task<> deleteLink(QString slug);
    QCoro::Task<QJsonObject> getLinkStats(QString slug, QString period);

    QCoro::Task<LinkListPage> adminListLinks(std::optional<QString> uid, std::optional<QString> cursor = std::nullopt,
                                             std::optional<int> limit = std::nullopt);
    QCoro::Task<QJsonObject> adminGetLink(QString slug, QString uid);
    QCoro::Task<QJsonObject> adminGetLinkStats(QString slug, QString uid, QString period);
    QCoro::Task<LinkRenewal> adminRenewLink(QString slug, QString uid);
    QCoro::Task<LinkExpiration> adminSetLinkExpiration(QString slug, QString uid, int expDays);
    QCoro::Task<> adminDeleteLink(QString slug);

private:
    QCoro::Task<QJsonObject> object(ManageRequest request, QString what);

    ManageHttpClient m_http;
};

} // namespace norv::manage
