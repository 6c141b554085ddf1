// Health, account, token refresh, link creation, claims and devices.
#include "server/crypto.h"
#include "server/http_util.h"
#include "server/routes.h"
#include "server/validation.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace norv::server {

namespace {

// The accepted spellings; the comparison is exact, so "Windows" is refused.
const char* const kPlatforms[] = {"windows", "macos",       "linux", "android", "ios",
                                  "web",     "browser-ext", "cli",   "esp32"};

// An absent field gives nothing, while a present but unlisted one is an error. A caller that needs
// a platform has to check for the absent case itself, as pairClaim does.
std::optional<std::string> optPlatform(const JsonBody& body, const char* field) {
    const auto value = body.optString(field, 1, 32);
    if (!value) return std::nullopt;
    for (const char* p : kPlatforms)
        if (*value == QLatin1String(p)) return value->toStdString();
    throwInvalid(field, "Unknown platform");
}

// An empty body counts as {} for routes whose fields are all optional.
JsonBody bodyOrEmpty(const httplib::Request& req) {
    // A body of white space alone counts as empty too; anything else has to pass jsonBody.
    if (trimmed(QString::fromStdString(req.body)).isEmpty()) return JsonBody::fromObject({});
    return jsonBody(req);
}

// Capabilities are kept as JSON text and parsed back here; text that does not parse as an array
// gives an empty one. The last-seen time is left out, not sent as null, when the device has none.
QJsonObject deviceRecord(const Device& d) {
    QJsonObject o{
        {"id", QString::fromStdString(d.id)},
        {"name", QString::fromStdString(d.name)},
        {"platform", QString::fromStdString(d.platform)},
        {"capabilities", QJsonDocument::fromJson(QByteArray::fromStdString(d.capabilitiesJson)).array()},
        {"created_at", static_cast<double>(d.createdAt)}};
    if (d.lastSeenAt) o.insert("last_seen_at", static_cast<double>(*d.lastSeenAt));
    return o;
}

// The flag tells the client whether signing in would help, and picks the matching message. The
// limit is left out of the parameters when there is none.
ApiError quotaError(int64_t active, std::optional<int64_t> limit, bool loginRequired) {
    QJsonObject params{{"activeCount", static_cast<double>(active)}, {"loginRequired", loginRequired}};
    if (limit) params.insert("activeLimit", static_cast<double>(*limit));
    return ApiError{429, "quota_exceeded",
                    loginRequired ? "Anonymous sharing keeps at most 5 active shares; sign in to share more"
                                  : "The plan's share limit is reached",
                    params};
}

// Serves both the signed-in and the anonymous route. It checks the fields, fills a row and a quota
// for the kind of caller, and leaves the quota and slug decisions to the store's insert, whose
// outcome becomes the answer or the error.
void createLink(ShareService& service, const httplib::Request& req, httplib::Response& res, bool anonymous) {
    const JsonBody body = jsonBody(req);
    std::optional<Account> account;
    if (anonymous) {
        // An anonymous caller cannot choose a lifetime or a password, so those two fields are not
        // in its list.
        body.allowOnly({"url", "slug"});
    } else {
        account = requireAccount(service, req);
        body.allowOnly({"url", "slug", "keep_days", "password"});
    }
    // Null for an anonymous caller; below it is dereferenced only where an account is present.
    const Plan* plan = account ? &service.planOf(*account) : nullptr;
    const std::string url = validateTargetUrl(body, "url");
    const auto slug = validateCustomSlug(body, plan ? plan->slugMinLength : kAnonSlugMinLength);

    const int64_t now = service.nowSeconds();
    // Share times are in seconds, unlike those of pairing codes and devices, which are in
    // milliseconds.
    ShareRow row;
    row.kind = "link";
    row.slug = slug.value_or(generateSlug());
    row.url = url;
    row.ctime = row.mtime = row.createdAt = now;
    std::string claimToken;
    Quota quota{Quota::Scope::Anonymous, {}, std::nullopt, kAnonActiveLimit};
    if (anonymous) {
        row.uid = kAnonymousUid;
        row.expDays = 1;
        row.expiresAt = now + kAnonLifetimeSeconds;
        // The same key marks the row and names the quota, so the anonymous limit is counted per
        // key and not over all anonymous shares together.
        row.anonKey = quota.key = anonymousKey(req);
        // Only the hash goes into the row. The token itself is sent in this one answer, and
        // bindAnon later hashes what the client presents and compares.
        claimToken = "nct_" + randomId(40);
        row.claimHash = sha256Hex(claimToken);
    } else {
        const auto keepDays = body.optInteger("keep_days", 1, 100000);
        // The fixed range catches nonsense values first; this check then applies the plan. With a
        // plan maximum of 30, a request for 60 is refused and told 30, not silently shortened.
        if (keepDays && *keepDays > plan->linkMaxKeepDays)
            throw ApiError{400, "EXPIRY_EXCEEDS_PLAN_MAX", "The plan keeps links for fewer days",
                           QJsonObject{{"field", "keep_days"}, {"maxDays", plan->linkMaxKeepDays}}};
        const auto password = validateSharePassword(body, "password");
        row.uid = account->uid;
        row.recordId = "l_" + randomId(16);
        // The default is held to the plan's maximum as well, so a request without keep_days cannot
        // fail for asking too much.
        row.expDays = keepDays.value_or(std::min(kDefaultLinkKeepDays, plan->linkMaxKeepDays));
        // Days to seconds: 7 days add 604800.
        row.expiresAt = now + row.expDays * 86400;
        if (password) row.passwordHash = hashPassword(*password);
        quota = {Quota::Scope::Account, account->uid, std::string("link"), plan->linksActiveLimit};
    }

    // The store is told whether the caller chose the slug and is handed the generator as well. The
    // answer is therefore built from the outcome's row, not from the local one.
    const InsertOutcome outcome =
        service.store().insertShare(row, quota, slug.has_value(), generateSlug, now);
    if (outcome.status == InsertOutcome::Status::QuotaExceeded)
        throw quotaError(outcome.activeCount, quota.limit, anonymous);
    if (outcome.status == InsertOutcome::Status::SlugTaken)
        throw ApiError{409, "SLUG_TAKEN", "That slug is already taken",
                       QJsonObject{{"slug", QString::fromStdString(row.slug)}}};

    QJsonObject answer{{"success", true}, {"link", service.linkRecord(outcome.row)}};
    if (anonymous) answer.insert("claim_token", QString::fromStdString(claimToken));
    sendJson(res, 200, answer);
}

// Moves anonymous shares to the signed-in account, item by item. A refused item lands in the
// failed list with its code and does not stop the others, so the answer is 200 even when nothing
// was bound.
void bindAnon(ShareService& service, const httplib::Request& req, httplib::Response& res) {
    const Account account = requireAccount(service, req);
    const JsonBody body = jsonBody(req);
    body.allowOnly({"items"});
    const QJsonArray items = body.requireArray("items", 1, 20);

    struct Item {
        std::string kind, slug, token;
    };
    // All items are checked before the first is bound, so a malformed one rejects the whole
    // request while no share has changed yet.
    std::vector<Item> parsed;
    for (const QJsonValue& value : items) {
        if (!value.isObject()) throwInvalid("items", "Each item must be an object");
        const JsonBody item = JsonBody::fromObject(value.toObject());
        item.allowOnly({"kind", "slug", "claim_token"});
        const QString kind = item.requireString("kind", 1, 8);
        if (kind != "doc" && kind != "link") throwInvalid("kind", "An item's kind is doc or link");
        parsed.push_back({kind.toStdString(), item.requireString("slug", 1, 64).toStdString(),
                          item.requireString("claim_token", 1, 512).toStdString()});
    }

    const int64_t now = service.nowSeconds();
    QJsonArray bound, failed;
    for (const Item& item : parsed) {
        const auto fail = [&](const char* code) {
            failed.append(QJsonObject{{"kind", QString::fromStdString(item.kind)},
                                      {"slug", QString::fromStdString(item.slug)},
                                      {"error", code}});
        };
        const auto share = service.store().shareBySlug(item.slug);
        // A slug that exists under the other kind is reported like one that does not exist.
        if (!share || share->kind != item.kind) {
            fail(item.kind == "doc" ? "DOC_NOT_FOUND" : "LINK_NOT_FOUND");
            continue;
        }
        // The stored value is a hash, so the presented token is hashed first. A share without a
        // claim hash cannot be claimed, and gives the same code as a wrong token.
        if (!share->claimHash || !constantTimeEquals(*share->claimHash, sha256Hex(item.token))) {
            fail("CLAIM_INVALID");
            continue;
        }
        // When the account already owns the share, the whole block is skipped and the item is
        // reported as bound. A client that lost the first answer can therefore repeat the claim,
        // with no new expiry or quota check.
        if (share->uid != account.uid) {
            // A claim token binds a share once; after that only the same account may repeat the claim.
            if (!share->isAnonymous()) {
                fail("CLAIM_INVALID");
                continue;
            }
            if (share->expiredAt(now)) {
                fail("CLAIM_EXPIRED");
                continue;
            }
            std::optional<std::string> recordId;
            // Links get a record id, as in createLink; a doc passes none.
            if (share->kind == "link") recordId = "l_" + randomId(16);
            // A claimed share counts against the account's plan like one it made itself.
            const Plan& plan = service.planOf(account);
            // The kind goes into the quota and also picks the limit, so docs and links are counted
            // apart.
            const Quota quota{Quota::Scope::Account, account.uid, share->kind,
                              share->kind == "doc" ? plan.docsActiveLimit : plan.linksActiveLimit};
            if (!service.store().bindShare(share->seq, account.uid, recordId, now, quota)) {
                fail("quota_exceeded");
                continue;
            }
            // The share was read before the bind, so its owner may have changed in between.
            // Reading it again shows who really holds it.
            const auto after = service.store().shareBySlug(item.slug);
            if (!after || after->uid != account.uid) {
                fail("CLAIM_INVALID"); // another account claimed it at the same moment
                continue;
            }
        }
        bound.append(QJsonObject{{"kind", QString::fromStdString(item.kind)},
                                 {"slug", QString::fromStdString(item.slug)},
                                 {"short_url", QString::fromStdString(service.shortUrl(item.slug))}});
    }
    sendJson(res, 200,
             QJsonObject{{"success", true}, {"result", QJsonObject{{"bound", bound}, {"failed", failed}}}});
}

// Gives the signed-in account a short-lived code that a new device presents to pairClaim. The name
// and platform are optional, and so is the body.
void pairStart(ShareService& service, const httplib::Request& req, httplib::Response& res) {
    const Account account = requireAccount(service, req);
    const JsonBody body = bodyOrEmpty(req);
    body.allowOnly({"name", "platform"});
    const auto name = body.optString("name", 1, 128);
    const auto platform = optPlatform(body, "platform");
    const int64_t now = service.nowMs();
    // The clock here is in milliseconds, so the code's lifetime in seconds is multiplied by 1000.
    const int64_t expiresAt = now + kPairCodeSeconds * 1000;
    std::optional<std::string> nameText;
    if (name) nameText = name->toStdString();
    // A false from the store means this code could not be added, so another random one is tried.
    // After eight tries the request ends with 503 and does not loop on.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const std::string code = randomCode(kPairCodeLength);
        if (service.store().addPairCode(code, account.uid, nameText, platform, now, expiresAt)) {
            sendJson(res, 200,
                     QJsonObject{{"success", true},
                                 {"result", QJsonObject{{"code", QString::fromStdString(code)},
                                                        {"expires_at", static_cast<double>(expiresAt)}}}});
            return;
        }
    }
    throw ApiError{503, "unavailable", "No pairing code is free right now", {}};
}

