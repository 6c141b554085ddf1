/*
 * Holds the whole state of the screen in private fields and shows it to a Qt UI through
 * properties, whose getters read those fields directly or build a text or list from them. Input
 * goes the other way, through setters and invokable actions, with the coroutines doing the work
 * that waits for the server. Messages are kept as ManageMessage and turned into text by render()
 * at each read, not when they are set. Waiting answers are told apart by counters: m_scope for the
 * screen as a whole and one generation number for each kind of load. Typed text and the text in
 * force are separate fields, so typing alone does not change what the results on screen belong to.
 */
#pragma once
// The memory manager's view-model: memories (statistics, type filter, semantic search, create, edit,
// version history, delete) and the knowledge base (documents, upload from a text or a picked file, chunk
// search, details, delete), for the account (user mode) or across users (administrator mode, optionally
// narrowed to one user id: viewing, history, details and deletion only). Every action runs as a guarded
// coroutine that catches everything and applies its answer only while it still belongs to what is on
// screen: the same tab, filter, search, user id and mode.
#include "manage/links_manager.h"
#include "manage/mem_api.h"
#include "manage/mem_list_model.h"
#include "manage/mem_state.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QVariantList>
#include <functional>
#include <memory>

namespace norv::manage {

// Chooses one existing text document (.txt, .md, .json, .csv) in a native dialog; nothing when the
// user cancels. The desktop implements it with a filtered single-file dialog, tests with a fake.
class MemFilePicker {
public:
    // Virtual so that an implementation can be destroyed through a pointer to this interface.
    virtual ~MemFilePicker() = default;
    // The dialog is awaited, not blocking, so the upload form can change or close while it is
    // open; code that resumes after it has to look at the current state again.
    virtual QCoro::Task<std::optional<QString>> pickTextDocument() = 0;
};

// What the view-model needs from its host. The client comes from a function instead of a stored
// pointer, so new settings take effect with the next operation, while the shared pointer keeps the
// client of a running one alive.
struct MemManagerDeps {
    // The client for the current settings; each operation keeps its own copy until it ends.
    std::function<std::shared_ptr<MemApi>()> api;
    // Calling an empty std::function throws std::bad_function_call, so a host without a sign-in
    // flow should still be checked for before the call.
    std::function<void()> signIn;
    std::shared_ptr<MemFilePicker> picker;
};

// One NOTIFY signal serves a whole group of properties: a change to any field of a group must emit
// that group's signal, or bindings keep the old value. Some getters also depend on fields from
// another group, such as showSignIn on m_signedIn, and those need the signal named in their own
// Q_PROPERTY line.
class MemManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString locale READ locale WRITE setLocale NOTIFY localeChanged)
    Q_PROPERTY(bool signedIn READ signedIn WRITE setSignedIn NOTIFY signedInChanged)
    Q_PROPERTY(bool adminMode READ adminMode WRITE setAdminMode NOTIFY adminModeChanged)
    Q_PROPERTY(QString tab READ tab WRITE setTab NOTIFY tabChanged)
    Q_PROPERTY(bool authRequired READ authRequired NOTIFY authRequiredChanged)
    Q_PROPERTY(bool showSignIn READ showSignIn NOTIFY authRequiredChanged)
    Q_PROPERTY(QString noticeText READ noticeText NOTIFY noticeChanged)
    Q_PROPERTY(QString noticeTone READ noticeTone NOTIFY noticeChanged)

    // Administrator filter.
    Q_PROPERTY(QString adminUidInput READ adminUidInput WRITE setAdminUidInput NOTIFY adminUidInputChanged)
    Q_PROPERTY(QString adminUid READ adminUid NOTIFY adminUidChanged)
    Q_PROPERTY(QString scopeText READ scopeText NOTIFY adminUidChanged)

    // Statistics.
    Q_PROPERTY(bool statsLoading READ statsLoading NOTIFY statsChanged)
    Q_PROPERTY(QVariantList statsFigures READ statsFigures NOTIFY statsChanged)
    Q_PROPERTY(QVariantList statsTypeRow READ statsTypeRow NOTIFY statsChanged)
    Q_PROPERTY(QVariantList statsTtlRow READ statsTtlRow NOTIFY statsChanged)

    // Memories.
    Q_PROPERTY(MemListModel* memories READ memories CONSTANT)
    Q_PROPERTY(QString memoryFilter READ memoryFilter WRITE setMemoryFilter NOTIFY memoryFilterChanged)
    Q_PROPERTY(QVariantList filterOptions READ filterOptions NOTIFY localeChanged)
    Q_PROPERTY(QString memoryQuery READ memoryQuery WRITE setMemoryQuery NOTIFY memoryQueryChanged)
    Q_PROPERTY(QString activeQuery READ activeQuery NOTIFY memoriesStateChanged)
    Q_PROPERTY(bool searchingMemories READ searchingMemories NOTIFY memoriesStateChanged)
    Q_PROPERTY(QString searchSummary READ searchSummary NOTIFY memoriesStateChanged)
    Q_PROPERTY(bool memoriesLoading READ memoriesLoading NOTIFY memoriesStateChanged)
    Q_PROPERTY(bool memoriesMore READ memoriesMore NOTIFY memoriesStateChanged)
    Q_PROPERTY(bool hasMoreMemories READ hasMoreMemories NOTIFY memoriesStateChanged)
    Q_PROPERTY(QString memoryError READ memoryError NOTIFY memoriesStateChanged)
    // The memories shown are what was loaded before a failed load.
    Q_PROPERTY(bool memoriesStale READ memoriesStale NOTIFY memoriesStateChanged)
    Q_PROPERTY(double memoryTotal READ memoryTotal NOTIFY memoriesStateChanged)
    Q_PROPERTY(QString confirmMemoryId READ confirmMemoryId NOTIFY panelsChanged)
    Q_PROPERTY(QString expandedMemoryId READ expandedMemoryId NOTIFY panelsChanged)

    // Memory form.
    Q_PROPERTY(bool formOpen READ formOpen NOTIFY formChanged)
    Q_PROPERTY(QString formMode READ formMode NOTIFY formChanged)
    Q_PROPERTY(QString formContent READ formContent WRITE setFormContent NOTIFY formFieldsChanged)
    Q_PROPERTY(QString formType READ formType WRITE setFormType NOTIFY formFieldsChanged)
    Q_PROPERTY(QString formImportance READ formImportance WRITE setFormImportance NOTIFY formFieldsChanged)
    Q_PROPERTY(QString formTtl READ formTtl WRITE setFormTtl NOTIFY formFieldsChanged)
    Q_PROPERTY(bool formBusy READ formBusy NOTIFY formChanged)
    Q_PROPERTY(QString formError READ formError NOTIFY formChanged)
    Q_PROPERTY(QVariantList typeOptions READ typeOptions NOTIFY localeChanged)
    Q_PROPERTY(QVariantList ttlOptions READ ttlOptions NOTIFY localeChanged)

    // Versions.
    Q_PROPERTY(QString versionsForId READ versionsForId NOTIFY versionsChanged)
    Q_PROPERTY(QVariantList versions READ versionList NOTIFY versionsChanged)
    Q_PROPERTY(bool versionsLoading READ versionsLoading NOTIFY versionsChanged)
    Q_PROPERTY(QString versionsError READ versionsError NOTIFY versionsChanged)
    Q_PROPERTY(QString versionsTitle READ versionsTitle NOTIFY versionsChanged)

    // Documents.
    Q_PROPERTY(MemListModel* documents READ documents CONSTANT)
    Q_PROPERTY(bool documentsLoading READ documentsLoading NOTIFY documentsStateChanged)
    Q_PROPERTY(bool documentsMore READ documentsMore NOTIFY documentsStateChanged)
    Q_PROPERTY(bool hasMoreDocuments READ hasMoreDocuments NOTIFY documentsStateChanged)
    Q_PROPERTY(QString documentError READ documentError NOTIFY documentsStateChanged)
    Q_PROPERTY(double documentTotal READ documentTotal NOTIFY documentsStateChanged)
    Q_PROPERTY(QString confirmDocId READ confirmDocId NOTIFY panelsChanged)
    Q_PROPERTY(QString docDetailId READ docDetailId NOTIFY docDetailChanged)
    Q_PROPERTY(bool docDetailLoading READ docDetailLoading NOTIFY docDetailChanged)
    Q_PROPERTY(QString docDetailError READ docDetailError NOTIFY docDetailChanged)
    Q_PROPERTY(QVariantList docDetailRows READ docDetailRows NOTIFY docDetailChanged)
    Q_PROPERTY(QVariantList docDetailChunks READ docDetailChunks NOTIFY docDetailChanged)
    Q_PROPERTY(bool docDetailLoaded READ docDetailLoaded NOTIFY docDetailChanged)

    // Upload.
    Q_PROPERTY(bool uploadOpen READ uploadOpen NOTIFY uploadChanged)
    Q_PROPERTY(QString uploadFilename READ uploadFilename WRITE setUploadFilename NOTIFY uploadFieldsChanged)
    Q_PROPERTY(QString uploadContent READ uploadContent WRITE setUploadContent NOTIFY uploadFieldsChanged)
    Q_PROPERTY(bool uploadBusy READ uploadBusy NOTIFY uploadChanged)
    Q_PROPERTY(QString uploadError READ uploadError NOTIFY uploadChanged)
    Q_PROPERTY(QString uploadInfo READ uploadInfo NOTIFY uploadChanged)

    // Document search.
    Q_PROPERTY(QString docQuery READ docQuery WRITE setDocQuery NOTIFY docQueryChanged)
    Q_PROPERTY(QString activeDocQuery READ activeDocQuery NOTIFY docSearchChanged)
    Q_PROPERTY(QVariantList docHits READ docHitList NOTIFY docSearchChanged)
    Q_PROPERTY(bool docSearchLoading READ docSearchLoading NOTIFY docSearchChanged)
    Q_PROPERTY(QString docSearchError READ docSearchError NOTIFY docSearchChanged)
    Q_PROPERTY(QString docSearchSummary READ docSearchSummary NOTIFY docSearchChanged)

