#pragma once
// The short-link manager's view-model: the account's links (or, in administrator mode, everyone's,
// optionally narrowed to one user id), the create, edit, expiry and delete forms, the details with
// visit statistics, copy, open and QR code. The view binds to its properties and calls its actions;
// every action runs as a guarded coroutine that catches everything and applies its answer only while
// it still belongs to what is on screen.
#include "manage/links_api.h"
#include "manage/links_list_model.h"
#include "manage/manager_catalog.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QVariantList>
#include <QVariantMap>
#include <exception>
#include <functional>
#include <memory>

namespace norv::manage {

struct LinksManagerDeps {
    // The client for the current settings; each operation keeps its own copy until it ends.
    std::function<std::shared_ptr<LinksApi>()> api;
    // Opens a URL in the system browser (the host's opener); a failure is shown as a notice.
    std::function<QCoro::Task<>(QString url)> openUrl;
    // Starts the application's sign-in.
    std::function<void()> signIn;
    // Current time in Unix milliseconds; the system clock when empty.
    std::function<double()> now;
    QString shortOrigin; // linkShortOrigin() when empty
    // The short-link origin of the service in use now, asked at each use (the user may change the
    // service while the page lives); shortOrigin when empty.
    std::function<QString()> currentShortOrigin;
    int copiedMs = 2000;
};

// A text to show later in whatever language is current: a catalog key with its values, or a failure
// read through the error table with the key as fallback.
struct ManageMessage {
    QString key;
    ManagerParams params;
    std::exception_ptr error;
    bool isEmpty() const { return key.isEmpty(); }
};

class LinksManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString locale READ locale WRITE setLocale NOTIFY localeChanged)
    Q_PROPERTY(bool signedIn READ signedIn WRITE setSignedIn NOTIFY signedInChanged)
    Q_PROPERTY(bool adminMode READ adminMode WRITE setAdminMode NOTIFY adminModeChanged)
    Q_PROPERTY(QString initialSlug READ initialSlug WRITE setInitialSlug NOTIFY initialSlugChanged)
    Q_PROPERTY(bool authRequired READ authRequired NOTIFY authRequiredChanged)
    Q_PROPERTY(bool showSignIn READ showSignIn NOTIFY authRequiredChanged)
    Q_PROPERTY(LinkListModel* links READ links CONSTANT)

    // Account.
    Q_PROPERTY(bool meLoaded READ meLoaded NOTIFY meChanged)
    Q_PROPERTY(bool meLoading READ meLoading NOTIFY meChanged)
    Q_PROPERTY(QString planText READ planText NOTIFY meChanged)
    Q_PROPERTY(QString quotaText READ quotaText NOTIFY meChanged)
    Q_PROPERTY(int maxKeepDays READ maxKeepDays NOTIFY meChanged)
    Q_PROPERTY(int maxExpirationDays READ maxExpirationDays NOTIFY meChanged)
    Q_PROPERTY(int slugMinLength READ slugMinLength NOTIFY meChanged)

    // Notice.
    Q_PROPERTY(QString noticeText READ noticeText NOTIFY noticeChanged)
    Q_PROPERTY(QString noticeTone READ noticeTone NOTIFY noticeChanged)

    // List.
    Q_PROPERTY(bool loadingList READ loadingList NOTIFY listStateChanged)
    Q_PROPERTY(bool loadingMore READ loadingMore NOTIFY listStateChanged)
    Q_PROPERTY(bool listComplete READ listComplete NOTIFY listStateChanged)
    Q_PROPERTY(QString listError READ listError NOTIFY listStateChanged)

    // Create form and created card.
    Q_PROPERTY(bool showCreate READ showCreate NOTIFY createChanged)
    Q_PROPERTY(QString createUrl READ createUrl WRITE setCreateUrl NOTIFY createFieldsChanged)
    Q_PROPERTY(QString createSlug READ createSlug WRITE setCreateSlug NOTIFY createFieldsChanged)
    Q_PROPERTY(QString createKeepDays READ createKeepDays WRITE setCreateKeepDays NOTIFY createFieldsChanged)
    Q_PROPERTY(QString createPassword READ createPassword WRITE setCreatePassword NOTIFY createFieldsChanged)
    Q_PROPERTY(bool creating READ creating NOTIFY createChanged)
    Q_PROPERTY(QString createError READ createError NOTIFY createChanged)
    // The message of each field of the create form ("url", "slug", "keepDays", "password"), shown at
    // that field and cleared when it changes.
    Q_PROPERTY(QVariantMap createFieldErrors READ createFieldErrors NOTIFY createChanged)
    // The expiry the days typed would give, or "".
    Q_PROPERTY(QString createExpiryPreview READ createExpiryPreview NOTIFY createFieldsChanged)
    Q_PROPERTY(QString passwordHint READ passwordHint NOTIFY localeChanged)
    Q_PROPERTY(QString createdSlug READ createdSlug NOTIFY createChanged)
    Q_PROPERTY(QString createdUrl READ createdUrl NOTIFY createChanged)

    // Panels of the cards (each identified by its slug; "" when closed).
    Q_PROPERTY(QString confirmSlug READ confirmSlug NOTIFY panelsChanged)
    Q_PROPERTY(QString deletingSlug READ deletingSlug NOTIFY panelsChanged)
    Q_PROPERTY(QString qrSlug READ qrSlug NOTIFY panelsChanged)
    Q_PROPERTY(QString renewingSlug READ renewingSlug NOTIFY panelsChanged)
    Q_PROPERTY(QString copiedKey READ copiedKey NOTIFY copiedKeyChanged)
    Q_PROPERTY(QString editingSlug READ editingSlug NOTIFY panelsChanged)
    Q_PROPERTY(QString editUrl READ editUrl WRITE setEditUrl NOTIFY editFieldsChanged)
    Q_PROPERTY(QString editPassword READ editPassword WRITE setEditPassword NOTIFY editFieldsChanged)
    Q_PROPERTY(bool editBusy READ editBusy NOTIFY panelsChanged)
    Q_PROPERTY(QString editError READ editError NOTIFY panelsChanged)
    // "url" and "password" messages of the edit form, at their fields.
    Q_PROPERTY(QVariantMap editFieldErrors READ editFieldErrors NOTIFY panelsChanged)
    Q_PROPERTY(bool editHasPassword READ editHasPassword NOTIFY panelsChanged)
    // Removing a password asks first; this is true while the question is shown.
    Q_PROPERTY(bool removePasswordAsked READ removePasswordAsked NOTIFY panelsChanged)
    Q_PROPERTY(QString expirySlug READ expirySlug NOTIFY panelsChanged)
    Q_PROPERTY(QString expiryDays READ expiryDays WRITE setExpiryDays NOTIFY expiryFieldsChanged)
    Q_PROPERTY(bool expiryBusy READ expiryBusy NOTIFY panelsChanged)
    Q_PROPERTY(QString expiryError READ expiryError NOTIFY panelsChanged)
    Q_PROPERTY(QString expiryPreview READ expiryPreview NOTIFY expiryFieldsChanged)
    // A renewal that would bring the expiry earlier (or might: the plan's renewal length is not known
    // yet) waits for a yes; the slug and the question while it waits.
    Q_PROPERTY(QString renewConfirmSlug READ renewConfirmSlug NOTIFY panelsChanged)
    Q_PROPERTY(QString renewConfirmText READ renewConfirmText NOTIFY panelsChanged)
    // The list shown is what was loaded before a failed refresh.
    Q_PROPERTY(bool listStale READ listStale NOTIFY listStateChanged)
    Q_PROPERTY(QString emptyHint READ emptyHint NOTIFY listStateChanged)

    // Details and statistics.
    Q_PROPERTY(QString detailSlug READ detailSlug NOTIFY detailChanged)
    Q_PROPERTY(bool detailLoading READ detailLoading NOTIFY detailChanged)
    Q_PROPERTY(QString detailError READ detailError NOTIFY detailChanged)
    Q_PROPERTY(QVariantList detailRows READ detailRows NOTIFY detailChanged)
    Q_PROPERTY(QString statsPeriod READ statsPeriod NOTIFY statsChanged)
    Q_PROPERTY(bool statsLoading READ statsLoading NOTIFY statsChanged)
    Q_PROPERTY(bool statsLoaded READ statsLoaded NOTIFY statsChanged)
    Q_PROPERTY(QString statsError READ statsError NOTIFY statsChanged)
    Q_PROPERTY(bool statsUnavailable READ statsUnavailableFlag NOTIFY statsChanged)
    Q_PROPERTY(QVariantList statsFigures READ statsFigures NOTIFY statsChanged)
    Q_PROPERTY(QString statsCaption READ statsCaption NOTIFY statsChanged)
    Q_PROPERTY(QVariantList statsBars READ statsBarList NOTIFY statsChanged)
    // What the top of the chart stands for (the busiest day's visits); "" without bars.
    Q_PROPERTY(QString statsScaleText READ statsScaleText NOTIFY statsChanged)
    Q_PROPERTY(QVariantList statsTopLists READ statsTopLists NOTIFY statsChanged)

    // Administrator filter.
    Q_PROPERTY(QString adminUidInput MEMBER m_adminUidInput NOTIFY adminUidInputChanged)
    Q_PROPERTY(QString adminUid READ adminUid NOTIFY adminUidChanged)
    Q_PROPERTY(bool needsAdminUid READ needsAdminUid NOTIFY adminUidChanged)
    Q_PROPERTY(QString scopeText READ scopeText NOTIFY adminUidChanged)

