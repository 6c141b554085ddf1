// Browser pages: sign-in and sign-up, the console lists, and the public share pages.
#include "server/crypto.h"
#include "server/html.h"
#include "server/http_util.h"
#include "server/routes.h"
#include "server/validation.h"
#include "server/visits.h"

#include <QDateTime>
#include <QTimeZone>

#include <cstdio>
#include <memory>

namespace norv::server {

namespace {

using httplib::Request;
using httplib::Response;

// The name must stay the same for submitSignIn, which sets the cookie, browserAccount, which reads
// it, and signOut, which clears it.
constexpr const char* kSessionCookie = "norv_session";

// Where a sign-in may send its tokens: the application's own callback only, so the page is no open redirect.
bool isAllowedRedirect(const std::string& uri) {
    std::string trimmedUri = uri;
    while (!trimmedUri.empty() && trimmedUri.back() == '/')
        trimmedUri.pop_back();
    return trimmedUri == "norvshare://auth" || trimmedUri == "norvshare://auth/callback";
}

// The checked parameters of one sign-in. They travel from the query of the GET into hidden fields
// of the form and come back with the POST. `next` is used only when there is no redirectUri.
struct SignInRequest {
    std::optional<std::string> redirectUri; // the application's callback, or none for a browser sign-in
    std::string state;
    std::string client;
    std::string next = "/console/docs";
};

// Bytes from 0x80 up pass, so UTF-8 text is accepted; the C0 control characters, line breaks
// included, and DEL are not.
bool printable(const std::string& s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F) return false;
    return true;
}

// Reads and checks the sign-in parameters; the message says why they were refused.
std::optional<SignInRequest> readSignIn(const httplib::Params& params, std::string& message) {
    // A missing parameter reads as an empty string, so the code that must tell the two apart asks
    // params.count instead.
    const auto get = [&](const char* name) {
        auto it = params.find(name);
        return it == params.end() ? std::string() : it->second;
    };
    SignInRequest r;
    const std::string redirect = get("redirect_uri");
    // Presence is tested, not content: "redirect_uri=" with no value is refused instead of turning
    // quietly into a browser sign-in.
    if (params.count("redirect_uri")) {
        if (!isAllowedRedirect(redirect)) {
            message =
                "This sign-in link asks to send you to an address that is not the Norv Share application.";
            return std::nullopt;
        }
        r.redirectUri = redirect;
    }
    r.state = get("state");
    r.client = get("client");
    // The state is sent back to the application unchanged in the redirect, so its length and
    // characters are limited here, once for both the page and the form.
    if (r.state.size() > 1024 || !printable(r.state)) {
        message = "The sign-in request is malformed (state).";
        return std::nullopt;
    }
    if (r.client.size() > 32 ||
        r.client.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-_") != std::string::npos) {
        message = "The sign-in request is malformed (client).";
        return std::nullopt;
    }
    const std::string next = get("next");
    if (!next.empty()) {
        // The target ends up in a redirect, so it is compared with a fixed list. A new console
        // page that uses consolePage's sign-in redirect has to be added here too.
        if (next != "/console/docs" && next != "/console/links") {
            message = "This sign-in link asks to continue to an unknown page.";
            return std::nullopt;
        }
        r.next = next;
    }
    return r;
}

// Builds the form for both sign-in and sign-up. The email and the error are escaped here, so
// callers pass them raw; `adminField` adds the administrator password input.
std::string signInPage(bool signup, const SignInRequest& r, const std::string& error,
                       const std::string& email, bool adminField) {
    const std::string title = signup ? "Create a Norv account" : "Sign in to Norv";
    std::string body = "<h1>" + escapeHtml(title) + "</h1>\n";
    if (r.redirectUri)
        body += "<p class=\"muted\">After signing in you return to the Norv Share application.</p>\n";
    if (!error.empty()) body += "<p class=\"error\">" + escapeHtml(error) + "</p>\n";
    body += std::string("<form method=\"post\" action=\"") + (signup ? "/signup" : "/login") + "\">\n";
    body += "<label>Email <input type=\"email\" name=\"email\" required autofocus value=\"" +
            escapeHtml(email) + "\"></label>\n";
    if (adminField)
        body += "<label>Administrator password (administrators only) <input type=\"password\" "
                "name=\"admin_password\" autocomplete=\"off\"></label>\n";
    // The hidden fields carry the request through to the POST, where readSignIn checks them again
    // because the browser may send back anything.
    if (r.redirectUri)
        body +=
            "<input type=\"hidden\" name=\"redirect_uri\" value=\"" + escapeHtml(*r.redirectUri) + "\">\n";
    if (!r.state.empty())
        body += "<input type=\"hidden\" name=\"state\" value=\"" + escapeHtml(r.state) + "\">\n";
    if (!r.client.empty())
        body += "<input type=\"hidden\" name=\"client\" value=\"" + escapeHtml(r.client) + "\">\n";
    // Written only for a browser sign-in; with a redirectUri the answer goes to the application
    // and `next` has no use.
    if (!r.redirectUri)
        body += "<input type=\"hidden\" name=\"next\" value=\"" + escapeHtml(r.next) + "\">\n";
    body += std::string("<button type=\"submit\">") + (signup ? "Create account" : "Sign in") +
            "</button>\n</form>\n";
    body += signup ? "<p><a href=\"/login\">I already have an account</a></p>"
                   : "<p><a href=\"/signup\">Create an account</a></p>";
    return htmlPage(title, body);
}

// Takes plain text for both arguments and escapes it, so markup passed in would show up literally.
std::string messagePage(const std::string& title, const std::string& text) {
    return htmlPage(title, "<h1>" + escapeHtml(title) + "</h1>\n<p>" + escapeHtml(text) + "</p>");
}

// Forms that sign in or out are only taken from this service's own pages: a page elsewhere could otherwise
// sign a visitor in to an account of the attacker's choosing, or out. A request without Origin (not a
// browser, or a very old one) is let through.
bool fromOwnPage(ShareService& service, const Request& req) {
    if (!req.has_header("Origin")) return true;
    return service.isOwnOrigin(req.get_header_value("Origin"));
}

void refuseForeignPage(Response& res) {
    sendHtml(res, 403, messagePage("Sign-in refused", "This form was sent from another site."));
}

// Seconds to wait before another password attempt from this address (and at this share, when given).
// Seconds until the client may try a password again: its address's wait, and the share's or, for the
// administrator password, the account's.
int64_t attemptWait(ShareService& service, const Request& req, const std::optional<int64_t>& shareSeq,
                    const std::optional<std::string>& adminAccount = std::nullopt) {
    // This only reads the counters; the callers report failures and successes themselves. The
    // "addr:" and "share:" keys must be spelled as in those calls, or the waits would never apply.
    // `adminAccount` is already a complete key. The longest wait wins.
    const int64_t now = service.nowMs();
    int64_t wait = service.addressAttempts().waitMs("addr:" + req.remote_addr, now);
    if (shareSeq)
        wait = std::max(wait, service.shareAttempts().waitMs("share:" + std::to_string(*shareSeq), now));
    if (adminAccount) wait = std::max(wait, service.adminAccountAttempts().waitMs(*adminAccount, now));
    // Rounds milliseconds up to seconds: 1 becomes 1 and 1500 becomes 2. Rounding down would turn
    // a wait of under a second into 0, which the callers read as free to go.
    return (wait + 999) / 1000;
}

void tooManyAttempts(Response& res, int64_t seconds) {
    sendHtml(res, 429,
             messagePage("Too many attempts", "Too many wrong passwords. Try again in " +
                                                  std::to_string(seconds) +
                                                  (seconds == 1 ? " second." : " seconds.")));
    res.set_header("Retry-After", std::to_string(seconds));
}

// Reads the body alone, so parameters in the URL of a POST are not mixed in. The parser comes from
// httplib's internal `detail` namespace, which a library update may change.
httplib::Params formParams(const Request& req) {
    httplib::Params params;
    httplib::detail::parse_query_text(req.body, params);
    return params;
}

// Returns the first cookie of that name. A cookie that is present but empty gives an empty string,
// not none, so the callers test for both.
std::optional<std::string> cookieValue(const Request& req, const std::string& name) {
    const QString header = QString::fromStdString(req.get_header_value("Cookie"));
    for (const QString& part : header.split(';')) {
        const QString item = part.trimmed();
        // Including the "=" in the comparison keeps a cookie with a longer name, such as
        // "norv_session2", from matching. Anything after that first "=" belongs to the value,
        // further "=" signs included.
        if (item.startsWith(QString::fromStdString(name) + "="))
            return item.mid(static_cast<qsizetype>(name.size()) + 1).toStdString();
    }
    return std::nullopt;
}

// Finds who is asking: a bearer token is tried first, then the session cookie. None means not
// signed in, whether the cookie is missing, oversized or unknown to the store.
std::optional<Account> browserAccount(ShareService& service, const Request& req) {
    if (auto account = service.bearerAccount(req)) return account;
    const auto cookie = cookieValue(req, kSessionCookie);
    if (!cookie || cookie->empty() || cookie->size() > 256) return std::nullopt;
    // The store knows a session only by the SHA-256 of its cookie value, so the value is hashed
    // before the lookup, as in submitSignIn and signOut.
    const auto uid = service.store().webSessionUid(sha256Hex(*cookie), service.nowSeconds());
    if (!uid) return std::nullopt;
    auto account = service.store().accountByUid(*uid);
    if (account) account->isAdmin = false; // a browser session carries no administrator rights
    return account;
}

// The query is checked before the form is shown, so a bad link fails at once and not after the
// visitor has typed something in.
void showSignIn(ShareService& service, const Request& req, Response& res, bool signup) {
    std::string message;
    httplib::Params query(req.params.begin(), req.params.end());
    const auto r = readSignIn(query, message);
    if (!r) return sendHtml(res, 400, messagePage("Sign-in refused", message));
    sendHtml(res, 200, signInPage(signup, *r, {}, {}, service.hasAdminPassword()));
}

void signOut(ShareService& service, const Request& req, Response& res) {
    if (!fromOwnPage(service, req)) return refuseForeignPage(res);
    // The stored session is removed first, so the old cookie value stops working even if the
    // browser keeps it. Without a usable cookie the visitor still gets the redirect.
    if (const auto cookie = cookieValue(req, kSessionCookie);
        cookie && !cookie->empty() && cookie->size() <= 256)
        service.store().deleteWebSession(sha256Hex(*cookie));
    // Max-Age=0 makes the browser drop the cookie. It does so only when name and path match those
    // set at sign-in.
    res.set_header("Set-Cookie",
                   std::string(kSessionCookie) + "=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0");
    res.set_header("Cache-Control", "no-store");
    res.set_redirect("/login", 303);
}

// Handles both forms. The order is origin, parameters, email, then the administrator password if
// one was given; only after these does it create the session. A browser is then sent to a console
// page, and the application receives tokens.
void submitSignIn(ShareService& service, const Request& req, Response& res, bool signup) {
    if (!fromOwnPage(service, req)) return refuseForeignPage(res);
    const httplib::Params form = formParams(req);
    std::string message;
    const auto r = readSignIn(form, message);
    if (!r) return sendHtml(res, 400, messagePage("Sign-in refused", message));
    const auto emailIt = form.find("email");
    // The raw text is kept beside the normalized address so that a refused form can show what was
    // typed, cut to 254 bytes.
    const std::string rawEmail = emailIt == form.end() ? std::string() : emailIt->second;
    const auto email = normalizeEmail(rawEmail);
    if (!email)
        return sendHtml(res, 400,
                        signInPage(signup, *r, "Enter a valid email address.", rawEmail.substr(0, 254),
                                   service.hasAdminPassword()));

    // Administrator rights need the operator's administrator password on top of the email address.
    const auto adminIt = form.find("admin_password");
    const std::string adminPassword = adminIt == form.end() ? std::string() : adminIt->second;
    bool admin = false;
    // An empty field means an ordinary sign-in, so it costs no attempt.
    if (!adminPassword.empty()) {
        // Counted by account as well as by address: guesses spread over many addresses still wait.
        const std::string accountKey = "admin:" + *email;
        // The wait is checked before the password, so during a wait even the right password gets a
        // 429.
        if (const int64_t wait = attemptWait(service, req, std::nullopt, accountKey); wait > 0)
            return tooManyAttempts(res, wait);
        // mayBecomeAdmin needs an account to judge, so the account is ensured before the password
        // is known to be right.
        const auto existing =
            service.store().ensureAccount(*email, std::nullopt, false, service.nowSeconds());
        // An overlong password, an account that may not be administrator and a wrong password
        // share one answer and all count as failures, so the reply does not tell which one
        // applied. The length test comes first and spares checking huge input.
        if (adminPassword.size() > 1024 || !service.mayBecomeAdmin(existing) ||
            !service.isAdminPassword(adminPassword)) {
            const int64_t now = service.nowMs();
            service.addressAttempts().failed("addr:" + req.remote_addr, now);
            service.adminAccountAttempts().failed(accountKey, now);
            return sendHtml(res, 403,
                            signInPage(signup, *r,
                                       "This administrator password is not right for this account.",
                                       rawEmail.substr(0, 254), service.hasAdminPassword()));
        }
        service.addressAttempts().succeeded("addr:" + req.remote_addr);
        service.adminAccountAttempts().succeeded(accountKey);
        admin = true;
    }

    const int64_t now = service.nowSeconds();
    const Account account = service.store().ensureAccount(*email, std::nullopt, false, now);
    // The random value goes only into the cookie, and the store gets its hash. Store entry and
    // cookie use the same lifetime, so they run out together.
    const std::string session = randomId(43);
    service.store().addWebSession(sha256Hex(session), account.uid, now + kWebSessionSeconds);
    res.set_header("Set-Cookie",
                   std::string(kSessionCookie) + "=" + session +
                       "; Path=/; HttpOnly; SameSite=Lax; Max-Age=" + std::to_string(kWebSessionSeconds));

    // The session cookie is all a browser gets. `admin` has no effect on this path, since
    // browserAccount clears the flag for cookie sessions.
    if (!r->redirectUri) {
        res.set_redirect(r->next, 303);
        return;
    }
    const TokenPair tokens = service.issueTokens(account, admin);
    // The tokens go into the fragment, which browsers do not send to servers. Each value is
    // form-encoded, so that a "&" or "=" inside it cannot start another parameter.
    std::string target = *r->redirectUri + "#access_token=" + formEncode(tokens.accessToken) +
                         "&refresh_token=" + formEncode(tokens.refreshToken) +
                         "&expires_in=" + std::to_string(tokens.expiresIn) + "&token_type=Bearer";
    if (!r->state.empty()) target += "&state=" + formEncode(r->state);
    // The redirect is set by hand because it also carries a page: if the browser does not open the
    // application's scheme by itself, the visitor can follow the link. That page contains the
    // tokens, hence no-store.
    res.status = 303;
    res.set_header("Location", target);
    res.set_header("Cache-Control", "no-store");
    res.set_content(htmlPage("Signed in", "<h1>Signed in</h1>\n<p>Return to <a href=\"" + escapeHtml(target) +
                                              "\">Norv Share</a>.</p>"),
                    "text/html; charset=utf-8");
}

std::string dateText(int64_t seconds) {
    return QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC).toString("yyyy-MM-dd HH:mm 'UTC'").toStdString();
}

