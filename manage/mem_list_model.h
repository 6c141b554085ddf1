#pragma once
// A list of the memory service's records on screen, one row per record keyed by its id. Each role is a
// field of the row that the owner formats from the record (texts in the current language). Rows follow a
// fresh list by removes, moves, inserts and data changes, so cards keep their delegates across reloads.
#include <QAbstractListModel>
#include <QJsonObject>
#include <QList>
#include <QStringList>
#include <QVariantMap>
#include <functional>

namespace norv::manage {

class MemListModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)
public:
    using Formatter = std::function<QVariantMap(const QJsonObject& record)>;
    // roles: the names QML sees, each a key of the formatter's map.
    MemListModel(QStringList roles, Formatter format, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    int count() const { return static_cast<int>(m_rows.size()); }
    const QList<QJsonObject>& records() const { return m_rows; }
    void setRecords(const QList<QJsonObject>& fresh);
    // Texts were formatted anew (language, mode, an open panel).
    void textsChanged();

Q_SIGNALS:
    void countChanged();

private:
    QStringList m_roles;
    Formatter m_format;
    QList<QJsonObject> m_rows;
};

} // namespace norv::manage