// Needs no sign-in: the pairing code stands for the account, whose uid comes back from the claim.
// The device receives its own token, which it then uses for its notices.
void pairClaim(ShareService& service, const httplib::Request& req, httplib::Response& res) {
    const JsonBody body = jsonBody(req);
    body.allowOnly({"code", "name", "platform", "capabilities"});
    // Codes are compared in upper case without outer spaces, so " ab12 " typed by hand becomes
    // "AB12".
    const std::string code = trimmed(body.requireString("code", 4, 16)).toUpper().toStdString();
    Device device;
    device.name = body.requireString("name", 1, 128).toStdString();
    const auto platform = optPlatform(body, "platform");
    if (!platform) throwInvalid("platform", "Field platform is required");
    device.platform = *platform;
    QJsonArray capabilities;
    // At most 64 entries of up to 32 UTF-16 units each; an absent list is stored as an empty
    // array.
    if (const auto list = body.optArray("capabilities", 0, 64)) {
        for (const QJsonValue& c : *list) {
            if (!c.isString() || c.toString().size() > 32)
                throwInvalid("capabilities", "Capabilities are short strings");
            capabilities.append(c);
        }
    }
    device.capabilitiesJson = QJsonDocument(capabilities).toJson(QJsonDocument::Compact).toStdString();
    device.id = "dev_" + randomId(16);
    // As with claim tokens, the store is given the hash alone, and the token leaves the server in
    // this answer only.
    const std::string token = "ndev_" + randomId(40);
    const int64_t now = service.nowMs();

    // The code, the device and the token's hash go to the store in one call, and its status alone
    // decides which error is sent. The uid is used only after the switch has let a successful
    // claim through.
    const PairClaim claim = service.store().claimPairCode(code, device, sha256Hex(token), now);
    switch (claim.status) {
    case PairClaim::Status::NotFound:
        throw ApiError{404, "PAIR_CODE_NOT_FOUND", "Unknown pairing code", {}};
    case PairClaim::Status::Expired:
        throw ApiError{410, "PAIR_CODE_EXPIRED", "The pairing code has expired", {}};
    case PairClaim::Status::AlreadyUsed:
        throw ApiError{409, "PAIR_CODE_USED", "The pairing code has already been used", {}};
    case PairClaim::Status::Claimed:
        break;
    }
    // The claim supplies the owner; both fields are filled in here so that the local record is
    // complete for the answer below.
    device.uid = claim.uid;
    device.createdAt = now;
    // The count is taken after the claim, so it includes the new device: reaching the maximum is
    // allowed, and the one beyond it is removed again before the error is sent.
    if (service.store().deviceCount(claim.uid) > kMaxDevices) {
        service.store().deleteDevice(claim.uid, device.id);
        throw ApiError{429, "quota_exceeded", "The account has the most devices it may pair",
                       QJsonObject{{"activeLimit", kMaxDevices}, {"loginRequired", false}}};
    }
    sendJson(res, 200,
             QJsonObject{{"success", true},
                         {"result", QJsonObject{{"device", deviceRecord(device)},
                                                {"device_token", QString::fromStdString(token)},
                                                {"uid", QString::fromStdString(claim.uid)}}}});
}

