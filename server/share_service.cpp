/*
 * Holds the rules of the share service above its database: it prepares the data folder, issues and
 * checks tokens, decides who counts as an administrator and shapes rows as JSON. The constructor
 * creates the folders, the Store and the TokenSigner that the other methods lean on. Sign-in state
 * moves in a circle: issueTokens stores a hashed refresh token, rotateRefreshToken spends it and
 * calls issueTokens again on the same chain, and bearerAccount turns an access token back into an
 * account. The cleanup pass, sweep, joins the Store's expiry bookkeeping with the removal of files
 * on disk.
 */
#include "server/share_service.h"

#include "server/crypto.h"

#include <httplib.h>

#include <QJsonValue>
#include <QString>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace norv::server {

namespace {

// 30 days, or 2,592,000 seconds. An expired share keeps its row this long, while its file goes at
// the first sweep after expiry.
constexpr int64_t kKeepExpiredSeconds = 30 * 86400;
constexpr int kSlugLength = 7;

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a plain
// char can hold for non-ASCII bytes.
std::string lower(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

} // namespace

// The slug is folded to lower case first, so "Admin" is as reserved as "admin". New words must be
// added to the list in lower case or they will never match.
bool isReservedSlug(const std::string& slug) {
    static const char* const reserved[] = {
        "api",      "login",  "signup", "logout", "console",     "admin",      "mem",
        "static",   "assets", "health", "docs",   "links",       "auth",       "account",
        "settings", "help",   "about",  "www",    "favicon.ico", "robots.txt", ".well-known",
    };
    const std::string s = lower(slug);
    for (const char* word : reserved)
        if (s == word) return true;
    return false;
}

// Draws until the result is not a reserved word. Whether a share already uses the slug is not
// asked here; the UNIQUE column in the shares table settles that on insertion.
std::string generateSlug() {
    for (;;) {
        std::string slug = randomId(kSlugLength);
        if (!isReservedSlug(slug)) return slug;
    }
}

ShareService::ShareService(ServiceOptions options) : options_(std::move(options)) {
    initCrypto();
    namespace fs = std::filesystem;
    const fs::path root(options_.dataDir);
    // A folder made here is private to the owner; an existing one is left as the user set it up.
    if (!fs::exists(root)) {
        fs::create_directories(root);
        fs::permissions(root, fs::perms::owner_all, fs::perm_options::replace);
    }
    filesDir_ = (root / "files").string();
    tmpDir_ = (root / "tmp").string();
    // Whatever the service creates or keeps in its folder is its own alone, whatever the umask, and also
    // when the folder itself was made by the user.
    for (const std::string& dir : {filesDir_, tmpDir_}) {
        fs::create_directories(dir);
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    }
    const std::string database = (root / "norv-share.db").string();
    keepDatabasePrivate(database);
    store_ = std::make_unique<Store>(database);
    // Repeated after opening because the Store switches to WAL mode, so SQLite may by now have
    // created the database and its -wal and -shm companions, which the first call could not have
    // found.
    keepDatabasePrivate(database);
    signer_ = std::make_unique<TokenSigner>((root / "jwt.key").string());
}

// Tells dead uploads from live ones by lock, not by age: flock locks vanish when their process
// ends, so a file left by a crash can be locked here and is removed.
void ShareService::removeAbandonedUploads() {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(tmpDir_, ec)) {
        // An upload in progress (in this or another process) holds a lock on its file.
        const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        // O_NOFOLLOW makes a symbolic link fail to open, so links are skipped along with files
        // that cannot be read.
        if (fd < 0) continue;
        // LOCK_NB fails at once instead of waiting for a running upload. The file is removed while
        // the lock is still held; closing the descriptor releases it.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) fs::remove(entry.path(), ec);
        ::close(fd);
    }
}

