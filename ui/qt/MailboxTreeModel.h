// The mailbox tree as a Qt item model, filled from MailboxController's rows: the mailbox
// panel's column browser and the main window's tree both show it. Rows carry their name;
// a remote folder not listed yet holds one placeholder row until it is first opened.
#pragma once

#include "ui/MailboxController.h"

#include <QStandardItemModel>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QFontMetrics;

class MailboxTreeModel : public QStandardItemModel {
    Q_OBJECT
public:
    static constexpr int NameRole = Qt::UserRole + 1;
    static constexpr int LeafRole = Qt::UserRole + 2;
    static constexpr int UnlistedRole = Qt::UserRole + 3;
    // A mailbox's unread messages, nothing when not known.
    using UnreadCounter = std::function<std::optional<unsigned>(const std::vector<std::string>& path)>;

    explicit MailboxTreeModel(MailboxController& controller, QObject* parent = nullptr);

    void setUnreadCounter(UnreadCounter counter) { counter_ = std::move(counter); }
    // Builds the rows again from the controller.
    void reload();
    // Redraws each row's label: busy rows in italics with a note, mailboxes with unread
    // mail in bold with their count.
    void refreshLabels();
    // Lists an unlisted remote folder from its server; false when it is listed already
    // or listing failed.
    bool expand(const QModelIndex& index);

    std::vector<std::string> pathForIndex(const QModelIndex& index) const;
    QModelIndex indexForPath(const std::vector<std::string>& path) const;
    // The widest label among the rows at each depth (0: the first column).
    std::vector<int> widestLabels(const QFontMetrics& metrics) const;

private:
    void fillRows(QStandardItem* parent, const std::vector<std::string>& path);

    MailboxController& controller_;
    UnreadCounter counter_;
};
