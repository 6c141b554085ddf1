// Short-link management for the owner (/links/…, /link_stat/…) and for administrators (/admin/links/…).
#include "server/crypto.h"
#include "server/http_util.h"
#include "server/routes.h"
#include "server/validation.h"
#include "server/visits.h"

#include <QJsonArray>

namespace norv::server {

namespace {

using httplib::Request;
using httplib::Response;

// Returned rather than thrown, so that the throw stays visible in findLink.
ApiError linkNotFound() {
    return ApiError{404, "LINK_NOT_FOUND", "No such link", {}};
}

// The lookup behind every route here that names one link. With an owner given, a link of another
// account gets the same 404 as a missing slug, so the answer does not reveal that the slug is
// taken. Without an owner that test is skipped. Shares of any other kind found under the slug
// count as missing too.
ShareRow findLink(ShareService& service, const std::string& slug, const std::optional<std::string>& owner) {
    auto row = service.store().shareBySlug(slug);
    if (!row || row->kind != "link" || (owner && row->uid != *owner)) throw linkNotFound();
    return *row;
}

// Reads back what sendPage hands out as "cursor". A missing or empty parameter means the first
// page; text that is no number, zero and negative values are refused with 400.
std::optional<int64_t> parseCursor(const Request& req) {
    if (!req.has_param("cursor") || req.get_param_value("cursor").empty()) return std::nullopt;
    bool ok = false;
    const qlonglong seq = QString::fromStdString(req.get_param_value("cursor")).toLongLong(&ok);
    if (!ok || seq <= 0) throwInvalid("cursor", "Unknown cursor");
    return seq;
}

// One page, newest first; a cursor comes back only when more links follow.
void sendPage(ShareService& service, Response& res, const std::optional<std::string>& uid,
              std::optional<int64_t> cursor, int limit) {
    // Asks for one row more than the page holds, which shows whether anything follows without a
    // second query. With limit 20, 21 rows mean there is more: the extra row is dropped and the
    // cursor is the seq of the 20th row, the last one sent. With 20 rows or fewer the list is
    // complete and no cursor is added. The limit must be at least 1, or rows.back() below could
    // meet an empty list.
    std::vector<ShareRow> rows = service.store().listShares(uid, "link", cursor, limit + 1);
    const bool more = static_cast<int>(rows.size()) > limit;
    if (more) rows.resize(static_cast<size_t>(limit));
    QJsonArray links;
    for (const ShareRow& row : rows)
        links.append(service.linkRecord(row));
    QJsonObject page{{"success", true}, {"links", links}, {"list_complete", !more}};
    if (more) page.insert("cursor", QString::number(rows.back().seq));
    sendJson(res, 200, page);
}

// A missing parameter reads as an empty string, so both cases are refused by the same test.
std::string requiredUid(const Request& req) {
    const std::string uid = req.get_param_value("uid");
    if (uid.empty()) throwInvalid("uid", "The query parameter uid is required");
    return uid;
}

// The default applies only when the parameter is absent; one that is present but empty is checked
// as it stands.
std::string periodOf(const Request& req) {
    const std::string period = req.has_param("period") ? req.get_param_value("period") : "7d";
    if (!isStatsPeriod(period)) throwInvalid("period", "The period is one of 7d, 30d, 90d and all");
    return period;
}

void sendStats(ShareService& service, Response& res, const ShareRow& link, const std::string& period) {
    // The time is taken once, so the start of the window and the statistics built from it refer to
    // the same moment, in the fallback as well.
    const int64_t now = service.nowSeconds();
    QJsonObject stats;
    try {
        stats = buildStats(service.store().visits(link.seq, periodStart(period, now)), period, now,
                           link.createdAt);
    } catch (const std::exception&) {
        // The owner still gets an answer; the manager shows a degraded notice for `_error`.
        stats = buildStats({}, period, now, link.createdAt);
        // The status stays 200, so this member is what tells a failed read apart from a link
        // without visits.
        stats.insert("_error", "analytics unavailable");
    }
    sendJson(res, 200, stats);
}

// Has two kinds of refusal. A value that is missing, not whole or outside 1 to 100000 is an
// invalid field; a valid one above maxDays gets its own code and carries the maximum. With maxDays
// 30, 0.5 takes the first path, 31 the second, and 30 is accepted.
int64_t expirationDays(const JsonBody& body, int maxDays) {
    const QJsonValue value = body.object().value("exp_days");
    if (value.isUndefined()) throwInvalid("exp_days", "Field exp_days is required");
    const auto days = wholeNumber(value, 1, 100000);
    if (!days) throwInvalid("exp_days", "Field exp_days must be a whole number of at least 1");
    if (*days > maxDays)
        throw ApiError{400, "EXPIRY_EXCEEDS_PLAN_MAX", "The expiry is longer than allowed",
                       QJsonObject{{"field", "exp_days"}, {"maxDays", maxDays}}};
    return *days;
}

// An expired link brought back counts against the plan again: refused when the plan's links are all in use.
void restartWithinQuota(ShareService& service, const Account& account, const ShareRow& link, int64_t days) {
    const Plan& plan = service.planOf(account);
    const Quota quota{Quota::Scope::Account, account.uid, std::string("link"), plan.linksActiveLimit};
    // A returned value means refusal and holds the number of active links; an empty result means
    // the lifetime was restarted. The answer below therefore reports the count the store decided
    // on, not one read separately.
    if (const auto active =
            service.store().restartLifetimeWithin(link.seq, service.nowSeconds(), days, quota))
        throw ApiError{429, "quota_exceeded", "The plan's link limit is reached",
                       QJsonObject{{"activeCount", static_cast<double>(*active)},
                                   {"activeLimit", static_cast<double>(quota.limit.value_or(0))},
                                   {"loginRequired", false}}};
}

// Checks nothing about ownership itself: callers pass a row that findLink has already accepted for
// them.
void deleteLink(ShareService& service, const ShareRow& link, Response& res) {
    service.store().deleteShare(link.seq);
    sendJson(res, 200, QJsonObject{{"success", true}});
}

void registerUserRoutes(httplib::Server& http, ShareService& service) {
    const std::string api = kApiPrefix;
    // The group takes exactly one path segment, so /links/abc/renew does not match this pattern
    // and needs its own route. pathParam(req, 1) reads the group.
    const std::string one = api + R"(/links/([^/]+))";

    http.Get(api + "/links", [&service](const Request& req, Response& res) {
        guarded(res, [&] {
            const Account account = requireAccount(service, req);
            // The uid comes from the signed-in account, never from the query, so a user can page
            // only through their own links.
            sendPage(service, res, account.uid, parseCursor(req), kLinkPageSize);
        });
    });
    http.Get(one, [&service](const Request& req, Response& res) {
        guarded(res, [&] {
            const Account account = requireAccount(service, req);
            sendJson(res, 200, service.linkRecord(findLink(service, pathParam(req, 1), account.uid)));
        });
    });
    http.Put(one, [&service](const Request& req, Response& res) {
        guarded(res, [&] {
            const Account account = requireAccount(service, req);
            const ShareRow link = findLink(service, pathParam(req, 1), account.uid);
            const JsonBody body = jsonBody(req);
            body.allowOnly({"url", "password"});
            std::optional<std::string> url;
            if (body.has("url")) url = validateTargetUrl(body, "url");
            std::optional<std::string> passwordHash;
            if (const auto password = validateSharePassword(body, "password"))
                passwordHash = hashPassword(*password);
            // The flag and the hash together tell three cases apart: password left out (false, no
            // hash), password sent with a value (true, hash), and password sent but yielding
            // nothing to hash (true, no hash). Passing the hash alone would merge the first and
            // the last.
            service.store().updateLink(link.seq, url, body.has("password"), passwordHash,
                                       service.nowSeconds());
            // Read again because the row fetched above still holds the state before the update.
            const ShareRow updated = findLink(service, link.slug, account.uid);
            sendJson(res, 200,
                     QJsonObject{{"success", true},
                                 {"result", QJsonObject{{"link", service.linkRecord(updated)}}}});
        });
    });
    http.Post(one + "/renew", [&service](const Request& req, Response& res) {
        guarded(res, [&] {
            const Account account = requireAccount(service, req);
            const Plan& plan = service.planOf(account);
            const ShareRow link = findLink(service, pathParam(req, 1), account.uid);
            // The length comes from the plan, so the request needs no body. When the quota
            // refuses, this throws and the lines below are not reached.
            restartWithinQuota(service, account, link, plan.linkRenewDays);
            const ShareRow renewed = findLink(service, link.slug, account.uid);
            sendJson(res, 200,
                     QJsonObject{{"success", true},
                                 {"result", QJsonObject{{"link", service.linkRecord(renewed)},
                                                        {"plan", QString::fromStdString(plan.id)},
                                                        {"renewed_days", plan.linkRenewDays}}}});
        });
    });
    http.Post(one + "/expiration", [&service](const Request& req, Response& res) {
        guarded(res, [&] {
            const Account account = requireAccount(service, req);
            const Plan& plan = service.planOf(account);
            const ShareRow link = findLink(service, pathParam(req, 1), account.uid);
            const JsonBody body = jsonBody(req);
            body.allowOnly({"exp_days"});
            // The limit is that of the caller's plan. It is checked before the restart, so an
            // expiry that is too long leaves the link as it was.
            const int64_t days = expirationDays(body, plan.linkMaxExpirationDays);
            restartWithinQuota(service, account, link, days);
            const ShareRow changed = findLink(service, link.slug, account.uid);
            sendJson(res, 200,
                     QJsonObject{{"success", true},
                                 {"result", QJsonObject{{"link", service.linkRecord(changed)},
                                                        {"exp_days", static_cast<double>(days)},
                                                        {"plan", QString::fromStdString(plan.id)}}}});
        });
    });
    http.Delete(one, [&service](const Request& req, Response& res) {
        guarded(res, [&] {
            const Account account = requireAccount(service, req);
            // findLink runs first as the argument, so a foreign or unknown slug ends in 404 before
            // anything is deleted.
            deleteLink(service, findLink(service, pathParam(req, 1), account.uid), res);
        });
    });
    http.Get(api + R"(/link_stat/([^/]+))", [&service](const Request& req, Response& res) {
        guarded(res, [&] {
            const Account account = requireAccount(service, req);
            const ShareRow link = findLink(service, pathParam(req, 1), account.uid);
            // The period is examined only after the link was found: an unknown slug with a bad
            // period gives 404, not 400.
            sendStats(service, res, link, periodOf(req));
        });
    });
}

void registerAdminRoutes(httplib::Server& http, ShareService& service) {
    const std::string api = kApiPrefix;
    const std::string one = api + R"(/admin/links/([^/]+))";

    http.Get(api + "/admin/links", [&service](const Request& req, Response& res) {
        guarded(res, [&] {
            // Called for its exception alone; the account it returns is not needed. It has to stay
            // the first step of each administrator handler, since the lookups below accept links
            // of any account.
            requireAdmin(service, req);
            int limit = 20;
            if (req.has_param("limit") && !req.get_param_value("limit").empty()) {
                bool ok = false;
                // A failed conversion sets ok to false and is refused like a number out of range.
                // 5 and 100 are themselves allowed; an absent or empty parameter keeps 20.
                limit = QString::fromStdString(req.get_param_value("limit")).toInt(&ok);
                if (!ok || limit < 5 || limit > 100) throwInvalid("limit", "The limit is from 5 to 100");
            }
            std::optional<std::string> uid;
            // Without a uid the listing is given no owner, unlike the user route, which always
            // passes one.
            if (!req.get_param_value("uid").empty()) uid = req.get_param_value("uid");
            sendPage(service, res, uid, parseCursor(req), limit);
        });
    });
    http.Get(one, [&service](const Request& req, Response& res) {
        guarded(res, [&] {
            requireAdmin(service, req);
            // Both the slug and the uid must match, so a wrong uid gives 404 even to an
            // administrator.
            sendJson(res, 200, service.linkRecord(findLink(service, pathParam(req, 1), requiredUid(req))));
        });
    });
    http.Get(one + "/stats", [&service](const Request& req, Response& res) {
        guarded(res, [&] {
            requireAdmin(service, req);
            const ShareRow link = findLink(service, pathParam(req, 1), requiredUid(req));
            sendStats(service, res, link, periodOf(req));
        });
    });
    http.Post(one + "/renew", [&service](const Request& req, Response& res) {
        guarded(res, [&] {
            requireAdmin(service, req);
            const ShareRow link = findLink(service, pathParam(req, 1), requiredUid(req));
            // Uses the plain restart, which is given no quota, and a fixed number of days instead
            // of the plan's.
            service.store().restartLifetime(link.seq, service.nowSeconds(), kAdminRenewDays);
            const ShareRow renewed = findLink(service, link.slug, link.uid);
            sendJson(res, 200,
                     QJsonObject{{"success", true},
                                 {"result", QJsonObject{{"link", service.linkRecord(renewed)},
                                                        {"renewed_days", kAdminRenewDays}}}});
        });
    });
    http.Post(one + "/expiration", [&service](const Request& req, Response& res) {
        guarded(res, [&] {
            requireAdmin(service, req);
            const JsonBody body = jsonBody(req);
            body.allowOnly({"uid", "exp_days"});
            // Here the uid travels in the body beside exp_days, not in the query as in the other
            // routes, so the body has to be read before the link can be looked up.
            const std::string uid = body.requireString("uid", 1, 128).toStdString();
            const ShareRow link = findLink(service, pathParam(req, 1), uid);
            const int64_t days = expirationDays(body, kAdminMaxExpirationDays);
            service.store().restartLifetime(link.seq, service.nowSeconds(), days);
            // Reports only the days that were set; the link is not read again for this answer.
            sendJson(res, 200,
                     QJsonObject{{"success", true},
                                 {"result", QJsonObject{{"exp_days", static_cast<double>(days)}}}});
        });
    });
    http.Delete(one, [&service](const Request& req, Response& res) {
        guarded(res, [&] {
            requireAdmin(service, req);
            // Takes the slug alone: nullopt makes findLink skip the owner test, so no uid is asked
            // for.
            deleteLink(service, findLink(service, pathParam(req, 1), std::nullopt), res);
        });
    });
}

} // namespace

// The handlers keep a reference to the service, so it must outlive the server they are registered
// on.
void registerLinkRoutes(httplib::Server& http, ShareService& service) {
    registerUserRoutes(http, service);
    registerAdminRoutes(http, service);
}

} // namespace norv::server