public:
    explicit LinksManager(LinksManagerDeps deps, QObject* parent = nullptr);
    ~LinksManager() override;

    // A manager text in the given language (QML passes the current locale so bindings follow a switch).
    Q_INVOKABLE QString tr(const QString& key, const QVariantMap& params = {}, const QString& locale = QString()) const;
    Q_INVOKABLE QString shortUrl(const QString& slug) const;
    Q_INVOKABLE QString shortLabel(const QString& slug) const;

    // Actions of the view.
    Q_INVOKABLE void boot();
    Q_INVOKABLE void refresh();
    Q_INVOKABLE void loadMore();
    Q_INVOKABLE void retryList();
    Q_INVOKABLE void toggleCreate();
    Q_INVOKABLE void submitCreate();
    Q_INVOKABLE void closeCreated();
    Q_INVOKABLE void openDetail(const QString& slug);
    // Opens a link's details as an address asks: at once when the list is there, else after its first load.
    void showSlug(const QString& slug);
    Q_INVOKABLE void selectPeriod(const QString& period);
    Q_INVOKABLE void openEdit(const QString& slug);
    Q_INVOKABLE void cancelEdit();
    Q_INVOKABLE void submitEdit();
    Q_INVOKABLE void removePassword();
    Q_INVOKABLE void renew(const QString& slug);
    Q_INVOKABLE void confirmRenew();
    Q_INVOKABLE void cancelRenew();
    Q_INVOKABLE void confirmRemovePassword();
    Q_INVOKABLE void cancelRemovePassword();
    Q_INVOKABLE void openExpiry(const QString& slug);
    Q_INVOKABLE void cancelExpiry();
    Q_INVOKABLE void submitExpiry();
    Q_INVOKABLE void askDelete(const QString& slug);
    Q_INVOKABLE void cancelDelete();
    Q_INVOKABLE void confirmDelete();
    Q_INVOKABLE void applyAdminUid();
    Q_INVOKABLE void clearAdminUid();
    Q_INVOKABLE void copy(const QString& key, const QString& slug);
    Q_INVOKABLE void toggleQr(const QString& slug);
    Q_INVOKABLE void openShortUrl(const QString& slug);
    Q_INVOKABLE void signIn();

    // The coroutines behind the actions, public for tests that await them.
    QCoro::Task<> loadMe();
    QCoro::Task<> loadList(bool reset);
    QCoro::Task<> doCreate();
    QCoro::Task<> doOpenDetail(QString slug);
    QCoro::Task<> loadStats(QString period);
    QCoro::Task<> doSubmitEdit();
    QCoro::Task<> doRemovePassword();
    // Asks first when the renewal would bring the expiry earlier, unless `confirmed`.
    QCoro::Task<> doRenew(QString slug, bool confirmed = false);
    QCoro::Task<> doSubmitExpiry();
    QCoro::Task<> doDelete();

    QString locale() const { return m_locale; }
    void setLocale(const QString& locale);
    bool signedIn() const { return m_signedIn; }
    void setSignedIn(bool signedIn);
    bool adminMode() const { return m_admin; }
    void setAdminMode(bool admin);
    QString initialSlug() const { return m_initialSlug; }
    void setInitialSlug(const QString& slug);
    bool authRequired() const { return m_authRequired; }
    bool showSignIn() const { return !m_signedIn || m_authRequired; }
    LinkListModel* links() { return m_links; }

    bool meLoaded() const { return m_me.has_value(); }
    bool meLoading() const { return m_meLoading; }
    QString planText() const;
    QString quotaText() const;
    int maxKeepDays() const;
    int maxExpirationDays() const;
    int slugMinLength() const;

    QString noticeText() const { return render(m_notice); }
    QString noticeTone() const { return m_noticeTone; }

    bool loadingList() const { return m_loadingList; }
    bool loadingMore() const { return m_loadingMore; }
    bool listComplete() const { return m_listComplete; }
    QString listError() const { return render(m_listError); }

    bool showCreate() const { return m_showCreate; }
    bool creating() const { return m_creating; }
    QString createError() const { return render(m_createError); }
    QVariantMap createFieldErrors() const;
    QString createUrl() const { return m_createUrl; }
    QString createSlug() const { return m_createSlug; }
    QString createKeepDays() const { return m_createKeepDays; }
    QString createPassword() const { return m_createPassword; }
    void setCreateUrl(const QString& value);
    void setCreateSlug(const QString& value);
    void setCreateKeepDays(const QString& value);
    void setCreatePassword(const QString& value);
    QString createExpiryPreview() const;
    QString passwordHint() const;
    QString createdSlug() const;
    QString createdUrl() const;

    QString confirmSlug() const { return m_confirmSlug; }
    QString deletingSlug() const { return m_deletingSlug; }
    QString qrSlug() const { return m_qrSlug; }
    QString renewingSlug() const { return m_renewingSlug; }
    QString copiedKey() const { return m_copiedKey; }
    QString editingSlug() const { return m_editingSlug; }
    bool editBusy() const { return m_editBusy; }
    QString editError() const { return render(m_editError); }
    QVariantMap editFieldErrors() const;
    QString editUrl() const { return m_editUrl; }
    QString editPassword() const { return m_editPassword; }
    void setEditUrl(const QString& value);
    void setEditPassword(const QString& value);
    bool editHasPassword() const;
    bool removePasswordAsked() const { return m_removePasswordAsked; }
    QString expirySlug() const { return m_expirySlug; }
    QString expiryDays() const { return m_expiryDays; }
    void setExpiryDays(const QString& value);
    bool expiryBusy() const { return m_expiryBusy; }
    QString expiryError() const { return render(m_expiryError); }
    QString expiryPreview() const;
    QString renewConfirmSlug() const { return m_renewConfirmSlug; }
    QString renewConfirmText() const;
    bool listStale() const { return m_listStale; }
    QString emptyHint() const;

    QString detailSlug() const { return m_detailSlug; }
    bool detailLoading() const { return m_detailLoading; }
    QString detailError() const { return render(m_detailError); }
    QVariantList detailRows() const;
    QString statsPeriod() const { return m_statsPeriod; }
    bool statsLoading() const { return m_statsLoading; }
    bool statsLoaded() const { return m_stats.has_value(); }
    QString statsError() const { return render(m_statsError); }
    bool statsUnavailableFlag() const;
    QVariantList statsFigures() const;
    QString statsCaption() const;
    QVariantList statsBarList() const;
    QString statsScaleText() const;
    QVariantList statsTopLists() const;

    QString adminUid() const { return m_adminUid; }
    bool needsAdminUid() const { return m_admin && m_adminUid.isEmpty(); }
    QString scopeText() const;

    // For the list model and tests.
    double now() const;
    QString shortOrigin() const { return m_deps.currentShortOrigin ? m_deps.currentShortOrigin() : m_shortOrigin; }
    std::optional<QJsonObject> detailLink() const { return m_detailLink; }
    std::optional<QJsonObject> stats() const { return m_stats; }
    std::optional<QJsonObject> created() const { return m_created; }
    QString formFieldsCreateKeepDays() const { return m_createKeepDays; }
    void setCreateForm(const QString& url, const QString& slug, const QString& keepDays, const QString& password);
    void setEditForm(const QString& url, const QString& password);
    void setExpiryField(const QString& days) { setExpiryDays(days); }
    void setAdminUidInput(const QString& uid) { m_adminUidInput = uid; Q_EMIT adminUidInputChanged(); }

