/*
 * Turns calls on memories and documents into HTTP requests and reads the JSON answers into page
 * structs. A reading call builds a path and query and sends them through object(), directly or by
 * way of versions() or detail(); object() awaits the transport and insists on a JSON object, and
 * the readers at the top then pick out the fields. Those readers do not throw on a bad field: they
 * fall back to an empty list, a counted size or nothing. The two transports are members, so a
 * MemApi has to outlive the tasks it started. Deletions go to the transport directly because their
 * answer is not read.
 */
#include "manage/mem_api.h"

#include "manage/mem_state.h"

#include <QJsonArray>
#include <cmath>

namespace norv::manage {

namespace {

const QString kGet = QStringLiteral("GET");
const QString kDelete = QStringLiteral("DELETE");

// An absent option becomes an invalid QVariant, not an empty string or 0, so that "no limit" and
// "limit 0" remain distinct in the query handed to the transport.
QVariant optionalText(const std::optional<QString>& value) { return value ? QVariant(*value) : QVariant(); }
QVariant optionalInt(const std::optional<int>& value) { return value ? QVariant(*value) : QVariant(); }
QVariant optionalNumber(const std::optional<double>& value) { return value ? QVariant(*value) : QVariant(); }

// Objects of a list field; anything else in it is left out. `rows` counts every entry.
QList<QJsonObject> objectsOf(const QJsonObject& reply, const char* field, int* rows = nullptr) {
    // A missing key gives an undefined value, which is not an array, so an absent field and one of
    // the wrong type both read as an empty list with rows 0.
    const QJsonValue value = reply.value(QLatin1String(field));
    QList<QJsonObject> out;
    if (!value.isArray()) {
        if (rows) *rows = 0;
        return out;
    }
    const QJsonArray list = value.toArray();
    // Taken before the filter below: for a list of two objects and a number, rows is 3 while two
    // objects are returned. Paging by offset needs the 3.
    if (rows) *rows = static_cast<int>(list.size());
    for (const QJsonValue& entry : list)
        if (entry.isObject()) out.append(entry.toObject());
    return out;
}

// The total the service reports, else the number of entries read. With 50 listed, a count of 120
// gives 120, but the string "120" is not a number and gives 50.
double countOf(const QJsonObject& reply, qsizetype listed) {
    const QJsonValue count = reply.value(QLatin1String("count"));
    if (count.isDouble() && std::isfinite(count.toDouble())) return count.toDouble();
    return static_cast<double>(listed);
}

// The fallback stands in for a missing or non-string field only; an empty string in the reply is
// kept as it is.
QString textOr(const QJsonObject& reply, const char* field, const QString& fallback) {
    const QJsonValue value = reply.value(QLatin1String(field));
    return value.isString() ? value.toString() : fallback;
}

// An empty cursor reads as none, because a present cursor is taken to mean that another page can
// be asked for.
std::optional<QString> cursorOf(const QJsonObject& reply) {
    const QJsonValue cursor = reply.value(QLatin1String("cursor"));
    if (cursor.isString() && !cursor.toString().isEmpty()) return cursor.toString();
    return std::nullopt;
}

// Keeps the order. Entries dropped here still count in the page's rows and in its fallback count,
// as both are taken from the list before this filter.
QList<QJsonObject> usableDocuments(const QList<QJsonObject>& documents) {
    QList<QJsonObject> out;
    for (const QJsonObject& document : documents)
        if (isUsableId(document.value(QLatin1String("id")))) out.append(document);
    return out;
}

// The whole reply becomes the document, so the chunks are in it twice: raw under "chunks" in
// document, and reduced to the objects among them in chunks.
MemDocumentDetail toDetail(const QJsonObject& reply) {
    MemDocumentDetail detail;
    detail.document = reply;
    detail.chunks = objectsOf(reply, "chunks");
    return detail;
}

} // namespace

// An answer without any JSON value and a value of another kind, such as an array, fail alike.
// Callers can therefore read fields from the result without testing its type again.
QJsonObject memReplyObject(const std::optional<QJsonValue>& reply, const QString& what) {
    if (!reply || !reply->isObject())
        throw core::NorvShareError(QStringLiteral("internal"),
                                   QStringLiteral("the answer to %1 is not an object").arg(what));
    return reply->toObject();
}

// Builds a new object from the known fields, so other fields of the reply are dropped. total,
// by_type and by_ttl are present in every result; active, archived and avg_importance appear only
// when the reply has a finite number for them, which lets a reader tell "not reported" from 0.
QJsonObject normalizeMemoryStats(const QJsonObject& reply) {
    QJsonObject stats;
    const QJsonValue total = reply.value(QLatin1String("total"));
    stats.insert(QStringLiteral("total"), total.isDouble() && std::isfinite(total.toDouble()) ? total.toDouble() : 0);
    for (const char* field : {"active", "archived", "avg_importance"}) {
        const QJsonValue value = reply.value(QLatin1String(field));
        if (value.isDouble() && std::isfinite(value.toDouble())) stats.insert(QLatin1String(field), value);
    }
    for (const char* field : {"by_type", "by_ttl"}) {
        const QJsonValue value = reply.value(QLatin1String(field));
        stats.insert(QLatin1String(field), value.isObject() ? value.toObject() : QJsonObject());
    }
    return stats;
}

AdminMemoryListPage toAdminMemoryListPage(const QJsonObject& reply) {
    AdminMemoryListPage page;
    page.results = objectsOf(reply, "results");
    page.count = countOf(reply, page.results.size());
    page.cursor = cursorOf(reply);
    const QJsonValue complete = reply.value(QLatin1String("list_complete"));
    // Without a boolean flag the cursor decides: one present means more to come, none means the
    // end. A flag that contradicts the cursor is passed on as sent, for the caller to weigh.
    page.listComplete = complete.isBool() ? complete.toBool() : !page.cursor.has_value();
    return page;
}

// Three numbers can differ here. If 20 entries arrive, one of them not an object and two without a
// usable id, rows is 20, the fallback count is 19 and documents holds 17.
DocumentListPage toDocumentListPage(const QJsonObject& reply) {
    DocumentListPage page;
    const QList<QJsonObject> all = objectsOf(reply, "documents", &page.rows);
    page.documents = usableDocuments(all);
    page.count = countOf(reply, all.size());
    page.cursor = cursorOf(reply);
    const QJsonValue complete = reply.value(QLatin1String("list_complete"));
    // Stays empty when the reply has no boolean flag, so that the caller knows to compare counts
    // instead.
    if (complete.isBool()) page.listComplete = complete.toBool();
    return page;
}

QString encodeIdSegment(const QString& id) {
    // The dot is an unreserved character and survives percent-encoding, so "." and ".." would be
    // resolved as path steps: the request would go to a parent path and not to a record. An empty
    // id would leave a path that names no record at all.
    if (id.isEmpty() || id == QLatin1String(".") || id == QLatin1String(".."))
        throw core::NorvShareError(QStringLiteral("invalid_request"), QStringLiteral("not a valid record id"),
                                   0, false);
    // encodeURIComponent: RFC 3986 unreserved characters plus !*'() stay.
    return QString::fromLatin1(id.toUtf8().toPercentEncoding(QByteArrayLiteral("!*'()")));
}

// Without an adminBase both clients point at apiBase, yet they remain two separate objects, each
// reached through its own accessor.
MemApi::MemApi(const ManageClientOptions& options)
    : m_user(options, options.apiBase), m_admin(options, options.adminBase.value_or(options.apiBase)) {}

// The parameters are taken by value because a coroutine keeps them in its own frame, where they
// outlast the suspension; a reference to a caller's temporary would dangle after it. http is a
// plain pointer to one of this object's members.
QCoro::Task<QJsonObject> MemApi::object(ManageHttpClient* http, ManageRequest request, QString what) {
    auto replyTask = http->request(std::move(request));
    const std::optional<QJsonValue> reply = co_await replyTask;
    const QJsonObject out = memReplyObject(reply, what);
    co_return out;
}

QCoro::Task<MemoryListPage> MemApi::listMemories(ListMemoriesOptions options) {
    auto replyTask = object(&m_user,
                            {kGet,
                             QStringLiteral("/memories"),
                             {{QStringLiteral("type"), optionalText(options.memoryType)},
                              {QStringLiteral("limit"), optionalInt(options.limit)},
                              {QStringLiteral("offset"), optionalInt(options.offset)}},
                             std::nullopt},
                            QStringLiteral("GET /memories"));
    const QJsonObject reply = co_await replyTask;
    MemoryListPage page;
    // results leaves out entries that are not objects, so it can be shorter than rows; the next
    // offset has to be worked out from rows.
    page.results = objectsOf(reply, "results", &page.rows);
    page.count = countOf(reply, page.results.size());
    co_return page;
}

QCoro::Task<MemorySearchPage> MemApi::searchMemories(QString query, SearchOptions options) {
    auto replyTask = object(&m_user,
                            {kGet,
                             QStringLiteral("/memories/search"),
                             {{QStringLiteral("q"), query},
                              {QStringLiteral("type"), optionalText(options.memoryType)},
                              {QStringLiteral("limit"), optionalInt(options.limit)},
                              {QStringLiteral("threshold"), optionalNumber(options.threshold)}},
                             std::nullopt},
                            QStringLiteral("GET /memories/search"));
    const QJsonObject reply = co_await replyTask;
    // There is no offset in the request and no row count in the page: a search is one page of at
    // most the given limit.
    MemorySearchPage page;
    page.results = objectsOf(reply, "results");
    page.count = countOf(reply, page.results.size());
    // The reply's own wording of the query is preferred, and the text sent stands in for it. query
    // was copied into the request, not moved, so it is still whole here.
    page.query = textOr(reply, "query", query);
    co_return page;
}

// A missing type leaves memory_type out of the body altogether; it is not sent as null. The other
// three fields go out with whatever the input holds, defaults included.
QCoro::Task<QJsonObject> MemApi::createMemory(MemoryInput input) {
    QJsonObject body{{QStringLiteral("content"), input.content},
                     {QStringLiteral("importance"), input.importance},
                     {QStringLiteral("ttl_level"), input.ttlLevel}};
    if (input.memoryType) body.insert(QStringLiteral("memory_type"), *input.memoryType);
    auto createTask = object(&m_user, {QStringLiteral("POST"), QStringLiteral("/memories"), {}, QJsonValue(body)},
                             QStringLiteral("POST /memories"));
    const QJsonObject memory = co_await createTask;
    co_return memory;
}

// The id is encoded inside the coroutine, so a refused id surfaces where the task is awaited, not
// at the call, and no request is sent. The label says ":id" in place of the real id, so a failure
// text names the call and not the record.
QCoro::Task<QJsonObject> MemApi::getMemory(QString id) {
    const QString path = QStringLiteral("/memories/") + encodeIdSegment(id);
    auto getTask = object(&m_user, {kGet, path, {}, std::nullopt}, QStringLiteral("GET /memories/:id"));
    const QJsonObject memory = co_await getTask;
    co_return memory;
}

QCoro::Task<QJsonObject> MemApi::updateMemory(QString id, MemoryInput input) {
    const QString path = QStringLiteral("/memories/") + encodeIdSegment(id);
    // The type of a memory is chosen when it is made; an edit changes its text, weight and retention.
    const QJsonObject body{{QStringLiteral("content"), input.content},
                           {QStringLiteral("importance"), input.importance},
                           {QStringLiteral("ttl_level"), input.ttlLevel}};
    auto updateTask = object(&m_user, {QStringLiteral("PATCH"), path, {}, QJsonValue(body)},
                             QStringLiteral("PATCH /memories/:id"));
    const QJsonObject memory = co_await updateTask;
    co_return memory;
}

// object() would reject an answer without a JSON object, so the transport is awaited directly and
// its result dropped. An exception from it passes on to whoever awaits this task.
QCoro::Task<> MemApi::deleteMemory(QString id) {
    const QString path = QStringLiteral("/memories/") + encodeIdSegment(id);
    auto deleteTask = m_user.request({kDelete, path, {}, std::nullopt});
    co_await deleteTask;
}

// Shared by the user's and the administrator's history, which differ in transport, path and label.
// Nothing is encoded here: the path has to arrive with its id already encoded. memoryId is empty
// when the reply does not name it.
QCoro::Task<MemoryVersionPage> MemApi::versions(ManageHttpClient* http, QString path, QString what) {
    auto replyTask = object(http, {kGet, path, {}, std::nullopt}, what);
    const QJsonObject reply = co_await replyTask;
    MemoryVersionPage page;
    page.memoryId = textOr(reply, "memory_id", QString());
    page.versions = objectsOf(reply, "versions");
    page.count = countOf(reply, page.versions.size());
    co_return page;
}

QCoro::Task<MemoryVersionPage> MemApi::listMemoryVersions(QString id) {
    // The suffix is added after the id has been encoded, so an id such as "a/b" becomes "a%2Fb"
    // and cannot add a path step of its own.
    const QString path = QStringLiteral("/memories/") + encodeIdSegment(id) + QStringLiteral("/versions");
    auto versionsTask = versions(&m_user, path, QStringLiteral("GET /memories/:id/versions"));
    const MemoryVersionPage page = co_await versionsTask;
    co_return page;
}

// Both kinds of figures pass through normalizeMemoryStats(), so a caller can treat the user's and
// the administrator's alike.
QCoro::Task<QJsonObject> MemApi::memoryStats() {
    auto statsTask =
        object(&m_user, {kGet, QStringLiteral("/memories/stats"), {}, std::nullopt}, QStringLiteral("GET /memories/stats"));
    const QJsonObject reply = co_await statsTask;
    const QJsonObject stats = normalizeMemoryStats(reply);
    co_return stats;
}

// Reads the reply with the same function as the administrator's listing and then drops the two
// fields that only that one uses, which leaves the end of the list to be judged by count and rows.
QCoro::Task<DocumentListPage> MemApi::listDocuments(std::optional<int> limit, std::optional<int> offset) {
    auto replyTask = object(&m_user,
                            {kGet,
                             QStringLiteral("/documents"),
                             {{QStringLiteral("limit"), optionalInt(limit)}, {QStringLiteral("offset"), optionalInt(offset)}},
                             std::nullopt},
                            QStringLiteral("GET /documents"));
    const QJsonObject reply = co_await replyTask;
    DocumentListPage page = toDocumentListPage(reply);
    // The user's listing pages by offset only; a stray flag must not end it.
    page.listComplete.reset();
    page.cursor.reset();
    co_return page;
}

// Sends the payload as given; limits on name and size have to be applied by the caller before
// this.
QCoro::Task<QJsonObject> MemApi::uploadDocument(QJsonObject payload) {
    auto uploadTask = object(&m_user, {QStringLiteral("POST"), QStringLiteral("/documents"), {}, QJsonValue(payload)},
                             QStringLiteral("POST /documents"));
    const QJsonObject document = co_await uploadTask;
    co_return document;
}

// options.memoryType is not sent: the struct is shared with the memory search, and that field has
// no part in this one.
QCoro::Task<DocSearchPage> MemApi::searchDocuments(QString query, SearchOptions options) {
    auto replyTask = object(&m_user,
                            {kGet,
                             QStringLiteral("/documents/search"),
                             {{QStringLiteral("q"), query},
                              {QStringLiteral("limit"), optionalInt(options.limit)},
                              {QStringLiteral("threshold"), optionalNumber(options.threshold)}},
                             std::nullopt},
                            QStringLiteral("GET /documents/search"));
    const QJsonObject reply = co_await replyTask;
    DocSearchPage page;
    page.results = objectsOf(reply, "results");
    page.count = countOf(reply, page.results.size());
    page.query = textOr(reply, "query", query);
    co_return page;
}

// The counterpart of versions() for a single document, again with an already encoded path.
QCoro::Task<MemDocumentDetail> MemApi::detail(ManageHttpClient* http, QString path, QString what) {
    auto replyTask = object(http, {kGet, path, {}, std::nullopt}, what);
    const QJsonObject reply = co_await replyTask;
    const MemDocumentDetail out = toDetail(reply);
    co_return out;
}

QCoro::Task<MemDocumentDetail> MemApi::getDocument(QString id) {
    const QString path = QStringLiteral("/documents/") + encodeIdSegment(id);
    auto detailTask = detail(&m_user, path, QStringLiteral("GET /documents/:id"));
    const MemDocumentDetail out = co_await detailTask;
    co_return out;
}

QCoro::Task<> MemApi::deleteDocument(QString id) {
    const QString path = QStringLiteral("/documents/") + encodeIdSegment(id);
    auto deleteTask = m_user.request({kDelete, path, {}, std::nullopt});
    co_await deleteTask;
}

// Pages by cursor where the user's listing pages by offset. The cursor of one page goes into the
// options for the next; without a uid no owner filter is sent.
QCoro::Task<AdminMemoryListPage> MemApi::adminListMemories(AdminListMemoriesOptions options) {
    auto replyTask = object(&m_admin,
                            {kGet,
                             QStringLiteral("/admin/mem/memories"),
                             {{QStringLiteral("uid"), optionalText(options.uid)},
                              {QStringLiteral("type"), optionalText(options.memoryType)},
                              {QStringLiteral("limit"), optionalInt(options.limit)},
                              {QStringLiteral("cursor"), optionalText(options.cursor)}},
                             std::nullopt},
                            QStringLiteral("GET /admin/mem/memories"));
    const QJsonObject reply = co_await replyTask;
    const AdminMemoryListPage page = toAdminMemoryListPage(reply);
    co_return page;
}

QCoro::Task<QJsonObject> MemApi::adminMemoryStats(std::optional<QString> uid) {
    auto statsTask = object(&m_admin,
                            {kGet, QStringLiteral("/admin/mem/memories/stats"),
                             {{QStringLiteral("uid"), optionalText(uid)}}, std::nullopt},
                            QStringLiteral("GET /admin/mem/memories/stats"));
    const QJsonObject reply = co_await statsTask;
    const QJsonObject stats = normalizeMemoryStats(reply);
    co_return stats;
}

QCoro::Task<QJsonObject> MemApi::adminGetMemory(QString id) {
    const QString path = QStringLiteral("/admin/mem/memories/") + encodeIdSegment(id);
    auto getTask = object(&m_admin, {kGet, path, {}, std::nullopt}, QStringLiteral("GET /admin/mem/memories/:id"));
    const QJsonObject memory = co_await getTask;
    co_return memory;
}

QCoro::Task<MemoryVersionPage> MemApi::adminListMemoryVersions(QString id) {
    const QString path = QStringLiteral("/admin/mem/memories/") + encodeIdSegment(id) + QStringLiteral("/versions");
    auto versionsTask = versions(&m_admin, path, QStringLiteral("GET /admin/mem/memories/:id/versions"));
    const MemoryVersionPage page = co_await versionsTask;
    co_return page;
}

QCoro::Task<> MemApi::adminDeleteMemory(QString id) {
    const QString path = QStringLiteral("/admin/mem/memories/") + encodeIdSegment(id);
    auto deleteTask = m_admin.request({kDelete, path, {}, std::nullopt});
    co_await deleteTask;
}

// Unlike listDocuments() this keeps listComplete as the service sent it. Paging is still by
// offset: a cursor in the reply is stored in the page, but the options have no field to send it
// back.
QCoro::Task<DocumentListPage> MemApi::adminListDocuments(AdminListDocumentsOptions options) {
    auto replyTask = object(&m_admin,
                            {kGet,
                             QStringLiteral("/admin/mem/documents"),
                             {{QStringLiteral("uid"), optionalText(options.uid)},
                              {QStringLiteral("limit"), optionalInt(options.limit)},
                              {QStringLiteral("offset"), optionalInt(options.offset)}},
                             std::nullopt},
                            QStringLiteral("GET /admin/mem/documents"));
    const QJsonObject reply = co_await replyTask;
    const DocumentListPage page = toDocumentListPage(reply);
    co_return page;
}

QCoro::Task<MemDocumentDetail> MemApi::adminGetDocument(QString id) {
    const QString path = QStringLiteral("/admin/mem/documents/") + encodeIdSegment(id);
    auto detailTask = detail(&m_admin, path, QStringLiteral("GET /admin/mem/documents/:id"));
    const MemDocumentDetail out = co_await detailTask;
    co_return out;
}

QCoro::Task<> MemApi::adminDeleteDocument(QString id) {
    const QString path = QStringLiteral("/admin/mem/documents/") + encodeIdSegment(id);
    auto deleteTask = m_admin.request({kDelete, path, {}, std::nullopt});
    co_await deleteTask;
}

} // namespace norv::manage