public:
    // Takes the dependencies by value, so the object owns its own copy of the functions and a
    // share of the picker. With a parent, the usual QObject ownership applies and the parent
    // deletes it.
    explicit MemManager(MemManagerDeps deps, QObject* parent = nullptr);
    ~MemManager() override;

    // Hides QObject::tr, so an unqualified tr() in this class takes a catalogue key and named
    // parameters, not a Qt source text. A UI binding that passes the locale property as the last
    // argument is evaluated again on localeChanged; a binding that passes just the key has no such
    // dependency.
    Q_INVOKABLE QString tr(const QString& key, const QVariantMap& params = {}, const QString& locale = QString()) const;

    // This action and those below return nothing to the caller. Their outcome has to be read from
    // the properties once the matching signal arrives.
    Q_INVOKABLE void boot();
    Q_INVOKABLE void signIn();
    Q_INVOKABLE void applyAdminUid();
    Q_INVOKABLE void clearAdminUid();
    Q_INVOKABLE void submitSearch();
    Q_INVOKABLE void clearSearch();
    Q_INVOKABLE void loadMoreMemories();
    Q_INVOKABLE void retryMemories();
    Q_INVOKABLE void openNewMemory();
    Q_INVOKABLE void openEditMemory(const QString& id);
    Q_INVOKABLE void closeForm();
    Q_INVOKABLE void submitForm();
    Q_INVOKABLE void toggleExpanded(const QString& id);
    Q_INVOKABLE void toggleVersions(const QString& id);
    // Asking and deleting are two steps: the id asked about is kept in m_confirmMemoryId for
    // memories and m_confirmDocId for documents, and both are announced by panelsChanged.
    Q_INVOKABLE void askDeleteMemory(const QString& id);
    Q_INVOKABLE void askDeleteDocument(const QString& id);
    Q_INVOKABLE void cancelDelete();
    // Has no id parameter, so the target is the id being asked about; the coroutine behind it
    // receives that id as its own argument.
    Q_INVOKABLE void confirmDeleteMemory();
    Q_INVOKABLE void confirmDeleteDocument();
    Q_INVOKABLE void loadMoreDocuments();
    Q_INVOKABLE void retryDocuments();
    Q_INVOKABLE void toggleDocDetail(const QString& id);
    Q_INVOKABLE void openUpload();
    Q_INVOKABLE void closeUpload();
    Q_INVOKABLE void chooseFile();
    Q_INVOKABLE void submitUpload();
    Q_INVOKABLE void submitDocSearch();
    Q_INVOKABLE void clearDocSearch();

    // The coroutines behind the actions, public for tests that await them.
    QCoro::Task<> loadStats();
    // The place to continue from is kept in m_memoryCursor and m_memoryOffset, so the caller says
    // just whether to start over or go on.
    QCoro::Task<> loadMemories(bool reset);
    QCoro::Task<> loadDocuments(bool reset);
    QCoro::Task<> doSubmitForm();
    // The id is taken by value here and in the coroutines below, because a reference parameter
    // could dangle once the coroutine has suspended and its caller has returned.
    QCoro::Task<> doDeleteMemory(QString id);
    QCoro::Task<> doDeleteDocument(QString id);
    QCoro::Task<> doToggleVersions(QString id);
    QCoro::Task<> doToggleDocDetail(QString id);
    QCoro::Task<> doUpload();
    QCoro::Task<> doDocSearch();
    QCoro::Task<> doChooseFile();
    // Reads a picked file into the upload form (bounded; see MAX_DOCUMENT_FILE_BYTES).
    void loadPickedFile(const QString& path);

    QString locale() const { return m_locale; }
    void setLocale(const QString& locale);
    bool signedIn() const { return m_signedIn; }
    void setSignedIn(bool signedIn);
    bool adminMode() const { return m_admin; }
    void setAdminMode(bool admin);
    QString tab() const { return m_tab; }
    void setTab(const QString& tab);
    bool authRequired() const { return m_authRequired; }
    // Covers two cases: nobody is signed in, or somebody is but m_authRequired is set. Its
    // property is announced by authRequiredChanged, so a change of m_signedIn must emit that
    // signal as well as signedInChanged.
    bool showSignIn() const { return !m_signedIn || m_authRequired; }
    // Rendered on each read, like the error texts below. Bindings read it again at noticeChanged,
    // not at localeChanged, so a new locale shows up in a text already on screen once its own
    // signal is emitted too.
    QString noticeText() const { return render(m_notice); }
    QString noticeTone() const { return m_noticeTone; }

    QString adminUidInput() const { return m_adminUidInput; }
    void setAdminUidInput(const QString& value);
    QString adminUid() const { return m_adminUid; }
    QString scopeText() const;

    bool statsLoading() const { return m_statsLoading; }
    QVariantList statsFigures() const;
    QVariantList statsTypeRow() const;
    QVariantList statsTtlRow() const;
    // An empty optional means that no statistics are held, which differs from an object whose
    // counts are all zero.
    std::optional<QJsonObject> stats() const { return m_stats; }

    MemListModel* memories() { return m_memories; }
    QString memoryFilter() const { return m_memoryFilter; }
    void setMemoryFilter(const QString& filter);
    QVariantList filterOptions() const;
    QString memoryQuery() const { return m_memoryQuery; }
    void setMemoryQuery(const QString& query);
    QString activeQuery() const { return m_activeQuery; }
    // Goes by the query in force, not by the text in the box, so typing does not switch the list
    // to search mode. Administrator mode gives false even if a query is still held.
    bool searchingMemories() const { return !m_admin && !m_activeQuery.isEmpty(); }
    QString searchSummary() const;
    bool memoriesLoading() const { return m_memoriesLoading; }
    bool memoriesMore() const { return m_memoriesMore; }
    bool hasMoreMemories() const;
    QString memoryError() const { return render(m_memoryError); }
    bool memoriesStale() const { return m_memoriesStale; }
    // A double, like the numbers in the JSON answers; whole counts stay exact up to 2^53.
    double memoryTotal() const { return m_memoryTotal; }
    QString confirmMemoryId() const { return m_confirmMemoryId; }
    QString expandedMemoryId() const { return m_expandedMemoryId; }

    bool formOpen() const { return m_formOpen; }
    QString formMode() const { return m_formMode; }
    QString formContent() const { return m_formContent; }
    void setFormContent(const QString& v);
    QString formType() const { return m_formType; }
    void setFormType(const QString& v);
    QString formImportance() const { return m_formImportance; }
    void setFormImportance(const QString& v);
    QString formTtl() const { return m_formTtl; }
    void setFormTtl(const QString& v);
    bool formBusy() const { return m_formBusy; }
    QString formError() const { return render(m_formError); }
    QVariantList typeOptions() const;
    QVariantList ttlOptions() const;

    QString versionsForId() const { return m_versionsForId; }
    QVariantList versionList() const;
    // Refers to the live list, so a caller that suspends or triggers a reload needs its own copy.
    const QList<MemoryVersionView>& versionViews() const { return m_versions; }
    bool versionsLoading() const { return m_versionsLoading; }
    QString versionsError() const { return render(m_versionsError); }
    QString versionsTitle() const;

    MemListModel* documents() { return m_documents; }
    bool documentsLoading() const { return m_documentsLoading; }
    bool documentsMore() const { return m_documentsMore; }
    // True when nothing is loading and the end has not been reached. While a first or a further
    // page is loading it is false, which keeps a second request for the same page from being
    // offered.
    bool hasMoreDocuments() const { return !m_documentsLoading && !m_documentsMore && !m_documentsComplete; }
    QString documentError() const { return render(m_documentError); }
    double documentTotal() const { return m_documentTotal; }
    QString confirmDocId() const { return m_confirmDocId; }
    QString docDetailId() const { return m_docDetailId; }
    bool docDetailLoading() const { return m_docDetailLoading; }
    QString docDetailError() const { return render(m_docDetailError); }
    QVariantList docDetailRows() const;
    QVariantList docDetailChunks() const;
    // Depends on the data, not on the loading flag: a detail that failed to load has an id and an
    // error but still reports false here.
    bool docDetailLoaded() const { return m_docDetail.has_value(); }

    bool uploadOpen() const { return m_uploadOpen; }
    QString uploadFilename() const { return m_uploadFilename; }
    void setUploadFilename(const QString& v);
    QString uploadContent() const { return m_uploadContent; }
    void setUploadContent(const QString& v);
    bool uploadBusy() const { return m_uploadBusy; }
    QString uploadError() const { return render(m_uploadError); }
    QString uploadInfo() const { return render(m_uploadInfo); }

    QString docQuery() const { return m_docQuery; }
    void setDocQuery(const QString& v);
    QString activeDocQuery() const { return m_activeDocQuery; }
    QVariantList docHitList() const;
    // Refers to the live list as versionViews() does, with the raw JSON records; docHitList() is
    // the form for the UI.
    const QList<QJsonObject>& docHits() const { return m_docHits; }
    bool docSearchLoading() const { return m_docSearchLoading; }
    QString docSearchError() const { return render(m_docSearchError); }
    QString docSearchSummary() const;

    // Row texts, for the list models and tests.
    QVariantMap memoryRow(const QJsonObject& memory) const;
    QVariantMap documentRow(const QJsonObject& document) const;

