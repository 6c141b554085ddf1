/*
 * Holds the state of a share form and carries it from typing to a published or queued share.
 * Setters and the file list change the draft and emit signals, and the view reads texts that are
 * worked out afresh in the current locale. Publishing snapshots the draft, checks its size, may
 * ask about a long text, then prepares and sends it through the client, ending in a result, an
 * error or a quiet cancel. The long operations are coroutines that nobody awaits here, so after a
 * suspension they check a QPointer before touching the object again. The sign-in state is read
 * from the status store and decides limits, retention and whether a password is sent.
 */
#include "app/compose_view_model.h"
#include "app/settings_view_model.h"

#include "app/app_context.h"
#include "app/format.h"
#include "core/constants.h"
#include "core/ids.h"
#include "core/mime.h"
#include "core/text.h"

#include <QClipboard>
#include <QDateTime>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <cmath>

namespace norv::app {

// ---- attached files ------------------------------------------------------------------------------

int ComposeFileList::rowCount(const QModelIndex& parent) const {
    // A valid parent is one of the rows, and rows of a flat list have no children.
    return parent.isValid() ? 0 : static_cast<int>(m_files.size());
}

QVariant ComposeFileList::data(const QModelIndex& index, int role) const {
    // A stale or foreign index yields an invalid QVariant instead of reading past the list.
    if (!index.isValid() || index.row() < 0 || index.row() >= m_files.size()) return {};
    const QueuedFileRef& file = m_files.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
    case NameRole:
        return file.name;
    case PathRole:
        return file.path;
    case SizeRole:
        return static_cast<qint64>(file.size);
    // Formatted on request in the list's locale, so setLocale has to announce this role when the
    // language changes.
    case SizeTextRole:
        return formatSize(m_locale, static_cast<double>(file.size));
    case MimeRole:
        return file.mime;
    default:
        return {};
    }
}

QHash<int, QByteArray> ComposeFileList::roleNames() const {
    return {{NameRole, "name"}, {PathRole, "path"}, {SizeRole, "size"}, {SizeTextRole, "sizeText"}, {MimeRole, "mime"}};
}

// Path and name together identify an attachment: the same path under another name counts as a
// second file. removeAll matches on the same pair.
bool ComposeFileList::contains(const QString& path, const QString& name) const {
    for (const QueuedFileRef& file : m_files)
        if (file.path == path && file.name == name) return true;
    return false;
}

void ComposeFileList::append(const QueuedFileRef& file) {
    const int row = static_cast<int>(m_files.size());
    // The row has to be announced before the list grows. rowsInserted fires from endInsertRows, so
    // the handlers connected in the view-model already find the new file in m_files.
    beginInsertRows({}, row, row);
    m_files.append(file);
    endInsertRows();
}

void ComposeFileList::removeAt(int row) {
    // Checked before beginRemoveRows, which must not be opened for a row that does not exist.
    if (row < 0 || row >= m_files.size()) return;
    beginRemoveRows({}, row, row);
    m_files.removeAt(row);
    endRemoveRows();
}

// Takes out at most one row for each entry of files and leaves the rest. With rows a, b, c and
// files a, b, only c remains, so a file attached during an upload survives.
void ComposeFileList::removeAll(const QList<QueuedFileRef>& files) {
    for (const QueuedFileRef& sent : files) {
        for (int row = static_cast<int>(m_files.size()) - 1; row >= 0; --row) {
            if (m_files.at(row).path == sent.path && m_files.at(row).name == sent.name) {
                removeAt(row);
                // The indexes have shifted after the removal, so the search ends here and starts
                // afresh for the next entry.
                break;
            }
        }
    }
}

void ComposeFileList::setLocale(const QString& locale) {
    if (m_locale == locale) return;
    m_locale = locale;
    // An empty list has no last row to name in dataChanged, hence the guard. Sizes are the only
    // role that depends on the locale.
    if (!m_files.isEmpty()) Q_EMIT dataChanged(index(0), index(int(m_files.size()) - 1), {SizeTextRole});
}

std::int64_t ComposeFileList::totalSize() const {
    std::int64_t total = 0;
    // Adds the sizes recorded when the files were attached; the disk is not read again.
    for (const QueuedFileRef& file : m_files) total += file.size;
    return total;
}

// ---- helpers -------------------------------------------------------------------------------------

QuotaMessage composeQuotaMessage(const QString& locale, const core::Details& details, bool loggedIn) {
    // Tells a missing key (nullopt) from one that is present with an empty value, which the
    // branches below rely on.
    const auto value = [&details](const char* key) -> std::optional<QString> {
        const auto it = details.constFind(QLatin1String(key));
        if (it == details.constEnd()) return std::nullopt;
        return it.value();
    };
    const std::optional<QString> count = value("activeCount");
    const std::optional<QString> limit = value("activeLimit");
    QuotaMessage out;
    // Signed out, a sign-in is always called for. Signed in, only the exact text "true" asks for
    // it; an absent key compares unequal.
    out.needsLogin = !loggedIn || value("loginRequired") == QStringLiteral("true");
    if (out.needsLogin) {
        // This branch hangs on the count, with "5" standing in for a missing limit: activeCount 3
        // without activeLimit gives count 3 and limit 5.
        out.text = count ? t(locale, QStringLiteral("compose.quotaLoginWithCount"),
                             {{QStringLiteral("count"), *count}, {QStringLiteral("limit"), limit.value_or(QStringLiteral("5"))}})
                         : t(locale, QStringLiteral("compose.quotaLoginNoCount"));
    } else {
        // Here the limit decides instead, and a missing count is shown as "?".
        out.text = limit ? t(locale, QStringLiteral("compose.quotaLimitWithCount"),
                             {{QStringLiteral("count"), count.value_or(QStringLiteral("?"))}, {QStringLiteral("limit"), *limit}})
                         : t(locale, QStringLiteral("compose.quotaLimitNoCount"));
    }
    return out;
}

