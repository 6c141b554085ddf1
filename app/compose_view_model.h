#pragma once
// The "New share" page: the draft being written (body, link, title, retention, password, attached
// files), its publication with real progress and a cancel, the result with its copy/open/console/export
// actions, queueing the draft for later, and the anonymous quota explained. Lives as long as the window,
// so leaving the page keeps the draft, a running upload and the last result.
#include "app/i18n.h"
#include "app/offline_queue.h"
#include "app/settings.h"
#include "core/cancel.h"
#include "core/error.h"
#include "core/publish_result.h"

#include <QAbstractListModel>
#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <cstdint>
#include <optional>

namespace norv::app {

class AppContext;

// The attached files, in the order they were attached.
class ComposeFileList : public QAbstractListModel {
    Q_OBJECT
public:
    enum Roles { NameRole = Qt::UserRole + 1, PathRole, SizeRole, SizeTextRole, MimeRole };

    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    const QList<QueuedFileRef>& files() const { return m_files; }
    bool contains(const QString& path, const QString& name) const;
    void append(const QueuedFileRef& file);
    void removeAt(int row);
    // Removes each of these files (matched by path and name) that is still attached.
    void removeAll(const QList<QueuedFileRef>& files);
    std::int64_t totalSize() const;
    // The language the sizes are written in.
    void setLocale(const QString& locale);

private:
    QList<QueuedFileRef> m_files;
    QString m_locale = DEFAULT_UI_LOCALE;
};

// The text of a quota refusal and whether it asks for a sign-in. The counts are inserted as the service
// sent them (texts), so no plural form is chosen.
struct QuotaMessage {
    QString text;
    bool needsLogin = false;
};
QuotaMessage composeQuotaMessage(const QString& locale, const core::Details& details, bool loggedIn);

// The exported result: two-space indented JSON with kind, slug, shortUrl, title, anonymous and
// expiresAt in this order. The claim token is never written.
QByteArray exportResultJson(const core::PublishResult& result);
// "norv-share-<slug>.json" with only [A-Za-z0-9_-] of the slug kept, so that a slug can never name
// another folder or a hidden file.
QString exportFileName(const QString& slug);

class ComposeViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
    Q_PROPERTY(QString url READ url WRITE setUrl NOTIFY urlChanged)
    Q_PROPERTY(QString title READ title WRITE setTitle NOTIFY titleChanged)
    Q_PROPERTY(qint64 expiresIn READ expiresIn WRITE setExpiresIn NOTIFY expiresInChanged)
    Q_PROPERTY(int expiresIndex READ expiresIndex WRITE setExpiresIndex NOTIFY expiresInChanged)
    Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY passwordChanged)
    Q_PROPERTY(QObject* files READ filesObject CONSTANT)
    Q_PROPERTY(int fileCount READ fileCount NOTIFY filesChanged)
    Q_PROPERTY(QString filesSummary READ filesSummary NOTIFY filesChanged)
    Q_PROPERTY(bool anonymous READ anonymous NOTIFY anonymousChanged)
    Q_PROPERTY(QString expiresBadge READ expiresBadge NOTIFY expiresBadgeChanged)
    Q_PROPERTY(QStringList expiresLabels READ expiresLabels NOTIFY textsChanged)
    Q_PROPERTY(bool canSend READ canSend NOTIFY canSendChanged)
    Q_PROPERTY(bool sending READ sending NOTIFY sendingChanged)
    Q_PROPERTY(bool preparing READ preparing NOTIFY progressChanged)
    Q_PROPERTY(double progress READ progress NOTIFY progressChanged)
    Q_PROPERTY(int progressPercent READ progressPercent NOTIFY progressChanged)
    Q_PROPERTY(QString createLabel READ createLabel NOTIFY progressChanged)
    // Every byte went out and the service is still answering: it is storing the share.
    Q_PROPERTY(bool processing READ processing NOTIFY progressChanged)
    // Bytes sent of the total, speed and time left; or what the service is doing after the last byte.
    Q_PROPERTY(QString progressDetail READ progressDetail NOTIFY progressChanged)
    Q_PROPERTY(QString lastError READ lastError NOTIFY lastErrorChanged)
    // The failed draft may be queued: a retry of it could succeed (not a file over the size limit).
    Q_PROPERTY(bool failureQueueable READ failureQueueable NOTIFY lastErrorChanged)
    Q_PROPERTY(bool needsLogin READ needsLogin NOTIFY needsLoginChanged)
    Q_PROPERTY(bool hasResult READ hasResult NOTIFY resultChanged)
    Q_PROPERTY(QString resultHeading READ resultHeading NOTIFY resultChanged)
    Q_PROPERTY(QString resultShortUrl READ resultShortUrl NOTIFY resultChanged)
    Q_PROPERTY(QString resultKindText READ resultKindText NOTIFY resultChanged)
    Q_PROPERTY(QString resultExpiresText READ resultExpiresText NOTIFY resultChanged)
    Q_PROPERTY(QString resultOwnerText READ resultOwnerText NOTIFY resultChanged)
    Q_PROPERTY(QString consoleButtonText READ consoleButtonText NOTIFY resultChanged)
    Q_PROPERTY(QString dropzoneHint READ dropzoneHint NOTIFY dropzoneHintChanged)