// `kind` is "doc" or "link"; it selects the rows as well as the headings and the file or target
// column.
void consolePage(ShareService& service, const Request& req, Response& res, const std::string& kind) {
    const auto account = browserAccount(service, req);
    const std::string here = kind == "doc" ? "/console/docs" : "/console/links";
    // `here` must be one of the pages that readSignIn accepts as `next`, or the visitor would land
    // on an error instead of the sign-in form.
    if (!account) return res.set_redirect("/login?next=" + formEncode(here), 302);
    const int64_t now = service.nowSeconds();
    std::string body =
        "<nav><a href=\"/console/docs\">Documents</a><a href=\"/console/links\">Short links</a></nav>\n"
        "<form method=\"post\" action=\"/logout\"><button type=\"submit\">Sign out</button></form>\n";
    body += "<h1>" + std::string(kind == "doc" ? "Documents" : "Short links") + "</h1>\n";
    body += "<p class=\"muted\">" + escapeHtml(account->email) + " · plan " +
            escapeHtml(service.planOf(*account).name) + "</p>\n";
    // At most 500 rows are asked for, and the page has no way to reach further ones.
    const auto rows = service.store().listShares(account->uid, kind, std::nullopt, 500);
    if (rows.empty()) {
        body += "<p>Nothing here yet.</p>";
        return sendHtml(res, 200, htmlPage(kind == "doc" ? "Documents" : "Short links", body));
    }
    body += std::string("<table><tr><th>Short URL</th><th>") + (kind == "doc" ? "File" : "Target") +
            "</th><th>Created</th><th>Expires</th><th>Status</th></tr>\n";
    // Status is worked out against the single `now` taken above, so all rows are judged at the
    // same moment. Slugs, file names and targets are escaped because users supply them.
    for (const ShareRow& row : rows) {
        const std::string url = service.shortUrl(row.slug);
        const std::string what = kind == "doc" ? row.filename.value_or("") : row.url.value_or("");
        body += "<tr><td><a href=\"" + escapeHtml(url) + "\">" + escapeHtml(row.slug) + "</a></td><td>" +
                escapeHtml(what) + "</td><td>" + dateText(row.ctime) + "</td><td>" + dateText(row.expiresAt) +
                "</td><td>" + (row.expiredAt(now) ? "expired" : "active") +
                (row.passwordHash ? ", password" : "") + "</td></tr>\n";
    }
    body += "</table>";
    sendHtml(res, 200, htmlPage(kind == "doc" ? "Documents" : "Short links", body));
}