int64_t ShareService::nowMs() const {
    if (options_.clock) return options_.clock();
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The answer depends on where the account came from: bearerAccount overwrites the flag with the
// token's claim, while an account read straight from the Store carries the database column.
bool ShareService::isAdmin(const Account& account) const {
    return account.isAdmin;
}

// Tests eligibility only and changes nothing: either the flag is already set, or the email is on
// the configured list, ignoring case.
bool ShareService::mayBecomeAdmin(const Account& account) const {
    if (account.isAdmin) return true;
    const std::string email = lower(account.email);
    for (const std::string& admin : options_.adminEmails)
        if (lower(admin) == email) return true;
    return false;
}

// Compares whole strings apart from case, so a trailing slash or a spelled-out default port makes
// a different origin.
bool ShareService::isOwnOrigin(const std::string& origin) const {
    const std::string o = lower(origin);
    if (o == lower(publicOrigin_)) return true;
    for (const std::string& own : ownOrigins_)
        if (o == lower(own)) return true;
    return false;
}

bool ShareService::isAdminPassword(const std::string& password) const {
    // Compared as digests: same length, constant time.
    return !options_.adminPassword.empty() && !password.empty() &&
           constantTimeEquals(sha256Hex(options_.adminPassword), sha256Hex(password));
}

const Plan& ShareService::planOf(const Account& account) const {
    const Plan* plan = findPlan(account.plan);
    return plan ? *plan : defaultPlan();
}

// Both tokens carry the same chain and admin flag. An empty family starts a new chain, as at
// sign-in; rotation passes the old one on so that a replay can end every token descended from it.
// Only the hash of the refresh token is stored, so the plain value exists nowhere but in the
// returned pair.
TokenPair ShareService::issueTokens(const Account& account, bool admin, const std::string& family) {
    const int64_t now = nowSeconds();
    const std::string chain = family.empty() ? "fam_" + randomId(20) : family;
    TokenPair pair;
    pair.accessToken = signer_->issue(account.uid, account.email, now, kAccessTokenSeconds, chain, admin);
    pair.refreshToken = "nrt_" + randomId(43);
    pair.expiresIn = kAccessTokenSeconds;
    store_->addRefreshToken(sha256Hex(pair.refreshToken), account.uid, now, now + kRefreshTokenSeconds, chain,
                            admin);
    return pair;
}

// The token is spent before the account is looked up, so it stays used even if the account is
// gone. The admin right comes from the grant, not from the account row.
std::optional<TokenPair> ShareService::rotateRefreshToken(const std::string& refreshToken) {
    if (refreshToken.empty() || refreshToken.size() > 512) return std::nullopt;
    const auto grant = store_->consumeRefreshToken(sha256Hex(refreshToken), nowSeconds());
    if (!grant) return std::nullopt;
    const auto account = store_->accountByUid(grant->uid);
    if (!account) return std::nullopt;
    return issueTokens(*account, grant->admin, grant->family);
}

std::optional<Account> ShareService::bearerAccount(const httplib::Request& req) {
    const std::string header = req.get_header_value("Authorization");
    static const std::string prefix = "Bearer ";
    // The "<=" also rejects a header that has the prefix but no token after it.
    if (header.size() <= prefix.size() || header.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    const auto claims = signer_->verify(header.substr(prefix.size()), nowSeconds());
    if (!claims) return std::nullopt;
    // A valid signature cannot show a later revocation, so the chain is looked up for each
    // request; without this, access tokens would outlive a detected replay until they expire.
    if (!claims->family.empty() && store_->familyRevoked(claims->family)) return std::nullopt;
    auto account = store_->accountByUid(claims->uid);
    // Administrator rights belong to the token, not to the account: signing in by email never grants them.
    if (account) account->isAdmin = claims->admin;
    return account;
}

// Numbers become doubles because that is how QJsonValue takes them, exact up to 2^53. A missing
// id, filename or file key is written as an empty string, whereas comment and password appear only
// when set; password holds the stored hash.
QJsonObject ShareService::docRecord(const ShareRow& row) const {
    QJsonObject doc{
        {"uid", q(row.uid)},
        {"id", q(row.recordId.value_or(""))},
        {"slug", q(row.slug)},
        {"filename", q(row.filename.value_or(""))},
        {"r2_key", q(row.fileKey ? "files/" + *row.fileKey : "")},
        {"content_type", q(row.contentType.value_or(""))},
        {"size", static_cast<double>(row.size)},
        {"ctime", static_cast<double>(row.ctime)},
        {"mtime", static_cast<double>(row.mtime)},
        {"exp_days", static_cast<double>(row.expDays)},
        {"max_downloads", 0},
        {"download_count", static_cast<double>(row.downloadCount)},
        {"disable_download", false},
        {"burn_after_reading", false},
        {"view_count", static_cast<double>(row.viewCount)},
    };
    if (row.comment) doc.insert("comment", q(*row.comment));
    if (row.passwordHash) doc.insert("password", q(*row.passwordHash));
    return doc;
}

QJsonObject ShareService::linkRecord(const ShareRow& row) const {
    QJsonObject link{
        {"uid", q(row.uid)},
        {"url", q(row.url.value_or(""))},
        {"slug", q(row.slug)},
        {"ctime", static_cast<double>(row.ctime)},
        {"mtime", static_cast<double>(row.mtime)},
        {"exp_days", static_cast<double>(row.expDays)},
    };
    // Unlike docRecord, a link without a record id leaves the field out instead of sending an
    // empty string.
    if (row.recordId) link.insert("id", q(*row.recordId));
    if (row.comment) link.insert("comment", q(*row.comment));
    if (row.passwordHash) link.insert("password", q(*row.passwordHash));
    return link;
}

QJsonObject ShareService::meRecord(const Account& account) {
    const Plan& plan = planOf(account);
    const Usage usage = store_->usage(account.uid, nowSeconds());
    // The service writes an unlimited quota as null.
    const auto limit = [](const std::optional<int64_t>& value) {
        return value ? QJsonValue(static_cast<double>(*value)) : QJsonValue(QJsonValue::Null);
    };
    return QJsonObject{
        {"uid", q(account.uid)},
        {"email", q(account.email)},
        {"role", isAdmin(account) ? "admin" : "user"},
        {"plan", q(plan.id)},
        {"planName", q(plan.name)},
        {"planLimits", QJsonObject{{"slugMinLength", plan.slugMinLength},
                                   {"bulkBatchSize", plan.bulkBatchSize},
                                   {"docFileSizeMB", static_cast<double>(plan.docFileSizeMB)},
                                   {"docMaxExpDays", plan.docMaxExpDays},
                                   {"linkMaxExpirationDays", plan.linkMaxExpirationDays},
                                   {"linkMaxKeepDays", plan.linkMaxKeepDays}}},
        {"usage", QJsonObject{{"docs", QJsonObject{{"used", static_cast<double>(usage.docs)},
                                                   {"limit", limit(plan.docsActiveLimit)}}},
                              {"links", QJsonObject{{"used", static_cast<double>(usage.links)},
                                                    {"limit", limit(plan.linksActiveLimit)}}}}},
    };
}

// The order matters: takeExpiredFiles marks rows as having lost their file, and purge deletes a
// row with a file key only once it is marked. The error code keeps one failed removal from
// stopping the rest.
void ShareService::sweep() {
    const int64_t now = nowSeconds();
    for (const std::string& key : store_->takeExpiredFiles(now)) {
        std::error_code ec;
        std::filesystem::remove(filePath(key), ec);
    }
    store_->purge(now, kKeepExpiredSeconds);
}

} // namespace norv::server
