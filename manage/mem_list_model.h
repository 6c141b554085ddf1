#pragma once
// A list of the memory service's records on screen, one row per record keyed by its id. Each role is a
// field of the row that the owner formats from the record (texts in the current language). Rows follow a
// fresh list by removes, moves, inserts and data changes, so cards keep their delegates across reloads.
#include "manage/keyed_record_model.h"

#include <QJsonObject>
#include <QList>
#include <QStringList>
#include <QVariantMap>
#include <functional>

namespace norv::manage {

class MemListModel : public KeyedRecordModel {
    Q_OBJECT
public:
    using Formatter = std::function<QVariantMap(const QJsonObject& record)>;
    // roles: the names QML sees, each a key of the formatter's map.
    MemListModel(QStringList roles, Formatter format, QObject* parent = nullptr);

    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

private:
    QStringList m_roles;
    Formatter m_format;
};

} // namespace norv::manage
