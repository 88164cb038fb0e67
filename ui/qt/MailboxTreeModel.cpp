#include "ui/qt/MailboxTreeModel.h"

#include <QFontMetrics>

#include <algorithm>

MailboxTreeModel::MailboxTreeModel(MailboxController& controller, QObject* parent)
    : QStandardItemModel(parent), controller_(controller)
{
}

void MailboxTreeModel::reload()
{
    clear();
    fillRows(invisibleRootItem(), {});
    refreshLabels();
}

void MailboxTreeModel::fillRows(QStandardItem* parent, const std::vector<std::string>& path)
{
    for (const auto& row : controller_.rowsForColumn(path)) {
        auto* item = new QStandardItem(QString::fromStdString(row.name));
        item->setData(QString::fromStdString(row.name), NameRole);
        item->setData(row.leaf, LeafRole);
        item->setData(row.unlisted, UnlistedRole);
        item->setEditable(false);
        parent->appendRow(item);
        if (row.unlisted) {
            auto* placeholder = new QStandardItem(tr("..."));
            placeholder->setEnabled(false);
            placeholder->setEditable(false);
            item->appendRow(placeholder);
        } else if (!row.leaf) {
            std::vector<std::string> inner = path;
            inner.push_back(row.name);
            fillRows(item, inner);
        }
    }
}

void MailboxTreeModel::refreshLabels()
{
    std::function<void(QStandardItem*, const std::vector<std::string>&)> mark =
        [&](QStandardItem* parent, const std::vector<std::string>& path) {
            auto rows = controller_.rowsForColumn(path);
            for (int i = 0; i < parent->rowCount(); ++i) {
                QStandardItem* item = parent->child(i);
                if (!item->data(NameRole).isValid())
                    continue;
                std::string name = item->data(NameRole).toString().toStdString();
                bool busy = false;
                for (const auto& row : rows)
                    if (row.name == name)
                        busy = row.busy;
                auto inner = path;
                inner.push_back(name);
                bool leaf = item->data(LeafRole).toBool();
                unsigned unread = 0;
                if (leaf && counter_)
                    unread = counter_(inner).value_or(0);
                QString label = QString::fromStdString(name);
                if (busy)
                    label = tr("%1 (opening...)").arg(label);
                else if (unread)
                    label = tr("%1 (%2)").arg(label).arg(unread);
                QFont font = item->font();
                bool bold = !busy && unread;
                if (font.italic() != busy || font.bold() != bold) {
                    font.setItalic(busy);
                    font.setBold(bold);
                    item->setFont(font);
                }
                if (item->text() != label)
                    item->setText(label);
                if (!leaf && !item->data(UnlistedRole).toBool())
                    mark(item, inner);
            }
        };
    mark(invisibleRootItem(), {});
}

bool MailboxTreeModel::expand(const QModelIndex& index)
{
    QStandardItem* item = itemFromIndex(index);
    if (!item || !item->data(UnlistedRole).toBool())
        return false;
    auto path = pathForIndex(index);
    if (!controller_.expandFolder(path))
        return false;
    item->removeRows(0, item->rowCount());
    item->setData(false, UnlistedRole);
    fillRows(item, path);
    refreshLabels();
    return true;
}

std::vector<std::string> MailboxTreeModel::pathForIndex(const QModelIndex& index) const
{
    std::vector<std::string> path;
    for (QModelIndex at = index; at.isValid(); at = at.parent())
        path.insert(path.begin(), at.data(NameRole).toString().toStdString());
    return path;
}

QModelIndex MailboxTreeModel::indexForPath(const std::vector<std::string>& path) const
{
    QModelIndex at;
    for (const auto& name : path) {
        QModelIndex found;
        for (int row = 0; row < rowCount(at); ++row) {
            QModelIndex child = index(row, 0, at);
            if (child.data(NameRole).toString().toStdString() == name) {
                found = child;
                break;
            }
        }
        if (!found.isValid())
            return {};
        at = found;
    }
    return at;
}

std::vector<int> MailboxTreeModel::widestLabels(const QFontMetrics& metrics) const
{
    std::vector<int> widths;
    std::function<void(const QModelIndex&, size_t)> measure = [&](const QModelIndex& parent, size_t depth) {
        for (int row = 0; row < rowCount(parent); ++row) {
            QModelIndex child = index(row, 0, parent);
            if (widths.size() <= depth)
                widths.resize(depth + 1, 0);
            QVariant font = child.data(Qt::FontRole);
            QString label = child.data().toString();
            int width = font.isValid() ? QFontMetrics(font.value<QFont>()).horizontalAdvance(label)
                                       : metrics.horizontalAdvance(label);
            widths[depth] = std::max(widths[depth], width);
            measure(child, depth + 1);
        }
    };
    measure(QModelIndex(), 0);
    return widths;
}