// What a paired device polls: the owner's shares made after `cursor`, which is the share sequence of the
// last notice given (a time would skip shares made within the same second).
void deviceNotices(ShareService& service, const httplib::Request& req, httplib::Response& res) {
    const std::string header = req.get_header_value("Authorization");
    const std::string prefix = "Bearer ";
    std::optional<Device> device;
    // The scheme is matched exactly, and the size test demands at least one character after it.
    // The rest is hashed, because devices are looked up by the hash that pairClaim stored.
    if (header.size() > prefix.size() && header.compare(0, prefix.size(), prefix) == 0)
        device = service.store().deviceByTokenHash(sha256Hex(header.substr(prefix.size())), service.nowMs());
    if (!device) throw ApiError{401, "AUTH_REQUIRED", "A valid device token is required", {}};
    int64_t cursor = 0;
    int limit = 20;
    if (req.has_param("cursor")) {
        // The conversion fails for text such as "12a" and for numbers too large for 64 bits, so
        // both are refused and not read as 0, which would start again from the first share.
        bool ok = false;
        cursor = QString::fromStdString(req.get_param_value("cursor")).toLongLong(&ok);
        if (!ok || cursor < 0) throwInvalid("cursor", "The cursor is the cursor of an earlier answer");
    }
    if (req.has_param("limit")) {
        bool ok = false;
        limit = QString::fromStdString(req.get_param_value("limit")).toInt(&ok);
        if (!ok || limit < 1 || limit > 50) throwInvalid("limit", "The limit is from 1 to 50");
    }
    QJsonArray notices;
    // Starts at the caller's cursor, so an empty answer returns the same position. With cursor 40
    // and shares 41 and 43 the answer carries 43, and the next poll goes on from there.
    int64_t next = cursor;
    for (const ShareRow& row : service.store().sharesCreatedAfter(device->uid, cursor, limit)) {
        QString kind = "link";
        if (row.kind == "doc") {
            // The part of the content type before the slash picks the kind; a doc with another
            // type or none at all is a "file".
            const QString type = QString::fromStdString(row.contentType.value_or(""));
            kind = type.startsWith("image/")   ? "image"
                   : type.startsWith("audio/") ? "audio"
                   : type.startsWith("video/") ? "video"
                                               : "file";
        }
        // A doc is titled by its filename and a link by its target; the title is cut to 200 UTF-16
        // units below.
        const QString title =
            QString::fromStdString(row.kind == "doc" ? row.filename.value_or("") : row.url.value_or(""));
        // Share times are multiplied by 1000 here, so that notices give milliseconds as the device
        // records do.
        notices.append(QJsonObject{{"id", QString("n_%1").arg(row.seq)},
                                   {"type", "share.new"},
                                   {"kind", kind},
                                   {"title", title.left(200)},
                                   {"slug", QString::fromStdString(row.slug)},
                                   {"short_url", QString::fromStdString(service.shortUrl(row.slug))},
                                   {"created_at", static_cast<double>(row.createdAt * 1000)},
                                   {"expires_at", static_cast<double>(row.expiresAt * 1000)}});
        next = std::max(next, row.seq);
    }
    sendJson(
        res, 200,
        QJsonObject{{"success", true},
                    {"result", QJsonObject{{"notices", notices}, {"cursor", static_cast<double>(next)}}}});
}

} // namespace