namespace {

// One JSON value as text (QJsonDocument writes only arrays and objects in this Qt).
QByteArray jsonText(const QJsonValue& value) {
    // Wrapping the value in an array lets Qt do the quoting and escaping; the outer brackets are
    // then cut off. The text a becomes ["a"] and comes back as "a" with its quotes.
    QByteArray array = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

} // namespace

// Writes the object by hand, one member to a line with two spaces of indent. Strings go through
// jsonText for escaping, while the boolean and the expiry time are written bare, without quotes.
QByteArray exportResultJson(const core::PublishResult& result) {
    // QJsonObject sorts its members; the order of the exported file is part of its format.
    const QList<QPair<const char*, QByteArray>> members = {
        {"kind", jsonText(result.kind)},
        {"slug", jsonText(result.slug)},
        {"shortUrl", jsonText(result.shortUrl)},
        {"title", jsonText(result.title)},
        {"anonymous", result.anonymous ? QByteArrayLiteral("true") : QByteArrayLiteral("false")},
        {"expiresAt", QByteArray::number(static_cast<qint64>(result.expiresAt))},
    };
    QByteArray out = "{\n";
    for (qsizetype i = 0; i < members.size(); ++i) {
        out += "  \"";
        out += members[i].first;
        out += "\": ";
        out += members[i].second;
        // The last member gets no comma, which strict JSON parsers would reject.
        out += i + 1 < members.size() ? ",\n" : "\n";
    }
    out += "}";
    return out;
}

// Keeps ASCII letters, digits, underscore and hyphen and drops the rest, so separators and dots in
// a slug cannot change the folder or the extension. The slug a/b.c gives norv-share-abc.json, and
// an empty one gives norv-share-.json.
QString exportFileName(const QString& slug) {
    QString kept;
    for (const QChar c : slug) {
        const char16_t u = c.unicode();
        if ((u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9') || u == u'_' || u == u'-')
            kept += c;
    }
    return QStringLiteral("norv-share-") + kept + QStringLiteral(".json");
}

// ---- the view-model ------------------------------------------------------------------------------

ComposeViewModel::ComposeViewModel(AppContext& context, QObject* parent)
    : QObject(parent), m_context(context), m_draftId(core::newUuid()) {
    Shell* shell = m_context.shell();
    StatusStore* status = m_context.status();

    m_files.setLocale(shell->uiLocale());
    // The texts are computed when read, so a language change alters no draft data: it only has to
    // make the view read them again. The list comes first because it formats sizes with a locale
    // of its own.
    connect(shell, &Shell::uiLocaleChanged, this, [this, shell] {
        m_files.setLocale(shell->uiLocale());
        Q_EMIT textsChanged();
        Q_EMIT filesChanged();
        Q_EMIT expiresBadgeChanged();
        Q_EMIT progressChanged();
        Q_EMIT lastErrorChanged();
        Q_EMIT resultChanged();
        Q_EMIT dropzoneHintChanged();
    });
    connect(status, &StatusStore::loggedInChanged, this, [this](bool loggedIn) {
        // Raised before the new request starts, so an answer still on its way for the previous
        // sign-in state fails the generation check in loadPlanLimit. The old limit is dropped at
        // once, since it may belong to another account.
        ++m_planGeneration;
        if (m_planCancel) m_planCancel->cancel();
        m_planShareBytes.reset();
        Q_EMIT dropzoneHintChanged();
        if (loggedIn) loadPlanLimit();
        // A refusal that only a sign-in could lift (the anonymous quota, a request for an account) is
        // over once the user has signed in: it no longer stands under the draft.
        if (loggedIn && m_error && !m_error->loggedInAtFailure && (m_needsLogin || m_error->quota)) setError(std::nullopt);
        // Has to follow the error check above, which still reads m_needsLogin.
        if (loggedIn) setNeedsLogin(false);
        // The retention in effect also depends on the sign-in state, so the badge is announced
        // together with it.
        Q_EMIT anonymousChanged();
        Q_EMIT expiresBadgeChanged();
    });
    // The constructor may run before the session is open, in which case applyDefaultRetention
    // returns early. These two signals give it another chance, and later pick up a changed
    // default.
    connect(status, &StatusStore::statusKnownChanged, this, &ComposeViewModel::applyDefaultRetention);
    connect(status, &StatusStore::settingsSaved, this, &ComposeViewModel::applyDefaultRetention);
    // Dropped files and compose links reach the shell first (they may come before this page exists).
    connect(shell, &Shell::composeFilesChanged, this, &ComposeViewModel::takeShellInput);
    connect(shell, &Shell::composeTextChanged, this, &ComposeViewModel::takeShellInput);

    const auto filesChangedNow = [this] {
        Q_EMIT filesChanged();
        emitCanSend();
    };
    // Slots run in the order they were connected: the old result is cleared before the view hears
    // of the changed files.
    connect(&m_files, &QAbstractItemModel::rowsInserted, this, [this] { newDraftBegun(true); });
    connect(&m_files, &QAbstractItemModel::rowsInserted, this, filesChangedNow);
    connect(&m_files, &QAbstractItemModel::rowsRemoved, this, filesChangedNow);
    // These calls catch up with what happened before the connections above existed; signals
    // emitted earlier would otherwise be missed.
    applyDefaultRetention();
    takeShellInput();
    if (status->loggedIn()) loadPlanLimit();
}

// Fetches the signed-in plan's size limit in the background. After each wait it gives up if the
// page is gone or the sign-in state has changed, so a late answer cannot set the limit of a
// previous account.
QCoro::Task<> ComposeViewModel::loadPlanLimit() {
    QPointer<ComposeViewModel> self(this);
    const quint64 generation = m_planGeneration;
    // A newer call replaces the older request, and m_planCancel then refers to the newest one.
    if (m_planCancel) m_planCancel->cancel();
    const core::CancelToken cancel = core::makeCancelToken();
    m_planCancel = cancel;
    try {
        auto clientTask = m_context.session().getClient();
        std::shared_ptr<core::NorvShareClient> client = co_await clientTask;
        if (!self || generation != m_planGeneration) co_return;
        auto fetching = fetchEntitlements(client, cancel);
        const std::optional<PlanEntitlements> plan = co_await fetching;
        // A missing, zero or negative figure counts as unknown. m_planShareBytes then stays unset
        // and no limit is applied on this side.
        if (!self || generation != m_planGeneration || !plan || !plan->docFileSizeMB || *plan->docFileSizeMB <= 0) co_return;
        // Megabytes to bytes with 1024 as the factor: a plan of 10 gives 10485760.
        m_planShareBytes = *plan->docFileSizeMB * 1024 * 1024;
        Q_EMIT dropzoneHintChanged();
    } catch (...) {
        // The hint stays general and the service keeps the last word on a share's size.
    }
}

std::optional<std::int64_t> ComposeViewModel::shareLimitBytes() const {
    // Signed out, the limit is a constant and known at once. Signed in, it is empty until
    // loadPlanLimit succeeds, and doPublish then skips its size check.
    if (anonymous()) return core::ANON_MAX_FILE_BYTES;
    return m_planShareBytes;
}

QString ComposeViewModel::dropzoneHint() const {
    if (anonymous())
        return tr(QStringLiteral("compose.dropzoneHintAnon"),
                  {{QStringLiteral("limit"), formatSize(locale(), static_cast<double>(core::ANON_MAX_FILE_BYTES))}});
    // Follows the same cases as shareLimitBytes, so the hint names the limit that doPublish will
    // apply.
    if (m_planShareBytes)
        return tr(QStringLiteral("compose.dropzoneHintPlan"),
                  {{QStringLiteral("limit"), formatSize(locale(), static_cast<double>(*m_planShareBytes))}});
    return tr(QStringLiteral("compose.dropzoneHint"));
}

ComposeViewModel::~ComposeViewModel() {
    // Signals a running publish to stop. Its coroutine may resume after this object is gone, which
    // is what its QPointer checks are for.
    if (m_cancel) m_cancel->cancel();
    // The plan's request ends with the page instead of waiting for an answer no one would read.
    if (m_planCancel) m_planCancel->cancel();
}

QString ComposeViewModel::locale() const { return m_context.shell()->uiLocale(); }

QString ComposeViewModel::tr(const QString& key, const TextVars& vars) const { return t(locale(), key, vars); }

void ComposeViewModel::notify(const QString& kind, const QString& text) { m_context.status()->notify(kind, text); }

void ComposeViewModel::applyDefaultRetention() {
    if (!m_context.session().isOpen()) return;
    try {
        const std::int64_t preset = m_context.session().settings().load().defaultExpiresIn;
        // expiresLabels marks the saved default, so the texts are announced even when the user's
        // own pick keeps m_expiresIn as it was.
        if (preset != m_defaultExpiresIn) {
            m_defaultExpiresIn = preset;
            Q_EMIT textsChanged();
        }
        // A retention the user picked for this draft stays; otherwise the saved default applies at once.
        if (!m_expiresTouched && preset != m_expiresIn) {
            m_expiresIn = preset;
            Q_EMIT expiresInChanged();
            Q_EMIT expiresBadgeChanged();
        }
    } catch (const core::NorvShareError&) {
        // The settings could not be read: the built-in default stays.
    }
}

// Moves pending input out of the shell into the form. It runs on the shell's signals as well as
// once at construction, and finding nothing pending is a normal case.
void ComposeViewModel::takeShellInput() {
    Shell* shell = m_context.shell();
    const QString text = shell->composeText();
    if (!text.isEmpty()) {
        // A link never replaces what the user has typed.
        if (core::isBlank(m_text)) setText(text);
        // Emptied even when the text was not used, or it would turn up later, once the user has
        // cleared the field.
        shell->setComposeText(QString());
    }
    const QStringList paths = shell->composeFiles();
    if (!paths.isEmpty()) {
        // Cleared before attaching, from a local copy of the paths: if clearing triggers this
        // handler again, it finds nothing left to attach.
        shell->clearComposeFiles();
        attachPaths(paths);
    }
}

// Clears a field only if it still equals the snapshot made when the draft was taken. If "abc" was
// sent and the field now reads "abcd", the edit stays.
void ComposeViewModel::startNewDraft(const FormFields& taken, const QList<QueuedFileRef>& files) {
    // Only what was taken is cleared: a file attached meanwhile, or a body a link filled in while the
    // files went up, stays for the next share.
    if (m_text == taken.text) setText(QString());
    if (m_url == taken.url) setUrl(QString());
    if (m_title == taken.title) setTitle(QString());
    if (m_password == taken.password) setPassword(QString());
    m_files.removeAll(files);
    // A fresh id makes the next publish a new share and not a repeat of the one just handed over.
    m_draftId = core::newUuid();
}

// Blank text is stored and announced like any other value, but it does not count as content, so it
// neither enables sending nor removes the last result.
void ComposeViewModel::setText(const QString& value) {
    if (m_text == value) return;
    m_text = value;
    Q_EMIT textChanged();
    emitCanSend();
    newDraftBegun(!core::isBlank(value));
}

void ComposeViewModel::setUrl(const QString& value) {
    if (m_url == value) return;
    m_url = value;
    Q_EMIT urlChanged();
    emitCanSend();
    newDraftBegun(!core::isBlank(value));
}

void ComposeViewModel::setTitle(const QString& value) {
    if (m_title == value) return;
    // A title cannot make a draft sendable by itself, so canSend is not re-evaluated here, unlike
    // in setText and setUrl.
    m_title = value;
    Q_EMIT titleChanged();
    newDraftBegun(!core::isBlank(value));
}

void ComposeViewModel::newDraftBegun(bool withContent) {
    // The last result belongs to the share before: once the next one has content, the result would read
    // as this draft's. It stays in My records. Clearing the form after a publish is no new content.
    if (m_result && !m_sending && withContent) setResult(std::nullopt);
}

void ComposeViewModel::setExpiresIn(qint64 seconds) {
    // Set before the equality check: picking the value that is already shown also counts as a
    // choice, and a later change of the saved default then leaves it alone.
    m_expiresTouched = true;
    if (m_expiresIn == seconds) return;
    m_expiresIn = seconds;
    Q_EMIT expiresInChanged();
    Q_EMIT expiresBadgeChanged();
}

int ComposeViewModel::expiresIndex() const {
    const QList<ExpiresPreset>& presets = EXPIRES_PRESETS();
    for (int i = 0; i < presets.size(); ++i)
        if (presets[i].seconds == m_expiresIn) return i;
    // The retention may come from the saved settings and match no preset; -1 then stands for no
    // selection.
    return -1;
}

void ComposeViewModel::setExpiresIndex(int index) {
    const QList<ExpiresPreset>& presets = EXPIRES_PRESETS();
    // Ignores -1 too, so a view that hands back "no selection" does not overwrite a retention
    // outside the presets.
    if (index < 0 || index >= presets.size()) return;
    setExpiresIn(presets[index].seconds);
}

void ComposeViewModel::setPassword(const QString& value) {
    if (m_password == value) return;
    m_password = value;
    Q_EMIT passwordChanged();
}

QString ComposeViewModel::filesSummary() const {
    if (m_files.rowCount() == 0) return {};
    return tr(QStringLiteral("compose.filesSummary"),
              {{QStringLiteral("count"), m_files.rowCount()},
               {QStringLiteral("size"), formatSize(locale(), static_cast<double>(m_files.totalSize()))}});
}

// Read from the status store each time, with no copy kept here. That is why the loggedInChanged
// handler has to emit anonymousChanged itself.
bool ComposeViewModel::anonymous() const { return !m_context.status()->loggedIn(); }

// Signed out, a fixed retention applies. The user's own choice stays in m_expiresIn and takes
// effect again after signing in.
std::int64_t ComposeViewModel::effectiveExpiresIn() const { return anonymous() ? ANON_EXPIRES_IN : m_expiresIn; }

QString ComposeViewModel::expiresBadge() const {
    return tr(QStringLiteral("compose.expiresBadge"),
              {{QStringLiteral("duration"), formatDuration(locale(), static_cast<double>(effectiveExpiresIn()))}});
}

QStringList ComposeViewModel::expiresLabels() const {
    QStringList labels;
    // The default is the one saved in Settings, marked as such.
    for (const ExpiresPreset& preset : EXPIRES_PRESETS())
        labels.append(preset.seconds == m_defaultExpiresIn
                          ? tr(QStringLiteral("expires.defaultMark"), {{QStringLiteral("label"), tr(preset.labelKey)}})
                          : tr(preset.labelKey));
    return labels;
}

bool ComposeViewModel::canSend() const {
    // m_prompting covers the time the question about a long text is open: m_sending is still false
    // then, and a second click would start another publish.
    if (m_sending || m_prompting) return false;
    // Text, link or files make a share; a title or password alone does not.
    return !core::isBlank(m_text) || !core::isBlank(m_url) || m_files.rowCount() > 0;
}

// To be called after a change to anything canSend reads. It compares with the last announced value
// and emits only on a flip, so typing more letters into a filled field stays silent.
void ComposeViewModel::emitCanSend() {
    const bool now = canSend();
    if (now == m_lastCanSend) return;
    m_lastCanSend = now;
    Q_EMIT canSendChanged();
}

// Rounded to the nearest whole percent: 0.456 gives 46.
int ComposeViewModel::progressPercent() const { return static_cast<int>(std::lround(m_progress * 100)); }

QString ComposeViewModel::createLabel() const {
    if (!m_sending) return tr(QStringLiteral("compose.create"));
    if (preparing()) return tr(QStringLiteral("compose.preparing"));
    // No figures in the button: its width (and the Cancel beside it) stays put while the bytes go out.
    if (processing()) return tr(QStringLiteral("compose.processing"));
    return tr(QStringLiteral("compose.uploadingShort"));
}

QString ComposeViewModel::progressDetail() const {
    // Without a known total there are no figures to show, and the checksum pass has no byte count.
    if (!m_sending || preparing() || m_total <= 0) return {};
    if (processing()) return tr(QStringLiteral("compose.processingDetail"));
    const double remaining = double(m_total - m_loaded);
    QString left;
    if (m_bytesPerSecond > 0) {
        // Rounded up, to whole seconds under a minute and to whole minutes above.
        const double seconds = remaining / m_bytesPerSecond;
        // Examples: 0.2 s shows as 1 s, 12.3 s as 13 s, and 61 s as 2 minutes, because 61/60
        // rounds up to 2 and is turned back into 120 seconds.
        left = formatDuration(locale(), seconds < 60 ? std::max(1.0, std::ceil(seconds)) : std::ceil(seconds / 60) * 60);
    }
    // Until a speed has been measured, the variant with bytes alone is used; the remaining time is
    // then an empty string.
    return tr(m_bytesPerSecond > 0 ? QStringLiteral("compose.progressDetail") : QStringLiteral("compose.progressBytes"),
              {{QStringLiteral("sent"), formatSize(locale(), double(m_loaded))},
               {QStringLiteral("total"), formatSize(locale(), double(m_total))},
               {QStringLiteral("speed"), formatSize(locale(), m_bytesPerSecond)},
               {QStringLiteral("left"), left}});
}

// Records the byte counts and keeps a smoothed speed. It emits nothing: the caller follows with
// setProgress, which tells the view.
void ComposeViewModel::setTransfer(std::int64_t loaded, std::int64_t total) {
    const qint64 nowMs = QDateTime::currentMSecsSinceEpoch();
    // A changed total or a count that went backwards means the bytes are being counted afresh, so
    // an older speed would mislead.
    if (total != m_total || loaded < m_loaded) {
        // A new transfer.
        m_bytesPerSecond = 0;
        m_sampleAtMs = nowMs;
        m_sampleBytes = loaded;
    } else if (nowMs - m_sampleAtMs >= 250) {
        // Samples are at least 250 ms apart, which keeps the divisor above zero and evens out
        // bursts. If the system clock steps back, the difference is negative and sampling pauses
        // until it catches up.
        const double instant = double(loaded - m_sampleBytes) * 1000.0 / double(nowMs - m_sampleAtMs);
        // The first sample is taken as it is; later ones count for 30 percent. At 2000000 bytes a
        // second, a sample of 500000 bytes in 500 ms (1000000 a second) moves the speed to
        // 1700000.
        m_bytesPerSecond = m_bytesPerSecond > 0 ? 0.7 * m_bytesPerSecond + 0.3 * instant : instant;
        m_sampleAtMs = nowMs;
        m_sampleBytes = loaded;
    }
    m_loaded = loaded;
    m_total = total;
}

QString ComposeViewModel::lastError() const {
    if (!m_error) return {};
    // A quota refusal is kept as details and worded on each read, so it follows a language change.
    // It uses the sign-in state at the time of failure, since the present one may differ.
    if (m_error->quota) return composeQuotaMessage(locale(), *m_error->quota, m_error->loggedInAtFailure).text;
    return m_error->message;
}

QString ComposeViewModel::resultHeading() const {
    if (!m_result) return {};
    return tr(m_result->kind == QLatin1String("link") ? QStringLiteral("compose.createdLink")
                                                      : QStringLiteral("compose.createdShare"));
}

QString ComposeViewModel::resultShortUrl() const { return m_result ? m_result->shortUrl : QString(); }

QString ComposeViewModel::resultKindText() const {
    if (!m_result) return {};
    // Only the label says text for a share made from text alone; the title is still worked out
    // from the kind the service returned.
    const QString kind = m_resultTextOnly ? QStringLiteral("text") : m_result->kind;
    return kindLabel(locale(), kind) + QStringLiteral(" · ") + publishTitle(locale(), m_result->kind, m_result->title);
}

QString ComposeViewModel::resultExpiresText() const {
    if (!m_result) return {};
    return formatDateTime(static_cast<double>(m_result->expiresAt));
}

QString ComposeViewModel::resultOwnerText() const {
    if (!m_result) return {};
    QString owner = tr(m_result->anonymous ? QStringLiteral("compose.resultOwnerAnon")
                                           : QStringLiteral("compose.resultOwnerAccount"));
    // A non-empty claim token on the result adds the pending-claim note after the owner.
    if (m_result->claimToken && !m_result->claimToken->isEmpty())
        owner += QStringLiteral(" · ") + tr(QStringLiteral("compose.resultPendingClaim"));
    return owner;
}

QString ComposeViewModel::consoleButtonText() const {
    if (!m_result) return {};
    return tr(QStringLiteral("compose.console"), {{QStringLiteral("label"), consoleLabel(locale(), m_result->kind)}});
}

// Makes an independent snapshot of the form, so edits made while a publish or queueing runs do not
// reach it. Text, link and title are trimmed, and blank ones are left out altogether.
ShareDraft ComposeViewModel::buildDraft() const {
    ShareDraft draft;
    // The id stays the same through failed or cancelled attempts, so a retry carries the id of the
    // first try. It changes once a draft has been published or queued.
    draft.clientShareId = m_draftId;
    draft.createdAt = m_context.session().now();
    const auto trimmedOrNothing = [](const QString& value) -> std::optional<QString> {
        const QString trimmed = core::trimmed(value);
        if (trimmed.isEmpty()) return std::nullopt;
        return trimmed;
    };
    draft.text = trimmedOrNothing(m_text);
    draft.url = trimmedOrNothing(m_url);
    draft.title = trimmedOrNothing(m_title);
    draft.expiresIn = effectiveExpiresIn();
    // The password is taken as typed, without trimming, and left out while signed out even if the
    // field still holds one.
    if (!m_password.isEmpty() && !anonymous()) draft.password = m_password;
    draft.files = m_files.files();
    return draft;
}

void ComposeViewModel::setSending(bool value) {
    if (m_sending == value) return;
    m_sending = value;
    Q_EMIT sendingChanged();
    // createLabel and progressDetail depend on m_sending too, so they have to be read again.
    Q_EMIT progressChanged();
    emitCanSend();
}

void ComposeViewModel::setProgress(const QString& phase, double value) {
    if (phase.isEmpty()) {
        // Resets the counters so that the next upload's first byte count is not measured against
        // the previous one. This happens before the early return below, which could otherwise skip
        // it.
        m_loaded = m_total = 0;
        m_bytesPerSecond = 0;
    }
    if (m_phase == phase && m_progress == value) {
        // The same fraction can carry new bytes (a large file) or a new speed.
        if (m_sending && !phase.isEmpty()) Q_EMIT progressChanged();
        return;
    }
    m_phase = phase;
    m_progress = value;
    Q_EMIT progressChanged();
}

void ComposeViewModel::setError(std::optional<ErrorState> error) {
    // Only going from no error to no error is silent. Replacing one error with another is
    // announced even if both read the same.
    if (!m_error && !error) return;
    m_error = std::move(error);
    Q_EMIT lastErrorChanged();
}

void ComposeViewModel::setNeedsLogin(bool value) {
    if (m_needsLogin == value) return;
    m_needsLogin = value;
    Q_EMIT needsLoginChanged();
}

void ComposeViewModel::setResult(std::optional<core::PublishResult> result) {
    // Readers of resultChanged also use m_resultTextOnly, so a caller has to set that flag before
    // calling this.
    if (!m_result && !result) return;
    m_result = std::move(result);
    Q_EMIT resultChanged();
}

// ---- attaching -----------------------------------------------------------------------------------

void ComposeViewModel::attach(const QueuedFileRef& file) {
    // Dropping the same file twice has no effect, whether it came by path or through the picker.
    if (m_files.contains(file.path, file.name)) return;
    m_files.append(file);
}

void ComposeViewModel::attachPaths(const QStringList& paths) {
    for (const QString& path : paths) {
        // The try sits inside the loop: one unreadable path is reported and the remaining ones are
        // still attached.
        try {
            const FileMeta meta = m_context.host().statFile(path);
            attach(QueuedFileRef{path, meta.name, static_cast<std::int64_t>(meta.size), core::resolveMime(meta.name, QString())});
        } catch (const core::NorvShareError& e) {
            notify(QStringLiteral("error"), tr(QStringLiteral("compose.readFileFailed"), {{QStringLiteral("error"), errorMessage(locale(), e)}}));
        }
    }
}

void ComposeViewModel::chooseFiles() { doChooseFiles(); }

QCoro::Task<> ComposeViewModel::doChooseFiles() {
    QPointer<ComposeViewModel> self(this);
    try {
        auto picking = m_context.host().pickFiles();
        const QList<PickedFile> picked = co_await picking;
        // The picker may stay open for a long time, and the page can be closed meanwhile.
        if (!self) co_return;
        for (const PickedFile& file : picked)
            attach(QueuedFileRef{file.path, file.name, static_cast<std::int64_t>(file.size), core::resolveMime(file.name, QString())});
    } catch (const std::exception& e) {
        if (self) notify(QStringLiteral("error"), errorMessage(e));
    }
}

void ComposeViewModel::removeFile(int row) {
    // Removal is blocked during an upload, but adding is not: an added file is not in the running
    // draft's own list and stays in the form for the next share.
    if (m_sending) return;
    m_files.removeAt(row);
}

// ---- publishing ----------------------------------------------------------------------------------

void ComposeViewModel::publish() {
    if (!canSend()) return;
    doPublish();
}

void ComposeViewModel::cancel() {
    // Only signals the token. doPublish notices it, unwinds and puts sending, progress and
    // m_cancel back itself, so nothing is reset here.
    if (m_cancel) m_cancel->cancel();
}

// Runs one publish from snapshot to outcome: size check, question about a long text, preparation,
// upload, then result or error. State changed along the way has to be undone on the paths that
// leave while the page still exists, or the form would stay locked.
QCoro::Task<> ComposeViewModel::doPublish() {
    if (!canSend()) co_return;
    QPointer<ComposeViewModel> self(this);
    // The view's own idea of who is signed in decides: a form that offered the password field never
    // falls back to an anonymous share because the token could not be read just now.
    const bool loggedInShown = !anonymous();
    // Both snapshots are taken before the first wait. The draft holds trimmed values for sending,
    // while sent is what startNewDraft later compares with the live fields.
    const ShareDraft draft = buildDraft();
    const FormFields sent = formFields();

    // The service takes one document of a limited size (the anonymous limit signed out, the plan's
    // once known): a larger share is refused here, before any byte is sent, with the limit and the way
    // past it. Queueing it would not help, so the queue is not offered.
    if (const std::optional<std::int64_t> limit = shareLimitBytes()) {
        // The limit applies to the files together, not to each one. A negative size counts as 0 so
        // that it cannot offset the others, and a total exactly at the limit passes.
        std::int64_t total = 0;
        for (const QueuedFileRef& file : draft.files)
            total += std::max<std::int64_t>(file.size, 0);
        if (total > *limit) {
            // The name is filled in for a single file only, matching the choice between the
            // singular and plural messages below.
            const TextVars vars = {{QStringLiteral("name"), draft.files.size() == 1 ? draft.files.front().name : QString()},
                                   {QStringLiteral("size"), formatSize(locale(), static_cast<double>(total))},
                                   {QStringLiteral("limit"), formatSize(locale(), static_cast<double>(*limit))}};
            const bool one = draft.files.size() == 1;
            ErrorState state;
            state.message = tr(!loggedInShown ? (one ? QStringLiteral("compose.fileTooLargeAnon")
                                                     : QStringLiteral("compose.filesTooLargeAnon"))
                                              : (one ? QStringLiteral("compose.fileTooLargePlan")
                                                     : QStringLiteral("compose.filesTooLargePlan")),
                               vars);
            state.queueable = false;
            state.loggedInAtFailure = loggedInShown;
            setError(state);
            if (!loggedInShown) setNeedsLogin(true);
            notify(QStringLiteral("error"), state.message);
            co_return;
        }
    }

    bool textCut = false;
    // Measured in UTF-8 bytes after whitespace is normalized, not in characters: a letter such as
    // é takes two bytes.
    if (draft.text && core::utf8Bytes(core::normalizeWhitespace(*draft.text)) > core::MAX_TEXT_BYTES) {
        // Raised before the wait so that canSend refuses a second publish while the question is
        // open.
        m_prompting = true;
        emitCanSend();
        bool accepted = false;
        try {
            ConfirmRequest request{tr(QStringLiteral("compose.textTooLongTitle")),
                                   tr(QStringLiteral("compose.textTooLong"),
                                      {{QStringLiteral("size"), formatSize(locale(), static_cast<double>(core::utf8Bytes(*draft.text)))}}),
                                   tr(QStringLiteral("compose.textTooLongOk")), tr(QStringLiteral("compose.cancel"))};
            auto asking = m_context.host().confirm(request);
            accepted = co_await asking;
        } catch (const std::exception& e) {
            if (self) notify(QStringLiteral("error"), errorMessage(e));
        }
        if (!self) co_return;
        // Reached after a failed dialog as well: the exception was reported above and accepted is
        // still false, so the form is unlocked and the publish ends.
        m_prompting = false;
        emitCanSend();
        if (!accepted) co_return;
        // Carried on as shortened, so the form keeps the full text after a successful publish.
        textCut = true;
    }

    // The local copy of the token tells this run apart from a later one and outlives a reset of
    // the member.
    core::CancelToken cancel = core::makeCancelToken();
    m_cancel = cancel;
    setError(std::nullopt);
    setNeedsLogin(false);
    setResult(std::nullopt);
    // The phase is set before sending begins, so a view that reacts to sendingChanged already
    // finds "preparing" and not an empty phase.
    setProgress(QStringLiteral("preparing"), 0);
    setSending(true);

    std::optional<core::PublishResult> outcome;
    bool shortened = textCut;
    std::optional<core::NorvShareError> failure;
    try {
        auto clientTask = m_context.session().getClient();
        std::shared_ptr<core::NorvShareClient> client = co_await clientTask;
        if (!self) co_return;
        // Cancel may have been pressed while the client was being opened; without this check the
        // work would go on to the next step.
        core::throwIfCancelled(cancel);
        // The files as they are now: a file that grew since it was attached is sent whole.
        core::ShareInput input = OfflineQueue::toShareInput(draft);
        auto preparing = client->prepareForAccount(input, cancel);
        core::PreparedShare prepared = co_await preparing;
        if (!self) co_return;
        core::throwIfCancelled(cancel);
        // Anything the preparation had to cut (title, retention beyond the plan) keeps the form.
        const QString givenTitle = draft.title ? core::normalizeWhitespace(*draft.title) : QString();
        // Compared with the normalized title, so a mere tidying of spaces does not count as a cut
        // and the form is still cleared.
        if (!givenTitle.isEmpty() && prepared.title != givenTitle) shortened = true;
        if (prepared.expiresIn && draft.expiresIn && *prepared.expiresIn != *draft.expiresIn) shortened = true;

        // An anonymous share is allowed only if the form was shown as signed out. A failure is not
        // queued automatically: that is left to queueDraft, which the user starts.
        core::SendOptions options;
        options.allowAnonymous = !loggedInShown;
        options.queueOnFailure = false;
        options.cancel = cancel;
        // Captures the QPointer because the client may still report progress after the page has
        // been closed. An unknown total counts as fraction 0, and the fraction is capped at 1.
        options.onProgress = [self](const core::PublishProgress& progress) {
            if (!self) return;
            const double fraction =
                progress.total > 0 ? std::min(1.0, static_cast<double>(progress.loaded) / progress.total) : 0.0;
            // The bytes are stored first, because setProgress emits the signal on which the view
            // reads them.
            if (progress.phase != QLatin1String("preparing")) self->setTransfer(progress.loaded, progress.total);
            // The checksum pass before the upload has no byte count to show.
            self->setProgress(progress.phase == QLatin1String("preparing") ? QStringLiteral("preparing")
                                                                           : QStringLiteral("uploading"),
                              fraction);
        };
        auto sending = client->sendPrepared(std::move(prepared), options);
        core::PublishResult result = co_await sending;
        outcome = result;
    } catch (const core::NorvShareError& e) {
        // Caught ahead of std::exception to keep the error's code and details, which failWith
        // needs to recognise a quota or sign-in refusal.
        failure = e;
    } catch (const std::exception& e) {
        failure = core::NorvShareError(QStringLiteral("internal"), errorMessage(e));
    } catch (...) {
        failure = core::NorvShareError(QStringLiteral("internal"), QStringLiteral("unknown failure"));
    }
    if (!self) co_return;
    // Clears the member only if it is still this run's token.
    if (m_cancel == cancel) m_cancel.reset();

    if (outcome) {
        // The service files a text share as a document; the result names it as what the user wrote.
        m_resultTextOnly = draft.files.isEmpty() && !draft.url && outcome->kind == QLatin1String("doc");
        setResult(outcome);
        // A form that was cut keeps its fields for the user to compare or send again. It gets a
        // new id all the same, since the old one now belongs to a published share.
        if (!shortened)
            startNewDraft(sent, draft.files);
        else
            m_draftId = core::newUuid();
        // Lowered after the form has been cleared, so canSend stays false throughout and does not
        // flash to true on the old content.
        setSending(false);
        setProgress(QString(), 0); // done: no bar is left behind
        // A text alone is a share, not a file, in the toast as in the result.
        notify(QStringLiteral("success"), tr(outcome->kind == QLatin1String("link") ? QStringLiteral("compose.createdLink")
                                             : m_resultTextOnly                      ? QStringLiteral("compose.createdShare")
                                                                                     : QStringLiteral("compose.createdFile")));
        Q_EMIT published();
        co_return;
    }

    setSending(false);
    // Both conditions are needed: an abort that this token did not ask for is treated as a failure
    // and shown.
    if (failure->aborted() && cancel->isCancelled()) {
        // The user stopped it: nothing failed, the draft is as it was.
        setProgress(QString(), 0);
        co_return;
    }
    // The error says what happened; a bar left where the upload got to (full, for a refusal after the
    // last byte) would read as done.
    setProgress(QString(), 0);
    failWith(*failure, loggedInShown);
}

// Turns a failure into what the form shows: the stored error, whether a sign-in is offered, and a
// toast. A quota refusal keeps its raw details, while other errors are turned into text right
// away.
void ComposeViewModel::failWith(const core::NorvShareError& error, bool loggedInShown) {
    ErrorState state;
    state.loggedInAtFailure = loggedInShown;
    if (error.code() == QLatin1String("quota_exceeded")) {
        // Missing details become an empty set, which still gives a general message without
        // figures.
        const core::Details details = error.details().value_or(core::Details{});
        state.quota = details;
        setNeedsLogin(composeQuotaMessage(locale(), details, loggedInShown).needsLogin);
    } else {
        state.message = errorMessage(error);
        setNeedsLogin(error.code() == QLatin1String("AUTH_REQUIRED"));
    }
    setError(state);
    // lastError reads m_error, so the toast has to come after setError.
    notify(QStringLiteral("error"), lastError());
}

// ---- queueing and sign-in ------------------------------------------------------------------------

void ComposeViewModel::queueDraft() { doQueueDraft(); }

// Puts the current draft into the queue, along with the error that led there. The form is cleared
// only after the queue accepted it, so a failure leaves the draft as it was.
QCoro::Task<> ComposeViewModel::doQueueDraft() {
    if (m_sending || m_queueing) co_return;
    const ShareDraft draft = buildDraft();
    // What the form held when it was queued (a field edited while the secret key opens stays).
    const FormFields queued = formFields();
    // The same content rule as canSend: a title or password alone is not queued.
    if (draft.files.isEmpty() && !draft.text && !draft.url) {
        notify(QStringLiteral("error"), tr(QStringLiteral("compose.emptyQueue")));
        co_return;
    }
    QPointer<ComposeViewModel> self(this);
    try {
        // A password is stored sealed: the secret key is opened first (on its first need).
        if (draft.password && !draft.password->isEmpty()) {
            // Blocks a second call while the key is being opened, which could otherwise queue the
            // same draft twice. It is lowered on success and in the catch below.
            m_queueing = true;
            auto sealing = m_context.session().openSealer();
            co_await sealing;
            if (!self) co_return;
            m_queueing = false;
        }
        // Read now because the error is cleared further down; an empty text is passed on as no
        // error.
        const QString error = lastError();
        m_context.queue().enqueueQueued(draft, error.isEmpty() ? std::nullopt : std::optional<QString>(error));
    } catch (const std::exception& e) {
        if (!self) co_return;
        m_queueing = false;
        notify(QStringLiteral("error"), errorMessage(e));
        co_return;
    }
    if (!self) co_return;
    // The draft now lives in the queue, so the form starts a new one: queueing an edited form again
    // under the same id would replace the queued draft, and its error belonged to the queued one.
    startNewDraft(queued, draft.files);
    setError(std::nullopt);
    setNeedsLogin(false);
    m_context.status()->refreshQueueSize();
    Q_EMIT m_context.shell()->queueChanged();
    notify(QStringLiteral("info"), tr(QStringLiteral("compose.queuedOk")));
}

void ComposeViewModel::signIn() { m_context.shell()->beginSignIn(); }

// ---- result actions ------------------------------------------------------------------------------

void ComposeViewModel::copyLink() {
    if (!m_result) return;
    const QString url = m_result->shortUrl;
    // Written and read back: a clipboard that did not take the text is reported, not assumed.
    bool copied = false;
    // A clipboard needs a GUI application. Under a plain QCoreApplication the cast gives null and
    // the failure message is shown.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        if (QClipboard* clipboard = QGuiApplication::clipboard()) {
            clipboard->setText(url);
            copied = clipboard->text() == url;
        }
    }
    if (copied)
        notify(QStringLiteral("success"), tr(QStringLiteral("compose.copied")));
    else
        notify(QStringLiteral("error"), tr(QStringLiteral("compose.copyFailed")));
}

void ComposeViewModel::openResult() { doOpenResult(); }

QCoro::Task<> ComposeViewModel::doOpenResult() {
    if (!m_result) co_return;
    QPointer<ComposeViewModel> self(this);
    // Copied before the wait, since a new draft or publish may replace m_result meanwhile.
    const QString url = m_result->shortUrl;
    try {
        auto opening = m_context.host().openSharePage(url);
        co_await opening;
    } catch (const std::exception& e) {
        if (self) notify(QStringLiteral("error"), errorMessage(e));
    }
}

void ComposeViewModel::openConsole() { doOpenConsole(); }

QCoro::Task<> ComposeViewModel::doOpenConsole() {
    if (!m_result) co_return;
    QPointer<ComposeViewModel> self(this);
    // Chosen from the result as it was at the click, before the first wait.
    const QString path = m_result->kind == QLatin1String("link") ? QStringLiteral("/console/links")
                                                                 : QStringLiteral("/console/docs");
    try {
        auto clientTask = m_context.session().getClient();
        std::shared_ptr<core::NorvShareClient> client = co_await clientTask;
        if (!self) co_return;
        // Trailing slashes are removed because path begins with one: a base ending in "//" would
        // otherwise give three in a row.
        QString base = client->config().consoleBase;
        while (base.endsWith(QLatin1Char('/'))) base.chop(1);
        auto opening = m_context.host().openSharePage(base + path);
        co_await opening;
    } catch (const std::exception& e) {
        if (self) notify(QStringLiteral("error"), errorMessage(e));
    }
}

void ComposeViewModel::exportResult() { doExportResult(); }

QCoro::Task<> ComposeViewModel::doExportResult() {
    if (!m_result) co_return;
    QPointer<ComposeViewModel> self(this);
    // A full copy, so the file name and the contents describe the same share even if m_result
    // changes while the dialog is open.
    const core::PublishResult result = *m_result;
    try {
        auto picking = m_context.host().pickSavePath(exportFileName(result.slug));
        const std::optional<QString> path = co_await picking;
        // No path means there is nowhere to save, and the export ends without a message.
        if (!self || !path) co_return;
        const QString saved = m_context.host().saveFile(*path, exportResultJson(result));
        // Names the path that saveFile returned, not the one that was picked.
        notify(QStringLiteral("success"), tr(QStringLiteral("compose.exportSaved"), {{QStringLiteral("path"), saved}}));
    } catch (const std::exception& e) {
        if (self) notify(QStringLiteral("error"), errorMessage(e));
    }
}

} // namespace norv::app
