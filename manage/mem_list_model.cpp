/*
 * Serves record fields to QML by role, numbering the roles by their position in m_roles from
 * Qt::UserRole + 1 and running the formatter anew on each read.
 */
#include "manage/mem_list_model.h"

namespace norv::manage {

MemListModel::MemListModel(QStringList roles, Formatter format, QObject* parent)
    : KeyedRecordModel(QStringLiteral("id"), parent), m_roles(std::move(roles)), m_format(std::move(format)) {}

QHash<int, QByteArray> MemListModel::roleNames() const {
    QHash<int, QByteArray> names;
    for (int i = 0; i < m_roles.size(); ++i)
        names.insert(Qt::UserRole + 1 + i, m_roles[i].toUtf8());
    return names;
}

QVariant MemListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= count()) return {};
    // Undoes the numbering of roleNames(): Qt::UserRole + 3 gives 2, the third name.
    const int at = role - Qt::UserRole - 1;
    if (at < 0 || at >= m_roles.size()) return {};
    return m_format(m_rows[index.row()]).value(m_roles[at]);
}

} // namespace norv::manage
