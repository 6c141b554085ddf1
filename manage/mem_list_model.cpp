#include "manage/mem_list_model.h"

#include <QSet>

namespace norv::manage {

namespace {
QString keyOf(const QJsonObject& record) { return record.value(QLatin1String("id")).toString(); }
} // namespace

MemListModel::MemListModel(QStringList roles, Formatter format, QObject* parent)
    : QAbstractListModel(parent), m_roles(std::move(roles)), m_format(std::move(format)) {}

int MemListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count(); }

QHash<int, QByteArray> MemListModel::roleNames() const {
    QHash<int, QByteArray> names;
    for (int i = 0; i < m_roles.size(); ++i)
        names.insert(Qt::UserRole + 1 + i, m_roles[i].toUtf8());
    return names;
}

QVariant MemListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= count()) return {};
    const int at = role - Qt::UserRole - 1;
    if (at < 0 || at >= m_roles.size()) return {};
    return m_format(m_rows[index.row()]).value(m_roles[at]);
}

void MemListModel::setRecords(const QList<QJsonObject>& fresh) {
    const int before = count();
    QSet<QString> freshKeys;
    for (const QJsonObject& r : fresh)
        freshKeys.insert(keyOf(r));
    for (int i = static_cast<int>(m_rows.size()) - 1; i >= 0; --i) {
        if (freshKeys.contains(keyOf(m_rows[i]))) continue;
        beginRemoveRows({}, i, i);
        m_rows.removeAt(i);
        endRemoveRows();
    }
    for (int j = 0; j < fresh.size(); ++j) {
        const QString key = keyOf(fresh[j]);
        if (j < m_rows.size() && keyOf(m_rows[j]) == key) {
            if (m_rows[j] != fresh[j]) {
                m_rows[j] = fresh[j];
                Q_EMIT dataChanged(index(j), index(j));
            }
            continue;
        }
        int from = -1;
        for (int k = j + 1; k < m_rows.size(); ++k)
            if (keyOf(m_rows[k]) == key) from = k;
        if (from >= 0) {
            beginMoveRows({}, from, from, {}, j);
            m_rows.move(from, j);
            endMoveRows();
            if (m_rows[j] != fresh[j]) {
                m_rows[j] = fresh[j];
                Q_EMIT dataChanged(index(j), index(j));
            }
        } else {
            beginInsertRows({}, j, j);
            m_rows.insert(j, fresh[j]);
            endInsertRows();
        }
    }
    if (count() != before) Q_EMIT countChanged();
}

void MemListModel::textsChanged() {
    if (!m_rows.isEmpty()) Q_EMIT dataChanged(index(0), index(count() - 1));
}

} // namespace norv::manage