// The form posts to the share's own path, where the POST route checks the password. `wrong` only
// adds the error line.
std::string passwordPage(const std::string& slug, bool wrong) {
    std::string body = "<h1>This share is protected</h1>\n";
    if (wrong) body += "<p class=\"error\">Wrong password.</p>\n";
    body += "<form method=\"post\" action=\"/" + escapeHtml(slug) +
            "\">\n"
            "<label>Password <input type=\"password\" name=\"password\" required autofocus></label>\n"
            "<button type=\"submit\">Open</button>\n</form>";
    return htmlPage("Password required", body);
}

// Makes the plain `filename` value for older clients. Quotes, backslashes and control characters
// would break the quoted header string. Replacement is by byte, so a two-byte "é" becomes "__".
std::string asciiFallback(const std::string& name) {
    std::string out;
    for (unsigned char c : name)
        out += (c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != ';') ? static_cast<char>(c) : '_';
    return out;
}

// Encodes the `filename*` value, where only unreserved characters may stand as they are: "é" is
// the bytes C3 A9 and becomes "%C3%A9". The bytes must be unsigned for isalnum and for the shift
// to index `hex` correctly.
std::string percentEncodeUtf8(const std::string& value) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : value) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Reserved, unknown and expired slugs and missing files share this answer, so a visitor cannot
// tell them apart.
void notFound(Response& res) {
    sendHtml(res, 404, messagePage("Not found", "This share does not exist or has expired."));
}

