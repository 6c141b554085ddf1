#pragma once
// The memory client. A user's own calls go straight to the memory service (memApiBase); an
// administrator's calls go to the share service's /admin/mem/… routes (apiBase), which act towards the
// memory service on the administrator's behalf. Two transports, one per base, never mixed: the desktop
// never holds the memory service's administration key. Replies are read tolerantly; only a reply of the
// wrong shape fails (code "internal").
#include "manage/manage_http.h"

#include <QJsonObject>
#include <QList>

namespace norv::manage {

struct MemoryListPage {
    QList<QJsonObject> results;
    double count = 0;
    int rows = 0; // entries the service sent, whatever their shape: what an offset advances by
};

struct MemorySearchPage {
    QList<QJsonObject> results;
    double count = 0;
    QString query;
};

struct MemoryVersionPage {
    QString memoryId;
    QList<QJsonObject> versions;
    double count = 0;
};

struct DocumentListPage {
    QList<QJsonObject> documents; // only entries with a usable id
    double count = 0;
    int rows = 0;
    std::optional<QString> cursor;
    std::optional<bool> listComplete; // administrator pages only
};

struct DocSearchPage {
    QList<QJsonObject> results;
    QString query;
    double count = 0;
};

struct MemDocumentDetail {
    QJsonObject document; // every field of the reply
    QList<QJsonObject> chunks;
};

struct AdminMemoryListPage {
    QList<QJsonObject> results;
    double count = 0;
    std::optional<QString> cursor;
    bool listComplete = true;
};

struct ListMemoriesOptions {
    std::optional<QString> memoryType;
    std::optional<int> limit;
    std::optional<int> offset;
};

struct SearchOptions {
    std::optional<QString> memoryType; // memories only
    std::optional<int> limit;
    std::optional<double> threshold;
};

struct MemoryInput {
    QString content;
    std::optional<QString> memoryType; // sent on create only
    double importance = 0.5;
    QString ttlLevel;
};

struct AdminListMemoriesOptions {
    std::optional<QString> uid;
    std::optional<QString> memoryType;
    std::optional<int> limit;
    std::optional<QString> cursor;
};

struct AdminListDocumentsOptions {
    std::optional<QString> uid;
    std::optional<int> limit;
    std::optional<int> offset;
};

// Reading replies, exposed for their tests. `what` names the call ("GET /memories").
QJsonObject memReplyObject(const std::optional<QJsonValue>& reply, const QString& what);
QJsonObject normalizeMemoryStats(const QJsonObject& reply);
AdminMemoryListPage toAdminMemoryListPage(const QJsonObject& reply);
DocumentListPage toDocumentListPage(const QJsonObject& reply);
// An id as one percent-encoded path segment; "", "." and ".." are refused (invalid_request).
QString encodeIdSegment(const QString& id);

class MemApi {
public:
    // options.apiBase: the memory API base; options.adminBase: the share service API base (when absent,
    // apiBase serves both).
    explicit MemApi(const ManageClientOptions& options);

    ManageHttpClient& userTransport() { return m_user; }
    ManageHttpClient& adminTransport() { return m_admin; }

    QCoro::Task<MemoryListPage> listMemories(ListMemoriesOptions options = {});
    QCoro::Task<MemorySearchPage> searchMemories(QString query, SearchOptions options = {});
    QCoro::Task<QJsonObject> createMemory(MemoryInput input);
    QCoro::Task<QJsonObject> getMemory(QString id);
    QCoro::Task<QJsonObject> updateMemory(QString id, MemoryInput input);
    QCoro::Task<> deleteMemory(QString id);
    QCoro::Task<MemoryVersionPage> listMemoryVersions(QString id);
    QCoro::Task<QJsonObject> memoryStats();
    QCoro::Task<DocumentListPage> listDocuments(std::optional<int> limit = std::nullopt,
                                                std::optional<int> offset = std::nullopt);
    QCoro::Task<QJsonObject> uploadDocument(QJsonObject payload);
    QCoro::Task<DocSearchPage> searchDocuments(QString query, SearchOptions options = {});
    QCoro::Task<MemDocumentDetail> getDocument(QString id);
    QCoro::Task<> deleteDocument(QString id);

    QCoro::Task<AdminMemoryListPage> adminListMemories(AdminListMemoriesOptions options = {});
    QCoro::Task<QJsonObject> adminMemoryStats(std::optional<QString> uid = std::nullopt);
    QCoro::Task<QJsonObject> adminGetMemory(QString id);
    QCoro::Task<MemoryVersionPage> adminListMemoryVersions(QString id);
    QCoro::Task<> adminDeleteMemory(QString id);
    QCoro::Task<DocumentListPage> adminListDocuments(AdminListDocumentsOptions options = {});
    QCoro::Task<MemDocumentDetail> adminGetDocument(QString id);
    QCoro::Task<> adminDeleteDocument(QString id);

private:
    QCoro::Task<QJsonObject> object(ManageHttpClient* http, ManageRequest request, QString what);
    QCoro::Task<MemoryVersionPage> versions(ManageHttpClient* http, QString path, QString what);
    QCoro::Task<MemDocumentDetail> detail(ManageHttpClient* http, QString path, QString what);

    ManageHttpClient m_user;
    ManageHttpClient m_admin;
};

} // namespace norv::manage