// Binds each path to its handler. The handlers hold the service by reference, so it must outlive
// the server's use of them. Their work runs inside guarded, which is given the response, because
// they report refusals by throwing ApiError.
void registerApiRoutes(httplib::Server& http, ShareService& service) {
    const std::string api = kApiPrefix;

    // Answers without touching the service or an account, so it shows only that the server
    // responds.
    http.Get(api + "/health", [](const httplib::Request&, httplib::Response& res) {
        sendJson(res, 200, QJsonObject{{"ok", true}, {"service", "norv-share"}, {"v", 1}});
    });

    http.Get(api + "/me", [&service](const httplib::Request& req, httplib::Response& res) {
        guarded(res, [&] { sendJson(res, 200, service.meRecord(requireAccount(service, req))); });
    });

    http.Post(api + "/refresh", [&service](const httplib::Request& req, httplib::Response& res) {
        guarded(res, [&] {
            const JsonBody body = jsonBody(req);
            body.allowOnly({"refreshToken"});
            const QString token = body.requireString("refreshToken", 1, 512);
            // The answer carries a new refresh token beside the access token, so the client has to
            // keep both. No pair means the presented token was refused.
            const auto pair = service.rotateRefreshToken(token.toStdString());
            if (!pair) throw ApiError{401, "INVALID_REFRESH_TOKEN", "The refresh token is not valid", {}};
            // This answer is wrapped in "data", without the "success" and "result" members of the
            // pairing and device routes.
            sendJson(
                res, 200,
                QJsonObject{{"data", QJsonObject{{"token", QString::fromStdString(pair->accessToken)},
                                                 {"refreshToken", QString::fromStdString(pair->refreshToken)},
                                                 {"expires_in", static_cast<double>(pair->expiresIn)}}}});
        });
    });

    http.Post(api + "/links", [&service](const httplib::Request& req, httplib::Response& res) {
        guarded(res, [&] { createLink(service, req, res, false); });
    });
    // Same handler as above; the last argument alone makes the link anonymous.
    http.Post(api + "/anon/links", [&service](const httplib::Request& req, httplib::Response& res) {
        guarded(res, [&] { createLink(service, req, res, true); });
    });
    http.Post(api + "/anon/bind", [&service](const httplib::Request& req, httplib::Response& res) {
        guarded(res, [&] { bindAnon(service, req, res); });
    });

    http.Post(api + "/devices/pair/start", [&service](const httplib::Request& req, httplib::Response& res) {
        guarded(res, [&] { pairStart(service, req, res); });
    });
    http.Post(api + "/devices/pair/claim", [&service](const httplib::Request& req, httplib::Response& res) {
        guarded(res, [&] { pairClaim(service, req, res); });
    });
    http.Get(api + "/devices/notices", [&service](const httplib::Request& req, httplib::Response& res) {
        guarded(res, [&] { deviceNotices(service, req, res); });
    });
    http.Get(api + "/devices", [&service](const httplib::Request& req, httplib::Response& res) {
        guarded(res, [&] {
            const Account account = requireAccount(service, req);
            QJsonArray devices;
            // The list is capped at the number of devices an account may pair.
            for (const Device& d : service.store().listDevices(account.uid, kMaxDevices))
                devices.append(deviceRecord(d));
            sendJson(res, 200, QJsonObject{{"success", true}, {"result", QJsonObject{{"devices", devices}}}});
        });
    });
    // The pattern takes exactly one path segment as the device id, so a longer path does not
    // match.
    http.Delete(api + R"(/devices/([^/]+))", [&service](const httplib::Request& req, httplib::Response& res) {
        guarded(res, [&] {
            const Account account = requireAccount(service, req);
            // The account's uid goes along with the id, so the deletion is asked for within that
            // account; when nothing was deleted the answer is 404.
            if (!service.store().deleteDevice(account.uid, pathParam(req, 1)))
                throw ApiError{404, "DEVICE_NOT_FOUND", "No such device", {}};
            sendJson(res, 200, QJsonObject{{"success", true}});
        });
    });
}

} // namespace norv::server