// Opens the share: a link redirects, a document is sent as a download. False when its file is gone.
bool deliver(ShareService& service, const Request& req, Response& res, const ShareRow& row,
             int redirectStatus) {
    if (row.kind == "link") {
        // The caller picks the status: 302 after a GET, 303 after a POST so that the browser
        // fetches the target with GET and does not send the password form on.
        res.set_redirect(row.url.value_or("/"), redirectStatus);
        // A cached redirect would skip this server, so the visit would go uncounted and the
        // share's expiry unnoticed.
        res.set_header("Cache-Control", "no-store");
    } else {
        // Both failures return before the response is touched, so the caller can still send the
        // 404 page.
        if (row.fileDeleted || !row.fileKey) return false;
        std::FILE* raw = std::fopen(service.filePath(*row.fileKey).c_str(), "rb");
        if (!raw) return false;
        // The content provider runs after this function has returned. The lambda holds a copy of
        // the shared pointer, so the file stays open until the provider is destroyed, also when
        // the client breaks off.
        auto file = std::shared_ptr<std::FILE>(raw, [](std::FILE* f) { std::fclose(f); });
        const std::string name = row.filename.value_or("file");
        res.status = 200;
        // Clients that know `filename*` use the exact UTF-8 name; others fall back to the ASCII
        // one.
        res.set_header("Content-Disposition", "attachment; filename=\"" + asciiFallback(name) +
                                                  "\"; filename*=UTF-8''" + percentEncodeUtf8(name));
        res.set_header("X-Content-Type-Options", "nosniff");
        // Uploaded HTML or SVG must never run in the service's origin.
        res.set_header("Content-Security-Policy", "sandbox; default-src 'none'");
        res.set_header("Cache-Control", "private, no-store");
        // The announced length comes from the share's row, not from the file on disk.
        res.set_content_provider(
            static_cast<size_t>(row.size), row.contentType.value_or("application/octet-stream"),
            [file](size_t offset, size_t length, httplib::DataSink& sink) {
                char buf[64 * 1024];
                if (std::fseek(file.get(), static_cast<long>(offset), SEEK_SET) != 0) return false;
                // One call sends at most 64 KiB, and the library calls again with a higher offset
                // until the length is reached. A file of 100,000 bytes takes two calls, for 65,536
                // and 34,464 bytes.
                const size_t n = std::fread(buf, 1, std::min(length, sizeof buf), file.get());
                // Nothing read means an error or a file shorter than the row says; returning false
                // ends the transfer instead of looping without progress.
                if (n == 0) return false;
                return sink.write(buf, n);
            });
    }
    // httplib also answers HEAD through the GET handlers, and such probes are not visits. The
    // visit is recorded when the answer is prepared, so a download that breaks off later still
    // counts.
    if (req.method != "HEAD") {
        const Visit visit =
            classifyVisit(service.nowSeconds(), req.get_header_value(kCountryTestHeader),
                          req.get_header_value("Accept-Language"), req.get_header_value("Referer"),
                          req.get_header_value("User-Agent"));
        service.store().recordVisit(row.seq, visit, row.kind == "doc");
    }
    return true;
}