Q_SIGNALS:
    void localeChanged();
    void signedInChanged();
    void adminModeChanged();
    void initialSlugChanged();
    void authRequiredChanged();
    void meChanged();
    void noticeChanged();
    void listStateChanged();
    void createChanged();
    void createFieldsChanged();
    void panelsChanged();
    void editFieldsChanged();
    void expiryFieldsChanged();
    void copiedKeyChanged();
    void detailChanged();
    void statsChanged();
    void adminUidInputChanged();
    void adminUidChanged();
    // After each successful write; and whenever a detail panel opens.
    void changed();
    void openStats(const QString& slug);

private:
    QString render(const ManageMessage& message) const;
    // The failure's message for its fallback; a sign-in failure also raises the sign-in prompt.
    ManageMessage fail(std::exception_ptr error, const QString& fallback);
    void setNotice(const QString& tone, ManageMessage message);
    void clearNotice();
    void clearAll();
    void closeDetail();
    void applyRecord(const QJsonObject& record);
    void setAuthRequired(bool required);
    std::shared_ptr<LinksApi> api() const;
    QCoro::Task<> refreshAll();
    std::optional<QJsonObject> listedRecord(const QString& slug) const;
    // A label of a statistics list in the interface language (countries by name, device classes,
    // "Direct" and "Unknown"); other labels as the service wrote them.
    QString statLabel(const QString& field, const QString& label) const;
    // Days one renewal grants: fixed for administrators, else what the plan reports or the last
    // renewal told; nothing while unknown.
    std::optional<int> renewalDays() const;
    // A failure of a form: to the field the service names (or the code belongs to), else the form.
    void placeFormError(std::exception_ptr error, const QString& fallback, QHash<QString, ManageMessage>& fields,
                        ManageMessage& form, const QStringList& formFields);

    LinksManagerDeps m_deps;
    QString m_shortOrigin;
    QString m_locale = QStringLiteral("zh");
    bool m_signedIn = false;
    bool m_admin = false;
    bool m_booted = false;
    QString m_initialSlug;
    bool m_initialHandled = false;
    bool m_authRequired = false;
    LinkListModel* m_links = nullptr;

    std::optional<QJsonObject> m_me;
    bool m_meLoading = false;
    quint64 m_meGeneration = 0;

    ManageMessage m_notice;
    QString m_noticeTone;

    std::optional<QString> m_cursor;
    bool m_listComplete = true;
    bool m_loadingList = false;
    bool m_loadingMore = false;
    ManageMessage m_listError;
    quint64 m_listGeneration = 0; // a from-start load or a change of scope supersedes older loads

    bool m_showCreate = false;
    QString m_createUrl, m_createSlug, m_createKeepDays, m_createPassword;
    bool m_creating = false;
    ManageMessage m_createError;
    QHash<QString, ManageMessage> m_createFieldErrors;
    std::optional<QJsonObject> m_created;

    QString m_confirmSlug, m_deletingSlug, m_qrSlug, m_renewingSlug, m_copiedKey;
    QTimer m_copiedTimer;
    QString m_editingSlug, m_editUrl, m_editPassword;
    bool m_editBusy = false;
    ManageMessage m_editError;
    QHash<QString, ManageMessage> m_editFieldErrors;
    bool m_removePasswordAsked = false;
    QString m_renewConfirmSlug;
    ManageMessage m_renewConfirm;
    std::optional<int> m_learnedRenewDays;
    bool m_listStale = false;
    QString m_expirySlug, m_expiryDays;
    bool m_expiryBusy = false;
    ManageMessage m_expiryError;

    QString m_detailSlug;
    std::optional<QJsonObject> m_detailLink;
    bool m_detailLoading = false;
    ManageMessage m_detailError;
    quint64 m_detailGeneration = 0; // every open or close of the details
    std::optional<QJsonObject> m_stats;
    QString m_statsPeriod = QStringLiteral("30d");
    bool m_statsLoading = false;
    ManageMessage m_statsError;
    quint64 m_statsGeneration = 0; // every statistics load, and every change of the details

    QString m_adminUidInput;
    QString m_adminUid;
};

} // namespace norv::manage