public:
    explicit ComposeViewModel(AppContext& context, QObject* parent = nullptr);
    ~ComposeViewModel() override;

    QString text() const { return m_text; }
    void setText(const QString& value);
    QString url() const { return m_url; }
    void setUrl(const QString& value);
    QString title() const { return m_title; }
    void setTitle(const QString& value);
    qint64 expiresIn() const { return m_expiresIn; }
    void setExpiresIn(qint64 seconds);
    int expiresIndex() const;
    void setExpiresIndex(int index);
    QString password() const { return m_password; }
    void setPassword(const QString& value);

    ComposeFileList& fileList() { return m_files; }
    QObject* filesObject() { return &m_files; }
    int fileCount() const { return m_files.rowCount(); }
    QString filesSummary() const;
    QString draftId() const { return m_draftId; }

    bool anonymous() const;
    // ANON_EXPIRES_IN while anonymous, else the chosen retention.
    std::int64_t effectiveExpiresIn() const;
    QString expiresBadge() const;
    // What one share may carry: the anonymous limit signed out, the plan's once the service has said it.
    QString dropzoneHint() const;
    std::optional<std::int64_t> shareLimitBytes() const;
    QStringList expiresLabels() const;
    bool canSend() const;
    bool sending() const { return m_sending; }
    bool preparing() const { return m_sending && m_phase == QLatin1String("preparing"); }
    bool processing() const { return m_sending && m_phase == QLatin1String("uploading") && m_total > 0 && m_loaded >= m_total; }
    QString progressDetail() const;
    bool failureQueueable() const { return m_error && m_error->queueable; }
    double progress() const { return m_progress; }
    int progressPercent() const;
    QString createLabel() const;
    QString lastError() const;
    bool needsLogin() const { return m_needsLogin; }
    bool hasResult() const { return m_result.has_value(); }
    const std::optional<core::PublishResult>& result() const { return m_result; }
    QString resultHeading() const;
    QString resultShortUrl() const;
    QString resultKindText() const;
    QString resultExpiresText() const;
    QString resultOwnerText() const;
    QString consoleButtonText() const;

    // The draft as it would be sent or queued now.
    ShareDraft buildDraft() const;

    Q_INVOKABLE void publish();
    // Stops a running publication; the draft stays and no error is shown.
    Q_INVOKABLE void cancel();
    Q_INVOKABLE void queueDraft();
    Q_INVOKABLE void chooseFiles();
    // Local paths (dropped or handed over): each is examined now; failures are toasts, the rest attach.
    Q_INVOKABLE void attachPaths(const QStringList& paths);
    Q_INVOKABLE void removeFile(int row);
    Q_INVOKABLE void signIn();
    Q_INVOKABLE void copyLink();
    Q_INVOKABLE void openResult();
    Q_INVOKABLE void openConsole();
    Q_INVOKABLE void exportResult();

    // The running operations, for tests and for the window's close prompt.
    QCoro::Task<> doPublish();
    QCoro::Task<> doChooseFiles();
    QCoro::Task<> doOpenResult();
    QCoro::Task<> doOpenConsole();
    QCoro::Task<> doExportResult();
    QCoro::Task<> doQueueDraft();