Q_SIGNALS:
    // The signals carry no values, so a receiver reads the properties again. Fields that belong
    // together should therefore all be set before their signal is emitted.
    void localeChanged();
    void signedInChanged();
    void adminModeChanged();
    void tabChanged();
    void authRequiredChanged();
    void noticeChanged();
    void adminUidInputChanged();
    void adminUidChanged();
    void statsChanged();
    void memoryFilterChanged();
    void memoryQueryChanged();
    void memoriesStateChanged();
    // Shared by both tabs: it covers the delete confirmations for memories and documents and the
    // expanded memory, while an open document detail has its own signal.
    void panelsChanged();
    void formChanged();
    void formFieldsChanged();
    void versionsChanged();
    void documentsStateChanged();
    void docDetailChanged();
    void uploadChanged();
    void uploadFieldsChanged();
    void docQueryChanged();
    void docSearchChanged();
    // After each successful write (memory created, updated or deleted; document uploaded or deleted).
    void changed();

private:
    // Const and without side effects on the message, so the same stored message can be rendered
    // again after the locale changes.
    QString render(const ManageMessage& message) const;
    // Takes an exception_ptr so that a coroutine can store what it caught and handle it after the
    // catch block, since co_await is not allowed inside a handler. It is not const, and the
    // message it returns is for the caller to place in the error field of its own area.
    ManageMessage fail(std::exception_ptr error, const QString& fallback);
    void setAuthRequired(bool required);
    void setNotice(const QString& tone, ManageMessage message);
    void clearNotice();
    void clearMemories();
    void clearDocuments();
    void closeVersions();
    void closeDocDetail();
    void scopeChanged();
    void reloadActiveTab();
    // Callers should hold the returned pointer in a local for the whole operation: a second call
    // may give a different client if the settings have changed.
    std::shared_ptr<MemApi> api() const;
    // Nothing stands for no narrowing to a user id, so callers do not have to give an empty string
    // a special meaning.
    std::optional<QString> uidFilter() const;

    MemManagerDeps m_deps;
    QString m_locale = QStringLiteral("zh");
    bool m_signedIn = false;
    bool m_admin = false;
    QString m_tab = QStringLiteral("memories");
    // Kept apart from m_signedIn, because a session can exist locally and still be refused by the
    // server.
    bool m_authRequired = false;
    ManageMessage m_notice;
    QString m_noticeTone;
    // The first is the text in the box, the second the id in force. They have separate signals,
    // and scopeText is announced with the second.
    QString m_adminUidInput, m_adminUid;
    quint64 m_scope = 0; // every change of mode, user id or sign-in; older answers no longer apply

    std::optional<QJsonObject> m_stats;
    bool m_statsLoading = false;
    // A coroutine can note this number when it starts and compare it after each co_await; a
    // difference means a newer load has begun and the answer must be dropped. It complements
    // m_scope, which covers changes that concern all loads at once.
    quint64 m_statsGeneration = 0;

    // Exposed as a CONSTANT property, so the pointer has to be set before the UI first reads it
    // and must not be replaced later. New rows go into the same model.
    MemListModel* m_memories = nullptr;
    // Must be one of memoryFilters(). The value "all" is not a memory type and isMemoryType()
    // rejects it, so it means leaving the type out of a request.
    QString m_memoryFilter = QStringLiteral("all");
    QString m_memoryQuery, m_activeQuery;
    // Two flags, so the UI can tell a fresh load, which concerns the whole list, from a further
    // page added below it.
    bool m_memoriesLoading = false, m_memoriesMore = false;
    ManageMessage m_memoryError;
    bool m_memoriesStale = false;
    // Empty when there is no cursor to go on from, which is also the state before the first load.
    std::optional<QString> m_memoryCursor;
    // Starts as true, so that before any answer has come no further page counts as available.
    bool m_memoryComplete = true;
    int m_memoryOffset = 0;
    double m_memoryTotal = 0;
    quint64 m_memoryGeneration = 0;
    // One string each, so at most one memory can be asking for confirmation and one can be
    // expanded at a time; empty means none.
    QString m_confirmMemoryId, m_expandedMemoryId;

    bool m_formOpen = false;
    QString m_formMode = QStringLiteral("create");
    // The starting type and lifetime are entries of memoryTypes() and ttlLevels(), and any new
    // default has to be as well. Importance is held as text because it is what the user types; it
    // needs parsing and a range check before it is sent. The default "0.5" corresponds to 50 on
    // the percent scale of importancePercent().
    QString m_formId, m_formContent, m_formType = QStringLiteral("semantic"), m_formImportance = QStringLiteral("0.5"),
                      m_formTtl = QStringLiteral("working");
    bool m_formBusy = false;
    ManageMessage m_formError;

    // Names the memory that the four fields below belong to. They must change together with it, or
    // one memory's history would appear under another.
    QString m_versionsForId;
    QList<MemoryVersionView> m_versions;
    bool m_versionsLoading = false;
    ManageMessage m_versionsError;
    quint64 m_versionsGeneration = 0;

    MemListModel* m_documents = nullptr;
    bool m_documentsLoading = false, m_documentsMore = false;
    ManageMessage m_documentError;
    // Documents have an offset but no cursor, unlike memories, so what is loaded next depends on
    // this number alone.
    int m_documentOffset = 0;
    double m_documentTotal = 0;
    // True at the start, which makes hasMoreDocuments() false until a load has shown that there is
    // more.
    bool m_documentsComplete = true;
    quint64 m_documentGeneration = 0;
    QString m_confirmDocId, m_docDetailId;
    // Holds a value just when a detail is available; docDetailLoaded() is derived from it, so
    // closing the detail has to reset it along with m_docDetailId.
    std::optional<MemDocumentDetail> m_docDetail;
    bool m_docDetailLoading = false;
    ManageMessage m_docDetailError;
    quint64 m_docDetailGeneration = 0;

    bool m_uploadOpen = false;
    QString m_uploadFilename, m_uploadContent;
    bool m_uploadBusy = false;
    // Two messages, so a remark about a picked file can stand beside an error without either
    // replacing the other.
    ManageMessage m_uploadError, m_uploadInfo;

    // The first follows the text box, the second is the query that m_docHits belongs to.
    QString m_docQuery, m_activeDocQuery;
    QList<QJsonObject> m_docHits;
    bool m_docSearchLoading = false;
    ManageMessage m_docSearchError;
    quint64 m_docSearchGeneration = 0;
};

} // namespace norv::manage
