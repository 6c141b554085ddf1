#pragma once
// A list of service records on screen, one row per record keyed by one of its fields. Rows follow a
// fresh list by removes, moves, inserts and data changes, so cards keep their delegates (and open
// panels) across reloads. Subclasses give the roles and what each shows.
#include <QAbstractListModel>
#include <QJsonObject>
#include <QList>
#include <QString>

namespace norv::manage {

class KeyedRecordModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)
public:
    // keyField: the member that identifies a record ("slug", "id").
    explicit KeyedRecordModel(QString keyField, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int count() const { return static_cast<int>(m_rows.size()); }
    const QList<QJsonObject>& records() const { return m_rows; }
    void setRecords(const QList<QJsonObject>& fresh);
    // Texts were formatted anew (language, clock, mode, an open panel).
    void textsChanged();

Q_SIGNALS:
    void countChanged();

protected:
    QString keyOf(const QJsonObject& record) const;
    QList<QJsonObject> m_rows;

private:
    QString m_keyField;
};

} // namespace norv::manage