Q_SIGNALS:
    void textChanged();
    void urlChanged();
    void titleChanged();
    void expiresInChanged();
    void passwordChanged();
    void filesChanged();
    void anonymousChanged();
    void expiresBadgeChanged();
    void textsChanged();
    void canSendChanged();
    void sendingChanged();
    void progressChanged();
    void lastErrorChanged();
    void needsLoginChanged();
    void resultChanged();
    void dropzoneHintChanged();
    // A publication succeeded (the page moves the focus to "Copy link").
    void published();

private:
    struct ErrorState {
        QString message;                       // shown as it is
        std::optional<core::Details> quota;    // a quota refusal: re-rendered in the current language
        bool loggedInAtFailure = false;
        bool queueable = true; // false when a later retry of the same draft cannot succeed
    };

    QString locale() const;
    QString tr(const QString& key, const TextVars& vars = {}) const;
    void notify(const QString& kind, const QString& text);
    void attach(const QueuedFileRef& file);
    void takeShellInput();
    void setSending(bool value);
    void setProgress(const QString& phase, double value);
    // The form's fields as they are now, and a new draft that keeps only what changed since they were
    // taken (by a publication or the queue); the taken files leave the form.
    struct FormFields {
        QString text, url, title, password;
    };
    FormFields formFields() const { return {m_text, m_url, m_title, m_password}; }
    void startNewDraft(const FormFields& taken, const QList<QueuedFileRef>& files);
    void setError(std::optional<ErrorState> error);
    void setNeedsLogin(bool value);
    void setResult(std::optional<core::PublishResult> result);
    void newDraftBegun(bool withContent);
    void failWith(const core::NorvShareError& error, bool loggedInShown);
    void emitCanSend();
    void applyDefaultRetention();
    QCoro::Task<> loadPlanLimit();

    AppContext& m_context;
    ComposeFileList m_files;
    QString m_text;
    QString m_url;
    QString m_title;
    qint64 m_expiresIn = DEFAULT_EXPIRES_IN;
    qint64 m_defaultExpiresIn = DEFAULT_EXPIRES_IN;
    bool m_expiresTouched = false;
    QString m_password;
    QString m_draftId;
    bool m_sending = false;
    bool m_queueing = false; // a "save to queue" waits for the secret key
    bool m_prompting = false;
    QString m_phase;
    // The upload's bytes and a smoothed speed, for the progress line.
    std::int64_t m_loaded = 0;
    std::int64_t m_total = 0;
    double m_bytesPerSecond = 0;
    qint64 m_sampleAtMs = 0;
    std::int64_t m_sampleBytes = 0;
    void setTransfer(std::int64_t loaded, std::int64_t total);
    double m_progress = 0;
    std::optional<ErrorState> m_error;
    bool m_needsLogin = false;
    std::optional<core::PublishResult> m_result;
    bool m_resultTextOnly = false; // the result came from a text alone
    core::CancelToken m_cancel;
    bool m_lastCanSend = false;
    // The signed-in plan's largest document (GET /me); unknown until the service answers.
    std::optional<std::int64_t> m_planShareBytes;
    quint64 m_planGeneration = 0;
    core::CancelToken m_planCancel;

};

} // namespace norv::app