// Gives the share only if it can be opened now. Reserved words are turned away before the store is
// asked, and expiry is tested on each request, so an expired row need not have been deleted yet.
std::optional<ShareRow> liveShare(ShareService& service, const std::string& slug) {
    if (isReservedSlug(slug)) return std::nullopt;
    auto row = service.store().shareBySlug(slug);
    if (!row || row->expiredAt(service.nowSeconds())) return std::nullopt;
    return row;
}

} // namespace

// The handlers keep a reference to `service`, which must therefore outlive the server.
void registerWebRoutes(httplib::Server& http, ShareService& service) {
    http.Get("/", [](const Request&, Response& res) {
        sendHtml(res, 200,
                 htmlPage("Norv", "<h1>Norv</h1>\n<p>Local share service.</p>\n"
                                  "<nav><a href=\"/login\">Sign in</a><a href=\"/console/docs\">Documents</a>"
                                  "<a href=\"/console/links\">Short links</a></nav>"));
    });
    http.Get("/login",
             [&service](const Request& req, Response& res) { showSignIn(service, req, res, false); });
    http.Get("/signup",
             [&service](const Request& req, Response& res) { showSignIn(service, req, res, true); });
    http.Post("/logout", [&service](const Request& req, Response& res) {
        guarded(res, [&] { signOut(service, req, res); });
    });
    http.Post("/login", [&service](const Request& req, Response& res) {
        guarded(res, [&] { submitSignIn(service, req, res, false); });
    });
    http.Post("/signup", [&service](const Request& req, Response& res) {
        guarded(res, [&] { submitSignIn(service, req, res, true); });
    });
    http.Get("/console/docs", [&service](const Request& req, Response& res) {
        guarded(res, [&] { consolePage(service, req, res, "doc"); });
    });
    http.Get("/console/links", [&service](const Request& req, Response& res) {
        guarded(res, [&] { consolePage(service, req, res, "link"); });
    });

    // httplib tries the handlers in the order they were added, and this pattern matches "/login"
    // and "/signup" too, so it has to follow them. It is wider than the rule for custom slugs,
    // allowing "_" and up to 64 characters.
    const std::string sharePath = R"(/([A-Za-z0-9_-]{1,64}))";
    http.Get(sharePath, [&service](const Request& req, Response& res) {
        guarded(res, [&] {
            const auto row = liveShare(service, pathParam(req, 1));
            if (!row) return notFound(res);
            // Showing the password form is not a visit, since deliver is not reached. The
            // protected share is opened only by the POST below.
            if (row->passwordHash) return sendHtml(res, 200, passwordPage(row->slug, false));
            if (!deliver(service, req, res, *row, 302)) notFound(res);
        });
    });
    http.Post(sharePath, [&service](const Request& req, Response& res) {
        guarded(res, [&] {
            const auto row = liveShare(service, pathParam(req, 1));
            if (!row) return notFound(res);
            // A share without a password skips this block and is delivered to a POST as well.
            if (row->passwordHash) {
                // Guessing is slowed per share and per address, whatever the answer would have been.
                if (const int64_t wait = attemptWait(service, req, row->seq); wait > 0)
                    return tooManyAttempts(res, wait);
                const httplib::Params form = formParams(req);
                const auto it = form.find("password");
                // A missing field and a password over 1,024 bytes count as wrong attempts, and
                // neither reaches verifyPassword.
                if (it == form.end() || it->second.size() > 1024 ||
                    !verifyPassword(*row->passwordHash, it->second)) {
                    const int64_t now = service.nowMs();
                    // A wrong password counts against the share and the address alike, so changing
                    // the address does not escape the share's wait.
                    service.shareAttempts().failed("share:" + std::to_string(row->seq), now);
                    service.addressAttempts().failed("addr:" + req.remote_addr, now);
                    return sendHtml(res, 403, passwordPage(row->slug, true));
                }
                service.addressAttempts().succeeded("addr:" + req.remote_addr);
            }
            // deliver returns false for a document whose file is gone, and the visitor then gets
            // the same page as for an unknown slug.
            if (!deliver(service, req, res, *row, 303)) notFound(res);
        });
    });
}

} // namespace norv::server
