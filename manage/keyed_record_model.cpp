/*
 * Turns a fresh list into row-level signals instead of a model reset: rows whose key is gone are
 * removed, then the positions are filled from top to bottom. After step j, rows 0 to j equal the
 * fresh ones, which the next step relies on. Subclasses read m_rows and supply the roles.
 */
#include "manage/keyed_record_model.h"

#include <QSet>

namespace norv::manage {

KeyedRecordModel::KeyedRecordModel(QString keyField, QObject* parent)
    : QAbstractListModel(parent), m_keyField(std::move(keyField)) {}

int KeyedRecordModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count(); }

QString KeyedRecordModel::keyOf(const QJsonObject& record) const { return record.value(m_keyField).toString(); }

void KeyedRecordModel::setRecords(const QList<QJsonObject>& fresh) {
    const int before = count();
    QSet<QString> freshKeys;
    for (const QJsonObject& r : fresh)
        freshKeys.insert(keyOf(r));
    // Departing rows go first, from the bottom.
    for (int i = static_cast<int>(m_rows.size()) - 1; i >= 0; --i) {
        if (freshKeys.contains(keyOf(m_rows[i]))) continue;
        beginRemoveRows({}, i, i);
        m_rows.removeAt(i);
        endRemoveRows();
    }
    // Then each position takes its fresh row: kept in place, moved up, or inserted.
    for (int j = 0; j < fresh.size(); ++j) {
        const QString key = keyOf(fresh[j]);
        if (j < m_rows.size() && keyOf(m_rows[j]) == key) {
            if (m_rows[j] != fresh[j]) {
                m_rows[j] = fresh[j];
                Q_EMIT dataChanged(index(j), index(j));
            }
            continue;
        }
        // Rows above j are settled, so the search starts below it. Example: keys A B C against
        // fresh C A B finds C at 2, moves it to 0, and A and B then match in place.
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

void KeyedRecordModel::textsChanged() {
    // An empty list has no valid last index, so nothing is emitted.
    if (!m_rows.isEmpty()) Q_EMIT dataChanged(index(0), index(count() - 1));
}

} // namespace norv::manage
